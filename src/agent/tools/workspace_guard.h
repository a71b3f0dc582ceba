#pragma once

#include "base/error.h"

#include <optional>
#include <string>
#include <string_view>

// The guard every file-touching tool passes a model-written path through before it opens
// anything: the path is taken against the session's working folder, refused when it lies
// outside the selected workspace (by its text, or by where it really is once symbolic
// links are followed) and refused when it names a credential or private-key file. Paths
// are POSIX texts and compare byte for byte (case-sensitive). Plain functions without
// state; any thread may call them, and they make blocking file-system calls
// (lstat, realpath, readlink) on that thread.
namespace zephrin::agent {

enum class AllowMissing {
    // The target must exist; it is checked where it really is.
    No,
    // The target is about to be created; the nearest existing ancestor is checked, and
    // a dangling link is followed to where a create would put its target.
    Yes,
};

struct WorkspacePathOptions {
    // Used when the path is empty after trimming ("." for the listing and search tools).
    std::optional<std::string> default_path {};
    AllowMissing allow_missing = AllowMissing::No;
};

// The resolved path (absolute, normalised lexically, not link-resolved, written below the
// root as the root is written: a path below the root's real folder counts as below the
// root), or an error whose
// message is the text for the model: "path must not be empty.", "path is outside the
// selected workspace: {path}", "access to credential or private-key files is blocked:
// {path}", "path escapes the selected workspace through a symlink: {path}", "path must
// not contain a NUL character." or the path_error_message text of a failed realpath.
// {path} is the trimmed text as the model wrote it.
[[nodiscard]] ErrorOr<std::string> workspace_resolve_path(
    std::string_view path, std::string_view cwd, std::string_view root, WorkspacePathOptions const& = {});

// Whether the path names a credential or private-key file (.env and its variants but the
// sample ones, .npmrc, id_ed25519, *.pem and the like) or lies in a credential folder
// (.ssh, .aws, .azure, .gnupg, .config/gcloud). Letter case is ignored.
bool is_credential_path(std::string_view path);

// Whether the path lies at or below the root, on their canonical forms when both exist
// and on the texts otherwise.
bool workspace_contains(std::string_view root, std::string_view path);

// A folder at or below the root written the way the root is written: a workspace opened
// through a link keeps one spelling, whichever the folder came in (the real folder a
// shell reports, a path through another link). Judged by where both really are; none
// when the folder lies outside the root.
std::optional<std::string> workspace_spelling(std::string_view root, std::string_view folder);

// The same answer from the texts alone, component by component: "/work/repo2" is not
// within "/work/repo".
bool path_within(std::string_view root, std::string_view path);

// realpath of an existing path; the error carries the errno in os_error.
[[nodiscard]] ErrorOr<std::string> canonical_path_text(std::string_view path);

// True only inside a Flatpak sandbox (FLATPAK_ID set), for a folder outside the home folder,
// which the sandbox does not let the host's tools see alike.
bool workspace_outside_sandbox_home(std::string_view folder);

// The session hub's default check of a session folder: "folder not found: {folder}" when it
// is missing or no folder, "folder outside home: {folder}" for the sandbox rule.
[[nodiscard]] ErrorOr<void> workspace_folder_check(std::string_view folder);

} // namespace zephrin::agent
