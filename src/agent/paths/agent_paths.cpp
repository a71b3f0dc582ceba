/*
 * Brings path texts into normal, absolute, parent or relative form, and works out which folders
 * hold the agent's configuration and harness data. The text functions work on components:
 * path_resolve joins with path_from_text and then normalises, so a ".." cancels the name before it
 * without symbolic links being followed. The folder lookups go from explicit settings and
 * environment variables, through the "active.json" pointer file, to defaults under the home
 * folder. A source that is missing or malformed counts as absent, and the next one is tried.
 * Nothing is cached here between calls.
 */
#include "agent/paths/agent_paths.h"

#include "agent/runtime/runtime_settings.h"
#include "agent/text/text.h"
#include "base/error.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/json/json.h"
#include "base/json/strict_json.h"
#include "base/process/process.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unistd.h>

namespace zephrin::agent {

namespace {

    // The home folders of the maker's other desktop editions, in a fixed order; their
    // agents keep their configuration in an "agent" folder there too.
    constexpr std::array OTHER_EDITION_FOLDERS = { ".zephrin", ".tavo-desktop", ".veltrix-suite", ".veltrix-box" };

    // The names are views into the text that was split, so that text must outlive this struct.
    struct Components {
        bool absolute = false;
        std::vector<std::string_view> names; // "." in the middle dropped, a leading one kept
    };

    // Runs of "/" and a trailing "/" yield no name, and ".." is kept for the caller to deal with.
    // "./a//b/" gives ".", "a", "b", while "/./a" gives only "a".
    Components components_of(std::string_view path)
    {
        Components result;
        result.absolute = path.starts_with('/');
        size_t at = 0;
        bool first = true;
        while (at < path.size()) {
            if (path[at] == '/') {
                ++at;
                continue;
            }
            size_t end = path.find('/', at);
            if (end == std::string_view::npos)
                end = path.size();
            auto name = path.substr(at, end - at);
            if (name != "." || (first && !result.absolute))
                result.names.push_back(name);
            first = false;
            at = end;
        }
        return result;
    }

    // Whether normalising would give the path back unchanged: no empty, "." or ".."
    // component and no trailing "/" (the bare root aside).
    bool is_normal_path(std::string_view path)
    {
        if (path == "/")
            return true;
        // Starting past the leading "/" keeps the empty text before it from counting as an empty
        // component.
        size_t at = path.starts_with('/') ? 1 : 0;
        while (true) {
            size_t end = path.find('/', at);
            auto name = path.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
            if (name.empty() || name == "." || name == "..")
                return false;
            if (end == std::string_view::npos)
                return true;
            // This may equal path.size(), which substr accepts: "/a/" then yields an empty last
            // name and so is not normal.
            at = end + 1;
        }
    }

    // With no names the result is "/" for an absolute path and an empty text for a relative one.
    std::string join_components(bool absolute, std::vector<std::string_view> const& names)
    {
        std::string text = absolute ? "/" : "";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0)
                text += '/';
            text += names[i];
        }
        return text;
    }

    // Empty when the folder can't be read, for instance because it was deleted; path_resolve then
    // leaves a relative path relative.
    std::string current_folder()
    {
        std::error_code error;
        auto folder = std::filesystem::current_path(error);
        return error ? std::string() : folder.string();
    }

    // Without a known home folder, the default folders become relative to the current one.
    std::filesystem::path home_or_dot()
    {
        auto home = paths::home_dir();
        return home.empty() ? std::filesystem::path(".") : home;
    }

    // TAVO_HOME counts when set and not empty.
    std::optional<std::string> agent_home_variable()
    {
        auto value = process::environment_variable("TAVO_HOME");
        if (!value || value->empty())
            return std::nullopt;
        return value;
    }

    // The kernel separates the arguments with NUL bytes, so the text up to the first NUL is the
    // program as it was invoked. An unreadable file gives an empty text, which current_exe_stem
    // turns into no name.
    std::string first_argument()
    {
        // /proc files report a size of 0; the capped reader reads them to their end all the same.
        auto command_line = read_file_at_most("/proc/self/cmdline", 1024 * 1024).value_or(std::string());
        return command_line.substr(0, command_line.find('\0'));
    }

    // A duplicate is dropped and the earlier entry keeps its place, which preserves the order of
    // preference.
    void append_unique(std::vector<std::filesystem::path>& list, std::filesystem::path candidate)
    {
        // Equal component for component: std::filesystem compares that way.
        if (std::find(list.begin(), list.end(), candidate) == list.end())
            list.push_back(std::move(candidate));
    }

} // namespace

