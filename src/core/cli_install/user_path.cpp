/*
 * Keeps a list of folders as one marked line in a shell login profile and edits that list by
 * adding or removing a folder. Callers see a value joined by ";", while the profile holds a quoted
 * line joined by ":", and the store translates between the two on read and write. An update reads
 * the value, splits it into entries, compares them by normalised key, and writes only if the list
 * changed. The check of the running process's PATH is separate and does not consult the profile.
 */
#include "core/cli_install/user_path.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/process/process.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <sys/stat.h>

namespace zephrin::cli_install {

namespace {

    namespace fs = std::filesystem;

    // $PATH comes first, so the folders added here are searched after those already on the path.
    constexpr std::string_view LINE_PREFIX = "export PATH=\"$PATH:";
    // A login profile is a few kilobytes; a larger one is not rewritten.
    constexpr std::uintmax_t MAX_PROFILE_BYTES = 1024 * 1024;

    // The profile's text; "" when there is none. Errors carry the OS text alone.
    ErrorOr<std::string> read_profile(fs::path const& path)
    {
        auto text = read_file_at_most(path, MAX_PROFILE_BYTES);
        if (!text && text.error().os_error == ENOENT)
            return std::string();
        if (!text)
            return make_error(Error { os_error_text(text.error().os_error), ErrorKind::Io, text.error().os_error });
        return std::move(*text);
    }

    std::string line_suffix() { return "\" " + std::string(PROFILE_LINE_MARKER); }

    // The folders of the managed line, when the line is one.
    std::optional<std::string> managed_folders(std::string_view line)
    {
        // Both ends must match exactly, marker included, so an export line the user wrote without
        // it is left alone. The length test keeps the subtraction below from wrapping.
        auto suffix = line_suffix();
        if (!line.starts_with(LINE_PREFIX) || !line.ends_with(suffix)
            || line.size() < LINE_PREFIX.size() + suffix.size())
            return std::nullopt;
        auto quoted = line.substr(LINE_PREFIX.size(), line.size() - LINE_PREFIX.size() - suffix.size());
        std::string folders;
        // Undoes the escaping of managed_line: "/opt/a\$b" gives "/opt/a$b". A backslash before
        // any other character is kept as it stands.
        for (size_t i = 0; i < quoted.size(); ++i) {
            char c = quoted[i];
            if (c == '\\' && i + 1 < quoted.size()
                && std::string_view("\\\"$`").find(quoted[i + 1]) != std::string_view::npos)
                c = quoted[++i];
            folders += c;
        }
        return folders;
    }

    // The line for a value of entries joined by ";". Inside double quotes the shell
    // gives a meaning to backslash, quote, dollar and backquote only.
    ErrorOr<std::string> managed_line(std::string_view value)
    {
        // For example, "/a;/b$c" becomes export PATH="$PATH:/a:/b\$c" followed by the marker.
        std::string line(LINE_PREFIX);
        bool first = true;
        for (auto const& entry : path_entries(value)) {
            // ":" separates PATH entries and a line break would end the line; a folder
            // holding either cannot be listed.
            if (entry.find_first_of(std::string_view(":\n\r\0", 4)) != std::string::npos)
                return make_error(Error {
                    "a folder whose name holds \":\" or a line break cannot be put on PATH", ErrorKind::InvalidInput });
            if (!first)
                line += ':';
            first = false;
            for (char c : entry) {
                if (c == '\\' || c == '"' || c == '$' || c == '`')
                    line += '\\';
                line += c;
            }
        }
        line += line_suffix();
        return line;
    }

    bool same_path(std::string_view a, std::string_view b)
    {
        // Splitting drops the leading "/", so it is compared separately; otherwise "usr/bin" would
        // equal "/usr/bin".
        return a.starts_with('/') == b.starts_with('/')
            && ascii::split_non_empty(a, '/') == ascii::split_non_empty(b, '/');
    }

} // namespace

ProfileLineStore::ProfileLineStore(fs::path profile)
    : m_profile(std::move(profile))
{
}

ProfileLineStore ProfileLineStore::for_user() { return ProfileLineStore(paths::home_dir() / ".profile"); }

ErrorOr<std::string> ProfileLineStore::read()
{
    std::string text = TRY(read_profile(m_profile));
    size_t start = 0;
    // The first managed line decides the value; later copies are ignored here and dropped by the
    // next write that keeps or removes the line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (auto folders = managed_folders(std::string_view(text).substr(start, end - start))) {
            // PATH separates with ":"; the stored value with ";".
            for (char& c : *folders) {
                if (c == ':')
                    c = ';';
            }
            return *folders;
        }
        start = end + 1;
    }
    return std::string();
}

