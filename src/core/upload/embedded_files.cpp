/*
 * Stores a file handed over in a request on disk and passes its path to a callback. The name
 * header is decoded, cut to its last component, checked against a list of extensions and cleaned
 * before it becomes part of a path. Saving does this first, then prunes old entries, then writes
 * into a new folder with a random name, so a request refused for its body, size or name leaves the
 * disk untouched.
 */
#include "core/upload/embedded_files.h"

#include "base/files/fd.h"
#include "base/text/ascii.h"
#include "base/text/base64.h"
#include "base/text/unicode.h"
#include "base/text/uuid.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <span>
#include <unistd.h>

namespace zephrin::upload {

namespace {

    // Extensions are compared in lower case and without the dot. The array size must match the
    // list: a larger one would add empty entries, and a name ending in a dot would pass.
    constexpr std::array<std::string_view, 17> ALLOWED = { "pdf", "txt", "csv", "tsv", "rtf", "odt", "ods", "odp",
        "png", "jpg", "gif", "docx", "xlsx", "pptx", "jpeg", "webp", "heic" };

    std::unexpected<Error> code(std::string_view text) { return make_error(std::string(text)); }

    // The text is valid UTF-8 (checked when the name was decoded).
    std::u32string code_points(std::string_view text)
    {
        std::u32string out;
        while (!text.empty()) {
            auto lead = static_cast<unsigned char>(text[0]);
            size_t length = unicode::utf8_sequence_length(lead);
            if (length == 0 || length > text.size())
                length = 1;
            // The mask keeps the payload bits of the lead byte: for C3 A9, 0x7F >> 2 is 0x1F,
            // which leaves 3, and 3 << 6 | 0x29 is U+00E9.
            char32_t c = length == 1 ? lead : lead & (0x7F >> length);
            for (size_t i = 1; i < length; ++i)
                c = c << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
            out.push_back(c);
            text.remove_prefix(length);
        }
        return out;
    }

    std::string utf8(std::u32string_view text)
    {
        std::string out;
        for (char32_t c : text)
            unicode::append_utf8(out, c);
        return out;
    }

    std::string trim(std::string_view text) { return std::string(unicode::trim_white_space(text)); }

    std::string clean_stem(std::string_view stem)
    {
        std::u32string kept;
        for (char32_t c : code_points(stem)) {
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                continue;
            if (std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos)
                continue;
            kept.push_back(c);
        }
        // White space goes first so that the dots behind it are found, and again after them: " ..
        // report" becomes "report".
        auto text = trim(utf8(kept));
        auto first = text.find_first_not_of('.');
        text = trim(first == std::string::npos ? std::string_view() : std::string_view(text).substr(first));
        auto points = code_points(text);
        // Cutting by code points keeps each UTF-8 sequence whole. The cut can leave a space at the
        // end, hence one more trim.
        if (points.size() > 100)
            points.resize(100);
        text = trim(utf8(points));
        return text.empty() ? "file" : text;
    }

} // namespace

ErrorOr<std::string> embedded_file_name(std::optional<std::string> const& header)
{
    if (!header)
        return code("invalid-name");
    for (unsigned char c : *header) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return code("invalid-name");
    }
    auto decoded = base64_decode(*header);
    if (!decoded || !unicode::is_valid_utf8(*decoded))
        return code("invalid-name");
    std::string_view name = *decoded;
    // Both separators count, so "C:\docs\a.pdf" gives "a.pdf".
    if (auto separator = name.find_last_of("/\\"); separator != std::string_view::npos)
        name = name.substr(separator + 1);
    // The last dot splits: "a.tar.PDF" has the stem "a.tar" and the extension "pdf", while ".pdf"
    // has an empty stem and is stored as "file.pdf".
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return code("invalid-name");
    auto extension = ascii::to_lower(trim(name.substr(dot + 1)));
    if (std::find(ALLOWED.begin(), ALLOWED.end(), extension) == ALLOWED.end())
        return code("unsupported-type");
    return clean_stem(name.substr(0, dot)) + "." + extension;
}

void prune_embedded_files(std::filesystem::path const& folder, std::filesystem::file_time_type now)
{
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // The folder may not exist yet; there is then nothing to prune, and the save goes on.
    if (error)
        return;
    for (auto const& entry : entries) {
        std::error_code ignored;
        auto written
            = std::filesystem::symlink_status(entry.path(), ignored).type() == std::filesystem::file_type::symlink
            ? std::filesystem::file_time_type::max()
            : entry.last_write_time(ignored);
        // An entry whose time cannot be read stays, and so does one exactly 24 hours old.
        if (ignored || now - written <= std::chrono::hours(24))
            continue;
        std::filesystem::remove_all(entry.path(), ignored);
    }
}

ErrorOr<std::filesystem::path> save_and_open_embedded_file(EmbeddedFileRequest const& request,
    std::filesystem::path const& folder, std::function<ErrorOr<void>(std::filesystem::path const&)> const& open)
{
    if (!request.body)
        return code("invalid-body");
    if (request.body->size() > EMBEDDED_FILE_MAX_BYTES)
        return code("too-large");
    std::optional<std::string> header;
    if (request.headers) {
        for (auto const& [name, value] : *request.headers) {
            if (ascii::to_lower(name) == "x-file-name") {
                header = value;
                break;
            }
        }
    }
    auto name = TRY(embedded_file_name(header));
    prune_embedded_files(folder, std::filesystem::file_time_type::clock::now());
    // A folder per file lets two files of the same name coexist without renaming either.
    auto own = folder / random_uuid_v4();
    std::error_code error;
    std::filesystem::create_directories(own, error);
    if (error)
        return make_error(Error::from_errno("failed", error.value()));
    auto path = own / name;
    // The leading :: is needed because the parameter `open` hides the system call. O_EXCL refuses
    // a path that already exists, and mode 0600 gives access to the owner alone.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return make_error(Error::from_errno("failed", errno));
    std::string_view bytes(reinterpret_cast<char const*>(request.body->data()), request.body->size());
    if (auto written = write_all(fd.get(), bytes); !written)
        return make_error(written.error().with_context("failed: "));
    // The descriptor is given up before the callback runs, so the file is no longer held open for
    // writing here when it is handed on. If the callback fails, the file stays until a later
    // pruning.
    fd = UniqueFd();
    if (auto opened = open(path); !opened)
        return make_error(opened.error().with_context("failed: "));
    return path;
}

} // namespace zephrin::upload