std::string path_normalize(std::string_view path)
{
    // Most paths handed in are already normal (every path a folder walk builds is); they
    // come back as they are without being taken apart.
    if (is_normal_path(path))
        return std::string(path);
    auto parts = components_of(path);
    // Used as a stack: "/a/./b//../c/" pushes "a" and "b", pops "b" at "..", pushes "c" and ends
    // as "/a/c".
    std::vector<std::string_view> built;
    for (auto name : parts.names) {
        if (name == ".")
            continue;
        if (name == "..") {
            // Popping an empty vector would be undefined behaviour; the check is also what makes
            // "/../x" come out as "/x" and "../x" as "x".
            if (!built.empty())
                built.pop_back();
            continue;
        }
        built.push_back(name);
    }
    return join_components(parts.absolute, built);
}

std::string path_resolve(std::string_view base, std::string_view path)
{
    if (path.starts_with('/'))
        return path_normalize(path);
    // With the current folder "/work", base "src" and path "../a" join to "/work/src/../a", which
    // normalises to "/work/a".
    std::string joined;
    if (base.starts_with('/'))
        joined = base;
    else
        joined = path_from_text(current_folder(), base);
    return path_normalize(path_from_text(joined, path));
}

std::string path_resolve_dir(std::string_view path)
{
    auto normalized = path_normalize(path);
    // Normalising strips the trailing "/", so it is put back here; the ends_with test keeps the
    // root from becoming "//".
    if (path.ends_with('/') && (normalized.empty() || !normalized.ends_with('/')))
        normalized += '/';
    return normalized;
}

std::string path_dirname(std::string_view path)
{
    // The parent of the last component: drop trailing separators, the last name, then
    // the separators before it.
    size_t end = path.size();
    // For "/a/b//" this leaves "/a/b"; the last "/" is then at 2, and the result is "/a".
    while (end > 0 && path[end - 1] == '/')
        --end;
    if (end == 0)
        return std::string(path); // the root, or nothing
    size_t name_start = path.rfind('/', end - 1);
    if (name_start == std::string_view::npos) {
        // A bare name, or a lone "." / "..", whose parent is the current folder.
        return ".";
    }
    size_t parent_end = name_start;
    while (parent_end > 0 && path[parent_end - 1] == '/')
        --parent_end;
    // Only separators stand before the name, as in "/a", so the parent is the root.
    if (parent_end == 0)
        return "/";
    return std::string(path.substr(0, parent_end));
}

// From "/a/b/c" to "/a/d" the shared part is "/" and "a"; "b" and "c" each become "..", giving
// "../../d". A ".." in the inputs is compared as an ordinary name, so pass normalised paths.
std::string path_relative(std::string_view from, std::string_view to)
{
    auto a = components_of(from);
    auto b = components_of(to);
    // The root is a component of its own; two paths of which one is absolute share nothing.
    std::vector<std::string_view> from_names;
    std::vector<std::string_view> to_names;
    if (a.absolute)
        from_names.push_back("/");
    if (b.absolute)
        to_names.push_back("/");
    from_names.insert(from_names.end(), a.names.begin(), a.names.end());
    to_names.insert(to_names.end(), b.names.begin(), b.names.end());

    size_t common = 0;
    while (common < from_names.size() && common < to_names.size() && from_names[common] == to_names[common])
        ++common;
    std::vector<std::string_view> parts(from_names.size() - common, "..");
    parts.insert(parts.end(), to_names.begin() + static_cast<std::ptrdiff_t>(common), to_names.end());
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The root component already is a "/", so no second one is added after it.
        if (i > 0 && !text.ends_with('/'))
            text += '/';
        text += parts[i];
    }
    return text;
}

// Joins only and does not normalise: a ".." in the component stays, and an empty component leaves
// the base with a trailing "/".
std::string path_from_text(std::string_view base, std::string_view component)
{
    if (component.starts_with('/') || base.empty())
        return std::string(component);
    std::string joined(base);
    if (!joined.ends_with('/'))
        joined += '/';
    joined += component;
    return joined;
}