ErrorOr<void> ProfileLineStore::write(std::string const& value)
{
    auto failed = [](int error_number) {
        return make_error(Error { os_error_text(error_number), ErrorKind::Io, error_number });
    };
    // A profile kept elsewhere and linked into the home folder stays a link.
    fs::path target = m_profile;
    std::error_code error;
    // The link is resolved first so that the replacement lands on the file it points to. A link
    // whose target does not exist makes canonical fail, and the write ends with that error.
    if (fs::is_symlink(fs::symlink_status(m_profile, error))) {
        target = fs::canonical(m_profile, error);
        if (error)
            return failed(error.value());
    }
    std::string old_text = TRY(read_profile(target));
    // Judged by entries, not by length: a value such as " ; " has none and removes the line just
    // as "" does.
    bool const keep_line = !path_entries(value).empty();
    std::string line;
    if (keep_line)
        line = TRY(managed_line(value));

    // The new text is built line by line from the old one. Everything that can reject the value
    // has run by now, so a folder that cannot be listed leaves the profile untouched.
    std::string text;
    bool placed = false;
    size_t start = 0;
    while (start < old_text.size()) {
        size_t end = old_text.find('\n', start);
        // Remembers whether the line ended in a break, so that a last line without one does not
        // gain one.
        bool const has_break = end != std::string::npos;
        if (!has_break)
            end = old_text.size();
        std::string_view current = std::string_view(old_text).substr(start, end - start);
        if (managed_folders(current)) {
            // The first managed line is replaced where it stands; copies are dropped.
            if (keep_line && !placed) {
                text += line;
                if (has_break)
                    text += '\n';
            }
            placed = true;
        } else {
            text += current;
            if (has_break)
                text += '\n';
        }
        // For a last line without a break this steps past the size, which ends the loop.
        start = end + 1;
    }
    // No managed line was found, so one is appended. An unfinished last line is closed first, or
    // the export would be joined onto it.
    if (keep_line && !placed) {
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        text += line;
        text += '\n';
    }
    // Nothing to do, so the file is not replaced; removing the line from a profile that does not
    // exist creates no file either.
    if (text == old_text)
        return {};

    // An existing profile keeps its permission bits; 0644 applies when stat fails, as it does for
    // a new file.
    mode_t mode = 0644;
    struct stat info { };
    if (::stat(target.c_str(), &info) == 0)
        mode = info.st_mode & 07777;
    auto written = write_file_atomically(target, text, AtomicWriteOptions { .mode = mode });
    // EIO stands in when the failure has no OS number, since error 0 would read as success.
    if (!written)
        return failed(written.error().os_error != 0 ? written.error().os_error : EIO);
    return {};
}

std::string path_entry_key(std::string_view entry)
{
    std::string_view key = unicode::trim_white_space(entry);
    while (key.starts_with('"'))
        key.remove_prefix(1);
    while (key.ends_with('"'))
        key.remove_suffix(1);
    while (key.ends_with('\\') || key.ends_with('/'))
        key.remove_suffix(1);
    return ascii::to_lower(key);
}

std::vector<std::string> path_entries(std::string_view value)
{
    std::vector<std::string> entries;
    size_t start = 0;
    // The bound is inclusive so that an empty last field ends the loop normally. " /a ;;/b" gives
    // "/a" and "/b"; an empty value gives no entries.
    while (start <= value.size()) {
        size_t end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        auto entry = unicode::trim_white_space(value.substr(start, end - start));
        if (!entry.empty())
            entries.emplace_back(entry);
        start = end + 1;
    }
    return entries;
}

ErrorOr<bool> update_user_path(fs::path const& folder, PathChange change, UserPathStore& store)
{
    std::string const folder_text = unicode::decode_utf8_lossy(folder.native());
    std::string const key = path_entry_key(folder_text);
    auto value = store.read();
    if (!value)
        return make_error(value.error().with_context("Cannot open the user PATH: "));
    auto entries = path_entries(*value);

    bool changed = false;
    if (change == PathChange::Add) {
        bool const listed = std::any_of(
            entries.begin(), entries.end(), [&](auto const& entry) { return path_entry_key(entry) == key; });
        if (!listed) {
            entries.push_back(folder_text);
            changed = true;
        }
    } else {
        // std::erase_if returns the number of entries erased, so a count above zero means the
        // value changed.
        auto kept = std::erase_if(entries, [&](auto const& entry) { return path_entry_key(entry) == key; });
        changed = kept > 0;
    }

    // Removing the last entry leaves the text empty, which tells the store to drop its value.
    if (changed) {
        std::string text;
        for (auto const& entry : entries) {
            if (!text.empty())
                text += ';';
            text += entry;
        }
        if (auto written = store.write(text); !written)
            return make_error(written.error().with_context("Cannot update the user PATH: "));
    }
    // Reached without a write too, but not after a failed read or write.
    store.announce_change();
    return changed;
}

bool process_path_lists(fs::path const& folder)
{
    auto path = process::environment_variable("PATH");
    if (!path)
        return false;
    // Walks the ":" separated list in place. Empty entries, as in "/a::/b", are skipped, and the
    // last entry is tested before the loop gives up.
    std::string_view rest = *path;
    while (true) {
        size_t end = rest.find(':');
        auto entry = rest.substr(0, end);
        if (!entry.empty() && same_path(entry, folder.native()))
            return true;
        if (end == std::string_view::npos)
            return false;
        rest.remove_prefix(end + 1);
    }
}

} // namespace zephrin::cli_install
