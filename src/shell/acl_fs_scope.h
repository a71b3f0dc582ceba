#pragma once

#include "base/error.h"
#include "shell/acl_folders.h"
#include "shell/acl_path_pattern.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

class App;
class CallScopes;

enum class Recursive {
    No,
    Yes,
};

// The path that opening `path` really reaches: every symbolic link resolved, a final
// link whose target does not exist yet included (writing through it creates that
// target). Nothing when a link cannot be read or links loop.
std::optional<std::filesystem::path> real_path(std::filesystem::path const&);

// The file-system plug-in's scope: the static scope a call carries (global and command
// lists, `CallScopes`) and a run-time allow list that grows while the program runs
// (files the user picks in a dialog, paths read from the clipboard). Thread-safe: any
// thread may check and extend it. One per application, kept as managed state (`of`).
//
// A path is refused when a deny entry covers it, whatever allows it; otherwise it is
// admitted when an allow entry or the run-time list covers it. Paths are absolute and
// are judged after "." and ".." are resolved by their text, and again after symbolic
// links are resolved, so neither "$APPDATA/../x" nor a link inside an allowed folder
// reaches a path outside the scope.
class FsScope {
public:
    explicit FsScope(BaseDirectories folders);

    // The application's scope, made on first use from its folders.
    static std::shared_ptr<FsScope> of(App&);

    // Run-time allow list. A path given here is literal: wildcard characters in it are
    // ordinary characters of a file name. Relative paths are ignored.
    void allow_file(std::filesystem::path const&);
    // The folder and its direct entries, or (Recursive::Yes) everything below it.
    void allow_directory(std::filesystem::path const&, Recursive);

    // Decides one path that a granted call names. The value is the path with "." and
    // ".." resolved, which the plug-in then works on; the error (PermissionDenied) is the
    // refusal text "forbidden path: " and the path as given.
    ErrorOr<std::filesystem::path> check(std::string_view path, CallScopes const*) const;
    bool is_allowed(std::string_view path, CallScopes const* scopes) const { return check(path, scopes).has_value(); }

    // The folder a variable of a path pattern stands for.
    std::filesystem::path const& folder(BaseDirectory directory) const
    {
        return m_folders[static_cast<size_t>(directory) - 1];
    }

private:
    enum class EntryKind {
        File,
        Directory,
        RecursiveDirectory,
    };
    struct RuntimeEntry {
        PathComponents path;
        // The same path with symbolic links resolved when it was added.
        PathComponents resolved;
        EntryKind kind;
    };

    // Which form of a path is judged: as written (normalised) or with links resolved.
    enum class Form {
        Written,
        Resolved,
    };

    void add(std::filesystem::path const&, EntryKind);
    bool judge(std::span<std::string const> path, FolderComponents const&, CallScopes const*, Form) const;

    BaseDirectories m_folders;
    FolderComponents m_folder_components;
    mutable std::shared_mutex m_mutex;
    std::vector<RuntimeEntry> m_runtime;
};

} // namespace zephrin::shell
