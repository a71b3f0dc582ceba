#include "core/network/trusted_ca_import.h"

#include "base/console.h"
#include "base/files/atomic_file.h"
#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/json/json_text.h"
#include "base/text/unicode.h"
#include "base/x509/x509.h"
#include "core/network/trusted_ca_bundle.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::network {

namespace fs = std::filesystem;

namespace {

    ErrorOr<void> create_folders(fs::path const& folder)
    {
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return make_error(os_error_text(error.value()));
        return {};
    }

    std::string one_line(std::string text)
    {
        for (auto& c : text) {
            if (c == '\n')
                c = ' ';
        }
        return text;
    }

    ErrorOr<void> refuse_special_file(mode_t mode)
    {
        if (S_ISDIR(mode))
            return make_error("Seleziona un file di certificato, non una cartella", ErrorKind::InvalidInput);
        if (!S_ISREG(mode))
            return make_error(
                "Seleziona un file di certificato, non una pipe, un socket o un dispositivo", ErrorKind::InvalidInput);
        return {};
    }

    // The chosen file's bytes. Only a regular file is read: a named pipe without a writer
    // would never answer and a device may never end. The path is looked at first so a
    // pipe or device is not even opened, and the open descriptor again (it is opened
    // without blocking) in case the path was replaced in between.
    ErrorOr<std::string> read_source_file(fs::path const& source_path)
    {
        auto unreadable
            = [](int error) { return make_error(Error::from_errno("Impossibile leggere il file selezionato", error)); };
        struct stat info { };
        if (::stat(source_path.c_str(), &info) != 0)
            return unreadable(errno);
        TRY(refuse_special_file(info.st_mode));
        // The capped reader checks the opened file again, in case the path was replaced
        // in between, and sees a file that grows past the limit while it is read.
        auto bytes = read_file_at_most(source_path, CA_BUNDLE_MAX_BYTES);
        if (bytes)
            return bytes;
        int const error = bytes.error().os_error;
        if (error == EFBIG)
            return make_error("Il bundle CA supera il limite di 2 MB");
        if ((error == EINVAL || error == EISDIR) && ::stat(source_path.c_str(), &info) == 0)
            TRY(refuse_special_file(info.st_mode));
        return unreadable(error);
    }

} // namespace

std::string imported_file_name(fs::path const& source_path)
{
    // Trailing separators and "." components do not name anything.
    std::optional<fs::path> last;
    for (auto const& part : source_path) {
        if (part.empty() || part == ".")
            continue;
        last = part;
    }
    if (!last || *last == ".." || *last == source_path.root_directory() || *last == source_path.root_name())
        return "certificato-ca";
    auto name = last->native();
    if (!unicode::is_valid_utf8(name))
        return "certificato-ca";
    return name;
}

ErrorOr<TrustedCaStatus> import_trusted_ca(paths::AppFolders const& folders, fs::path const& source_path)
{
    // The system would cut the path at the NUL and read another file than the one named,
    // and the recorded name would come from the part after it.
    if (source_path.native().find('\0') != std::string::npos)
        return make_error("Il percorso del file selezionato contiene un carattere NUL", ErrorKind::InvalidInput);
    auto bytes = TRY(read_source_file(source_path));
    auto parsed = TRY(parse_ca_bundle(bytes));

    auto app_dir = app_data_dir(folders);
    if (!app_dir)
        return make_error(app_dir.error().with_context("Impossibile trovare la cartella dell'app: "));
    if (auto created = create_folders(*app_dir); !created)
        return make_error(created.error().with_context("Impossibile creare la cartella dell'app: "));

    auto bundle_path = TRY(cli_trusted_ca_bundle_path());
    auto cli_folder = bundle_path.parent_path();
    if (cli_folder.empty())
        return make_error("Percorso del bundle CA dell’assistente non valido");
    if (auto created = create_folders(cli_folder); !created)
        return make_error(created.error().with_context("Impossibile creare la cartella CA dell’assistente: "));

    TrustedCaMetadata metadata {
        .source_file_name = imported_file_name(source_path),
        .certificate_count = parsed.certificate_count,
        .sha256 = parsed.sha256,
        .imported_at = rfc3339_utc(std::chrono::system_clock::now()),
    };
    auto serialized = serialize_trusted_ca_metadata(metadata);
    if (!serialized)
        return make_error(serialized.error().with_context("Impossibile preparare i metadati CA: "));

    TRY(write_file_atomically(*app_dir / TRUSTED_CA_METADATA_FILE_NAME, *serialized));
    TRY(write_file_atomically(bundle_path, parsed.bundle_text));

    log::print_line(stderr,
        fmt::format("trusted_ca imported source={} certificates={} sha256={} chain_warning={}",
            metadata.source_file_name, metadata.certificate_count, metadata.sha256,
            parsed.chain_warning ? one_line(*parsed.chain_warning) : std::string("none")));

    return trusted_ca_status(*app_dir, bundle_path);
}

} // namespace zephrin::network
