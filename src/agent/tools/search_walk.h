#pragma once

#include "base/error.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

// The two folder walks of the search tools. The file-name walk (glob) is breadth first,
// sees hidden files and ignores ignore files; the content walk (grep) is depth first in
// byte order of the names, skips hidden entries and honours ".ignore", ".gitignore", the
// repository's exclude file and the user's global git excludes, with the tool's globs as
// overrides. Both skip the build and dependency folders, never follow links and keep
// credential files out. Plain functions and objects without shared state; they make
// blocking file-system calls on the calling thread (the blocking pool).
namespace zephrin::agent {

// Folders neither walk lists or enters (matched on the exact name, case included).
bool is_skipped_folder_name(std::string_view name);

// The anchored expression of a glob of the glob tool's dialect ("*", "?", "**", "**/";
// everything else literal). An unusable glob gives an expression that matches nothing.
std::unique_ptr<re2::RE2> glob_to_regex(std::string_view glob);

struct GlobMatch {
    // Relative to the search root, "/" between components.
    std::string rel_path;
    // Milliseconds since 1970; 0 when unknown or earlier.
    double modified_ms = 0;
};

// Files whose relative path matches the glob, newest first (walk order between equal
// times). Never fails: what cannot be read is left out.
std::vector<GlobMatch> glob_collect_files(std::string const& root, std::string_view pattern);

enum class WalkEntryKind {
    Folder,
    File,
    // A symbolic link of any kind; never followed.
    Link,
    // Sockets, pipes, devices.
    Other,
};

struct WalkEntry {
    // The search root followed by the names below it, joined by "/".
    std::string_view path;
    WalkEntryKind kind;
    // Set only for the search root itself, which no rule is applied to.
    bool is_root = false;
    // The open folder that holds the entry, valid during the visit, and the entry's name
    // in it: opening the name there finds what opening the path would, without looking
    // the path up again. -1 when the walk holds no such folder (the root, a path too long
    // to open, a folder deeper than the folders the walk keeps open).
    int folder_fd = -1;
    std::string_view name;
};

// Whether the content walk should go on.
enum class WalkStep {
    Continue,
    Stop,
};

// How a content walk ended.
enum class WalkEnd {
    // Every entry was visited.
    Complete,
    // The visitor said stop.
    Stopped,
    // The token fired; later entries were not visited.
    Cancelled,
};

class GlobOverrides;

// The content-search walker of the grep tool: one walk over the tree below a search root.
// Not thread-safe; each search builds its own.
class ContentWalker {
public:
    // Fails for an unusable user glob with the message the tool reports: "invalid glob
    // {glob}: {message}".
    static ErrorOr<ContentWalker> create(std::string root, std::optional<std::string> const& user_glob);

    ContentWalker(ContentWalker&&) noexcept;
    ContentWalker& operator=(ContentWalker&&) noexcept;
    ~ContentWalker();

    // Visits the root, then every kept entry below it, until the visitor says stop or the
    // token fires (tested before each entry). Folders that cannot be read are skipped.
    WalkEnd walk(std::stop_token const& cancel, std::function<WalkStep(WalkEntry const&)> const& visit);

private:
    ContentWalker(std::string root, std::unique_ptr<GlobOverrides> overrides);

    std::string m_root;
    std::unique_ptr<GlobOverrides> m_overrides;
};

// The content walk's last word on an entry it kept so far: false for a skipped folder name
// (real folders only) and for anything `is_credential_path` flags.
bool search_entry_filter(std::string_view full_path, std::string_view name, WalkEntryKind kind);

// The decision of gitignore-syntax rules on one relative path, for tests and tools that
// compare with git: none when no rule matches, else whether the last matching rule ignores.
class IgnoreRules {
public:
    // One rule a line, in gitignore syntax; lines that cannot be used are dropped.
    static IgnoreRules parse(std::string_view text);

    IgnoreRules(IgnoreRules&&) noexcept;
    IgnoreRules& operator=(IgnoreRules&&) noexcept;
    ~IgnoreRules();

    bool empty() const;
    // `path` is relative to the folder of the rules, "/" separated.
    std::optional<bool> ignores(std::string_view path, bool is_folder) const;

    struct Compiled;

private:
    explicit IgnoreRules(std::unique_ptr<Compiled>);
    std::unique_ptr<Compiled> m_compiled;
};

} // namespace zephrin::agent
