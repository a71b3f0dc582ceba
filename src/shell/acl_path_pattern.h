#pragma once

#include "base/error.h"
#include "shell/acl_folders.h"
#include "shell/acl_pattern.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

// An absolute path as a list of components, with "." and ".." resolved by their text
// alone ("/a/b/../c" is ["a", "c"]; ".." at the root stays at the root). Nothing for a
// relative path, which no scope can place.
using PathComponents = std::vector<std::string>;
std::optional<PathComponents> normalise_absolute_path(std::string_view);
std::string join_path_components(std::span<std::string const>);

// The folders that the variables of path patterns stand for, as normalised components;
// nothing where a folder is not absolute.
using FolderComponents = std::array<std::optional<PathComponents>, BASE_DIRECTORY_COUNT>;
FolderComponents folder_components(BaseDirectories const&);

// A path pattern of a file-system scope: an absolute path or "$VARIABLE", then
// components. A component "**" covers any number of components (none too), so
// "$APPDATA/**" covers the folder and everything below it; "*" and "?" match within
// one component; a pattern without wildcards covers exactly its own path. A pattern
// that starts with a variable the resolver does not know ("$LOG") covers nothing.
class PathPattern {
public:
    [[nodiscard]] static ErrorOr<PathPattern> compile(std::string_view text);

    std::string const& text() const { return m_text; }
    bool matches(std::span<std::string const> path, FolderComponents const&) const;

private:
    struct Component {
        bool any_depth = false;
        WildcardPattern pattern;
    };

    bool match_from(size_t pattern_index, std::span<std::string const> path, size_t path_index) const;

    std::string m_text;
    std::optional<BaseDirectory> m_base;
    bool m_unresolvable = false;
    std::vector<Component> m_components;
};

} // namespace zephrin::shell
