/*
 * Makes, extends and removes files in the program's temporary folder. Both public creators end in
 * one helper that builds a unique name, opens it and writes the content, and the path it returns
 * is what callers hand back to append or clean up. Those two accept a path from outside, so they
 * test its place before opening or unlinking. No state is held here; the folder itself comes from
 * program_temp_folder.
 */
#include "core/upload/temp_files.h"

#include "base/files/fd.h"
#include "base/text/unicode.h"
#include "base/text/uuid.h"
#include "core/upload/upload_sessions.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

namespace zephrin::upload {

namespace {

    std::string_view as_text(std::span<uint8_t const> bytes)
    {
        return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
    }

    std::string os_text(Error const& error) { return os_error_text(error.os_error); }

    ErrorOr<std::string> create(std::string_view file_name, std::string_view fallback, std::span<uint8_t const> content)
    {
        auto folder = program_temp_folder();
        if (!folder)
            return make_error(folder.error().with_context("Failed to create temp file: "));
        // c_str() ends at the first NUL, so the file opened would have a shorter name than the
        // string returned.
        if (file_name.find('\0') != std::string_view::npos)
            return make_error("Failed to create temp file: " + os_error_text(EINVAL));
        auto path = (*folder / temp_file_name(file_name, fallback)).string();
        // O_NOFOLLOW: a link planted under the name is never written through.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd)
            return make_error(Error::from_errno("Failed to create temp file", errno));
        if (auto written = write_all(fd.get(), as_text(content)); !written)
            return make_error("Failed to write temp file: " + os_text(written.error()));
        return path;
    }

    ErrorOr<void> check_inside(std::string_view file_path)
    {
        if (file_path.find('\0') != std::string_view::npos || !inside_program_temp_folder(std::string(file_path)))
            return make_error(fmt::format("Path is outside the temporary folder: {}", file_path));
        return {};
    }

} // namespace

// "a/b/report.pdf" keeps "report.pdf" after the prefix and UUID, while "docs/" has an empty last
// part and takes the fallback.
std::string temp_file_name(std::string_view file_name, std::string_view fallback)
{
    auto slash = file_name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    std::string base;
    if (last.empty() || last == "." || last == "..")
        base = std::string(fallback);
    else
        base = unicode::decode_utf8_lossy(last);
    return fmt::format("{}{}_{}", TEMP_FILE_PREFIX, random_uuid_v4(), base);
}

ErrorOr<std::string> create_temp_file(std::string_view file_name, std::span<uint8_t const> content)
{
    return create(file_name, "upload.bin", content);
}

ErrorOr<std::string> create_empty_temp_file(std::string_view file_name)
{
    // With no last component the name is taken as given; it can still hold no "/" then
    // (it is empty, "." or "..", or ends in "/"), so only its last part is kept.
    auto slash = file_name.rfind('/');
    std::string_view fallback = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    // A name such as "a/.." yields the fallback "..", which is harmless as a component because the
    // prefix and UUID stand before it.
    return create(file_name, fallback, {});
}

ErrorOr<void> append_to_temp_file(std::string_view file_path, std::span<uint8_t const> content)
{
    TRY(check_inside(file_path));
    std::string path(file_path);
    // O_APPEND puts each chunk at the current end, and O_CREAT makes the file again if it has gone
    // since it was created.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return make_error(Error::from_errno("Failed to open temp file", errno));
    if (auto written = write_all(fd.get(), as_text(content)); !written)
        return make_error("Failed to append to temp file: " + os_text(written.error()));
    return {};
}

ErrorOr<void> cleanup_temp_file(std::string_view file_path)
{
    TRY(check_inside(file_path));
    std::string path(file_path);
    // unlink removes a link itself rather than its target, and a file already gone is reported as
    // an error.
    if (::unlink(path.c_str()) != 0)
        return make_error(Error::from_errno("Failed to cleanup temp file", errno));
    return {};
}

} // namespace zephrin::upload
