/*
 * Turns absolute paths into lists of components and matches them against scope patterns one
 * component at a time. PathPattern::compile splits a pattern into an optional base folder and
 * component matchers; matches first compares the resolved folder with the start of the path, then
 * match_from walks what is left. The path has to be normalised beforehand, because matching gives
 * "." and ".." no meaning.
 */
#include "shell/acl_path_pattern.h"

#include "base/text/ascii.h"

#include <fmt/format.h>

namespace zephrin::shell {

std::optional<PathComponents> normalise_absolute_path(std::string_view text)
{
    if (!text.starts_with('/'))
        return std::nullopt;
    PathComponents components;
    for (auto component : ascii::split_non_empty(text, '/')) {
        if (component == ".")
            continue;
        if (component == "..") {
            // pop_back on an empty vector is undefined, so ".." at the root is dropped: "/../a"
            // gives ["a"].
            if (!components.empty())
                components.pop_back();
            continue;
        }
        components.emplace_back(component);
    }
    return components;
}

std::string join_path_components(std::span<std::string const> components)
{
    if (components.empty())
        return "/";
    std::string text;
    for (auto const& component : components) {
        text.push_back('/');
        text += component;
    }
    return text;
}

FolderComponents folder_components(BaseDirectories const& folders)
{
    // The result keeps the index order of the input, which PathPattern::matches relies on when it
    // looks up a base folder.
    FolderComponents result;
    for (size_t i = 0; i < folders.size(); ++i) {
        // A folder that resolved to a relative path (an odd environment) places nothing.
        result[i] = normalise_absolute_path(folders[i].string());
    }
    return result;
}

ErrorOr<PathPattern> PathPattern::compile(std::string_view text)
{
    PathPattern pattern;
    pattern.m_text = std::string(text);
    std::string_view rest = text;
    if (text.starts_with('$')) {
        size_t slash = text.find('/');
        std::string_view variable = text.substr(0, slash);
        pattern.m_base = base_directory_from_variable(variable);
        // An unknown variable stays text: the pattern is then relative and places nothing.
        pattern.m_unresolvable = !pattern.m_base;
        rest = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
    } else if (!text.starts_with('/')) {
        return make_error(fmt::format("path pattern `{}` is neither absolute nor under a folder variable", text));
    }
    for (auto component : ascii::split_non_empty(rest, '/')) {
        if (component == "." || component == "..")
            return make_error(fmt::format("path pattern `{}` has a \"{}\" component", text, component));
        if (component == "**") {
            // The "*" matcher only fills the field, as match_from tests any_depth first. A
            // component such as "a**" takes the branch below and stays within one component.
            pattern.m_components.push_back({ true, MUST(WildcardPattern::compile("*")) });
            continue;
        }
        pattern.m_components.push_back({ false, TRY(WildcardPattern::compile(component)) });
    }
    return pattern;
}

bool PathPattern::matches(std::span<std::string const> path, FolderComponents const& folders) const
{
    if (m_unresolvable)
        return false;
    size_t start = 0;
    if (m_base) {
        // Enum value 1 belongs to array index 0, hence the subtraction.
        auto const& resolved = folders[static_cast<size_t>(*m_base) - 1];
        if (!resolved)
            return false;
        PathComponents const& folder = *resolved;
        if (path.size() < folder.size())
            return false;
        for (size_t i = 0; i < folder.size(); ++i) {
            if (path[i] != folder[i])
                return false;
        }
        // With folder ["home", "u"] and path ["home", "u", "x"] the start is 2, and the pattern's
        // components have only "x" left to cover.
        start = folder.size();
    }
    return match_from(0, path, start);
}

bool PathPattern::match_from(size_t pattern_index, std::span<std::string const> path, size_t path_index) const
{
    if (pattern_index == m_components.size())
        return path_index == path.size();
    Component const& component = m_components[pattern_index];
    if (component.any_depth) {
        for (size_t next = path_index; next <= path.size(); ++next) {
            if (match_from(pattern_index + 1, path, next))
                return true;
        }
        return false;
    }
    if (path_index == path.size() || !component.pattern.matches(path[path_index]))
        return false;
    return match_from(pattern_index + 1, path, path_index + 1);
}

} // namespace zephrin::shell
