#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "records/session.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The permanent grants of one profile, kept in "allowlist.json" in the allowlist folder:
// an object keyed by the folder key of each workspace (session_workspace_key), whose
// entries name the tools and the shell-command prefixes allowed there. Nothing is
// cached: each call reads the file afresh, and a write replaces it whole through a
// rename. Writers in this process take turns, so two grants stored at once both
// survive. The file is hostile input: it is read only when it is a regular file below
// MAX_ALLOWLIST_BYTES, through the strict depth-limited reader. Every call blocks on
// the file system; any thread may make it.
namespace zephrin::agent {

inline constexpr std::string_view ALLOWLIST_FILE_NAME = "allowlist.json";
// The file holds a few short lists; anything larger is not one we wrote.
inline constexpr uint64_t MAX_ALLOWLIST_BYTES = 16ull * 1024 * 1024;

// The file's top-level object (keys in byte order); an empty object when the file is
// missing, too large, unreadable, not UTF-8, not JSON (a byte-order mark included) or
// not an object. A key given twice keeps its later value.
Json allowlist_read(std::filesystem::path const& allowlist_folder);

// The grants of one workspace folder: its "tools" and "bashPrefixes" members' non-empty
// texts in order (other elements skipped), and "cwd" when it is a text; empty lists
// when the folder has no entry or the entry is no object.
records::StoredAllowlistEntry allowlist_entry_for(
    std::string_view workspace_folder, std::filesystem::path const& allowlist_folder);

// Yes when the trimmed command chains, pipes, redirects and substitutes nothing and its
// first words equal (byte for byte) all the words of one prefix; a prefix of no words
// covers nothing.
bool allowlist_prefix_match(std::string_view command, std::span<std::string const> prefixes);

// Adds the tool and the prefix (each when given, not empty and not already listed) to
// the workspace folder's entry, sets its "cwd" to the folder text as given, and
// rewrites the file (two-space indentation, keys in byte order, no final line break)
// through a temporary file beside it and a rename, creating the folder first. Other
// folders' entries stay as read; other members of this entry are dropped. A missing or
// broken file counts as an empty one. On failure the old file stays whole.
[[nodiscard]] ErrorOr<void> allowlist_add_grant(std::string_view workspace_folder, std::optional<std::string_view> tool,
    std::optional<std::string_view> bash_prefix, std::filesystem::path const& allowlist_folder);

} // namespace zephrin::agent