std::optional<std::string> current_exe_stem()
{
    // Kept in a local because the component names below are views into it.
    auto argument = first_argument();
    // The last component; none when the path ends in ".." or is the root.
    auto parts = components_of(argument);
    if (parts.names.empty() || parts.names.back() == "..")
        return std::nullopt;
    std::string_view last = parts.names.back();
    auto dot = last.rfind('.');
    // Only the last extension goes: "app.tar.gz" gives "app.tar". A dot in first place starts a
    // hidden name, not an extension, so ".tool" stays whole.
    std::string stem(dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot));
    stem = unicode::decode_utf8_lossy(stem);
    if (stem.empty())
        return std::nullopt;
    // Lower case serves the comparison alone, so "Node" is recognised too, while any other name is
    // returned in its own case.
    auto lower = unicode::to_lower(stem);
    if (lower == "node" || lower == "bun" || lower == "tavo")
        return std::nullopt;
    return stem;
}

std::optional<std::filesystem::path> active_config_dir()
{
    std::filesystem::path home;
    if (auto variable = agent_home_variable())
        home = path_resolve("", *variable);
    else
        home = home_or_dot() / ".tavo";

    // A small pointer file; anything larger, or anything but a regular file, is not one.
    auto text = read_file_at_most(home / "active.json", 64 * 1024);
    if (!text)
        return std::nullopt;
    auto parsed = json::parse_text(*text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto const& document = *parsed;
    auto member = document.find("configDir");
    if (member == document.end() || !member->is_string())
        return std::nullopt;
    // trim returns a view into the parsed document's own string, so the parsed value must stay
    // alive until the folder has been resolved.
    auto folder = trim(member->get_ref<std::string const&>());
    if (folder.empty())
        return std::nullopt;
    // A relative "configDir" is taken against the current folder, not against the folder of
    // "active.json".
    return std::filesystem::path(path_resolve("", folder));
}

// The first three sources are overrides: each one found is returned alone and ends the search.
// Otherwise the list holds defaults in order of preference, with no check that they exist.
std::vector<std::filesystem::path> agent_config_dir()
{
    if (auto folder = agent_runtime_settings_get().config_dir)
        return { *folder };
    if (auto variable = process::environment_variable("TAVO_CONFIG_DIR"))
        return { std::filesystem::path(*variable) };
    if (auto folder = active_config_dir())
        return { *folder };

    auto home = home_or_dot();
    std::vector<std::filesystem::path> candidates;
    // Run as "zephrin", the program puts ~/.zephrin/agent first; the same folder from the edition
    // list is then skipped, leaving five candidates.
    if (auto stem = current_exe_stem())
        append_unique(candidates, home / ("." + *stem) / "agent");
    append_unique(candidates, home / ".veltrix" / "agent");
    for (auto const* folder : OTHER_EDITION_FOLDERS)
        append_unique(candidates, home / folder / "agent");
    return candidates;
}

// Shares TAVO_HOME with active_config_dir, but the defaults differ: ~/.veltrix/harness here,
// ~/.tavo there.
std::filesystem::path harness_dir()
{
    if (auto variable = agent_home_variable())
        return *variable;
    return home_or_dot() / ".veltrix" / "harness";
}

std::string path_error_message(int error_number, std::string_view operation, std::string_view path)
{
    struct Known {
        int number;
        std::string_view code;
        std::string_view description;
    };
    static constexpr Known KNOWN[] = {
        { ENOENT, "ENOENT", "no such file or directory" },
        { EACCES, "EACCES", "permission denied" },
        { EPERM, "EACCES", "permission denied" },
        { EEXIST, "EEXIST", "file already exists" },
        { ENOTDIR, "ENOTDIR", "not a directory" },
        { EISDIR, "EISDIR", "illegal operation on a directory" },
    };
    // An ENOTDIR from "open" on "/a/b" reads "ENOTDIR: not a directory, open '/a/b'"; a number not
    // in the table falls through to the system's own text.
    for (auto const& known : KNOWN) {
        if (known.number == error_number)
            return fmt::format("{}: {}, {} '{}'", known.code, known.description, operation, path);
    }
    return fmt::format("{}, {} '{}'", os_error_text(error_number), operation, path);
}

std::string path_error_message(std::error_code error, std::string_view operation, std::string_view path)
{
    // Only the number is passed on and the category is dropped, so the error must carry an errno
    // value, as std::filesystem errors do on POSIX systems.
    return path_error_message(error.value(), operation, path);
}

} // namespace zephrin::agent
