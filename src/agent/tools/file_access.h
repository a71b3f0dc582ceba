#pragma once

#include "base/error.h"
#include "base/files/fd.h"
#include "base/json/json.h"

#include <cstdint>
#include <string>
#include <string_view>

struct stat;

// What the file tools (read_file, list_dir, write_file, edit_file, grep) share: how they take
// their arguments and how they open the files the workspace guard let through. The guard
// judges a path before the open; the opens here make sure nothing that changed in the
// meantime (a link swapped in, a FIFO put in a file's place) turns that judgement around.
// Plain functions without state; they block on file-system calls on the calling thread.
namespace zephrin::agent {

// Files larger than this are neither read nor edited: the tools hold a file whole in
// memory, and a model has no use for more than a window of it anyway.
inline constexpr uint64_t MAX_TOOL_FILE_BYTES = 64 * 1024 * 1024;

// The member of an arguments object, or null when it is absent or the arguments are no
// object.
Json const* tool_argument(Json const& arguments, std::string_view name);

// A number argument as a script converts it: absent gives the fallback, null 0, a flag 0
// or 1, a text its trimmed decimal value (0 when blank, NaN when it does not parse), a
// list or an object NaN.
double tool_number_argument(Json const& arguments, std::string_view name, double fallback);

// A value's truthiness as a script sees it: absent, null, false, 0, NaN and "" are
// false; every other value, an empty list or object too, is true.
bool tool_value_is_truthy(Json const* value);

// A flag argument by truthiness (see tool_value_is_truthy).
bool tool_flag_argument(Json const& arguments, std::string_view name);

// The `path` argument as text, "" when absent: the label of a call on one file.
std::string tool_path_summary(Json const& arguments);

// The schema of the `path` argument of the tools on one file.
Json file_path_property();

// The one-link rule of every file tool: a regular file with more than one name is neither
// read, searched nor written through, whichever of its names the model gave, since
// another of them may lie anywhere on its file system, outside the workspace or under a
// credential's name, and nothing tells where.
bool has_other_names(struct stat const& info);

// The refusal of such a file: "access to a file with more than one hard link is blocked
// (another of its names may lie outside the selected workspace): {path}".
std::string hard_link_refusal_text(std::string const& path);

struct FileContent {
    std::string bytes;
    // From the file's metadata.
    uint64_t size = 0;
};

// Reads a whole regular file of the workspace at `root` without ever waiting: the open does
// not block (a FIFO or a device is refused, not read), and a file above `max_bytes` is
// refused before it is read. The file is reached as open_workspace_entry reaches it, so a
// folder on its path swapped for a link after the guard's check cannot lead the read
// outside. A file with more than one link is refused as write_workspace_file refuses it:
// another of its names may be a credential file, or one outside the workspace.
// The error's message is the tool's text ("EISDIR: illegal operation on a directory, open
// '/w/src'", "not a regular file, open '/w/fifo'", "File too large (os error 27), open '/w/big'").
[[nodiscard]] ErrorOr<FileContent> read_regular_file(
    std::string const& path, std::string const& root, uint64_t max_bytes);

enum class CreateFile {
    No,
    Yes,
};

// Replaces the whole content of the file at the resolved path, writing through it in place
// (no temporary file), and creating it and the missing folders above it when `create`
// allows. The folders are opened, and made, from the workspace's own descriptor one at a
// time without following a link by name (base/files/folder_beneath.h); the final component is
// opened without following links; a link there is followed one hop at a time, each hop
// judged by the workspace guard again, and the opened file must really lie inside the
// workspace before anything is truncated, so a link swapped in after the guard's check
// cannot send the write, or a folder it makes, outside. A regular file with more than one
// link is refused: its other names may lie anywhere. The error's message is the tool's
// text (the "mkdir" form of path_error_message with the parent folder when a folder
// cannot be made, the "open" form, the guard's text, or the hard link refusal
// "access to a file with more than one hard link is blocked (another of its names may lie
// outside the selected workspace): {path}").
[[nodiscard]] ErrorOr<void> write_workspace_file(
    std::string const& path, std::string_view content, std::string const& root, CreateFile create);

// A file of the workspace held through its open folder: reading, replacing or removing it
// acts on the entry that was judged, even when a folder on its path is swapped for a link
// afterwards.
struct WorkspaceEntry {
    UniqueFd folder;
    std::string name;
};

// Opens the folder of the resolved path from the workspace's own descriptor, as
// write_workspace_file does, and judges where it really is once every link on the way has
// resolved: a folder outside the workspace is refused with the guard's text
// ("path escapes the selected workspace through a symlink: {path}"). A link at the final
// component is followed one hop at a time, each hop judged by the guard again, as
// write_workspace_file does. Other failures give the "open" form of path_error_message.
[[nodiscard]] ErrorOr<WorkspaceEntry> open_workspace_entry(std::string const& path, std::string const& root);

// Reads the whole of the entry, a regular file with no other name, as read_regular_file
// reads a path; a link put at its name meanwhile is refused, not followed. Errors as
// read_regular_file gives them.
[[nodiscard]] ErrorOr<FileContent> read_workspace_entry(
    WorkspaceEntry const&, std::string const& path, uint64_t max_bytes);

// Replaces the whole content of the entry, a regular file with no other name, in place; a
// link put at its name meanwhile is refused, not followed. Errors as write_workspace_file
// gives them.
[[nodiscard]] ErrorOr<void> replace_workspace_entry(
    WorkspaceEntry const&, std::string const& path, std::string_view content);

} // namespace zephrin::agent
