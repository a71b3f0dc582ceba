#include "core/network/trusted_ca_store.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/process/process.h"
#include "base/text/unicode.h"
#include "base/x509/x509.h"
#include "core/network/trusted_ca_bundle.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::network {

namespace fs = std::filesystem;

std::string display_path(fs::path const& path) { return unicode::decode_utf8_lossy(path.native()); }

ErrorOr<bool> path_exists(fs::path const& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    return make_error(Error::from_errno({}, errno));
}

ErrorOr<std::string> read_whole_file(fs::path const& path, size_t limit)
{
    auto bytes = read_file_at_most(path, limit);
    if (!bytes)
        return make_error(Error::from_errno({}, bytes.error().os_error));
    return bytes;
}

ErrorOr<void> write_file_atomically(fs::path const& target, std::string_view bytes)
{
    auto written = zephrin::write_file_atomically(target, bytes, { .mode = 0644 });
    if (written)
        return {};
    auto const& failure = written.error();
    // The store's texts carry only the system's words, not the shared writer's path.
    auto system_text = os_error_text(failure.os_error);
    if (atomic_write_step(failure) != AtomicWriteStep::Replace)
        return make_error(failure.with_message("Scrittura temporanea non riuscita: " + system_text));
    // Here a rename replaces an existing file in one step, so deleting the target and
    // renaming again cannot succeed where the rename failed; the shared writer has
    // already removed the temporary file, and the target stays as it was.
    auto exists = path_exists(target);
    if (exists && *exists)
        return make_error(failure.with_message("Sostituzione del bundle CA non riuscita: " + system_text));
    return make_error(failure.with_message("Installazione del bundle CA non riuscita: " + system_text));
}

ErrorOr<void> remove_trusted_ca_files(fs::path const& app_data_dir, fs::path const& bundle_path)
{
    // The path order keeps the deletions predictable, and the set deletes no file twice.
    std::set<fs::path> targets = {
        bundle_path,
        app_data_dir / TRUSTED_CA_BUNDLE_FILE_NAME,
        app_data_dir / TRUSTED_CA_METADATA_FILE_NAME,
    };
    for (auto const& target : targets) {
        if (::unlink(target.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR)
            continue;
        int const saved = errno;
        return make_error(Error::from_errno(fmt::format("Impossibile rimuovere {}", display_path(target)), saved));
    }
    return {};
}

ErrorOr<TrustedCaMetadata> read_trusted_ca_metadata(std::string_view bytes)
{
    return json::read_text<TrustedCaMetadata>(bytes);
}

ErrorOr<std::string> serialize_trusted_ca_metadata(TrustedCaMetadata const& metadata)
{
    // The writer never fails: text that is not UTF-8 is written as U+FFFD.
    return json::write_pretty(metadata);
}

std::string serialize_trusted_ca_status(TrustedCaStatus const& status) { return json::write_text(status); }

ErrorOr<TrustedCaStatus> trusted_ca_status(fs::path const& app_data_dir, fs::path const& bundle_path)
{
    auto exists = path_exists(bundle_path);
    if (!exists)
        return make_error(exists.error().with_context("Impossibile verificare il bundle CA: "));
    if (!*exists)
        return TrustedCaStatus {};

    std::optional<TrustedCaMetadata> metadata;
    if (auto bytes = read_whole_file(app_data_dir / TRUSTED_CA_METADATA_FILE_NAME)) {
        if (auto read = read_trusted_ca_metadata(*bytes))
            metadata = std::move(*read);
    }

    auto bundle = read_whole_file(bundle_path);
    if (!bundle)
        return make_error(bundle.error().with_context("Impossibile leggere il bundle CA installato: "));

    TrustedCaStatus status;
    status.installed = true;
    status.path = display_path(bundle_path);
    if (metadata) {
        status.source_file_name = metadata->source_file_name;
        status.imported_at = metadata->imported_at;
    }

    auto parsed = parse_ca_bundle(*bundle);
    if (!parsed) {
        status.valid = false;
        status.validation_error = parsed.error().message;
        if (metadata)
            status.sha256 = metadata->sha256;
        return status;
    }
    // Only the paths are compared, exactly: the process uses the bundle it named at start-up.
    // Under the environment's lock: the proxy commands may change variables meanwhile.
    auto in_use = process::environment_variable("SSL_CERT_FILE");
    status.active = in_use && *in_use == bundle_path.native();
    status.restart_required = !status.active;
    status.certificate_count = parsed->certificate_count;
    status.sha256 = parsed->sha256;
    status.chain_warning = parsed->chain_warning;
    return status;
}

ErrorOr<fs::path> cli_config_dir()
{
    auto home = paths::home_dir();
    if (home.empty())
        return make_error("Cannot resolve the home directory.");
    return home / ".veltrix" / "agent";
}

ErrorOr<fs::path> cli_trusted_ca_bundle_path() { return TRY(cli_config_dir()) / TRUSTED_CA_BUNDLE_FILE_NAME; }

ErrorOr<fs::path> app_data_dir(paths::AppFolders const& folders)
{
    // Without an identifier the "folder" would be the user's whole configuration folder.
    if (folders.identifier.empty())
        return make_error("the application identifier is empty");
    return folders.data();
}

std::optional<fs::path> legacy_trusted_ca_bundle_path(paths::AppFolders const& folders)
{
    auto folder = app_data_dir(folders);
    if (!folder)
        return std::nullopt;
    return *folder / TRUSTED_CA_BUNDLE_FILE_NAME;
}

} // namespace zephrin::network
