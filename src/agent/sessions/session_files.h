#pragma once

#include "agent/sessions/message_log.h"
#include "base/error.h"
#include "records/session.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Saved sessions: one JSON file per session below "<store>/sessions/<workspace key>/",
// where the workspace key names the working folder. Older releases wrote to a folder
// named by a lossy slug of the working folder; those folders are still read, pruned and
// deleted from, never written. Every operation blocks on the file system and keeps no
// state, so any thread may call it (the hub uses the blocking pool). Files on disk are
// treated as hostile: a file is read only when it is a regular file below a size limit,
// through the strict depth-limited reader, and one that does not read is skipped.
namespace zephrin::agent {

// Session files larger than this are neither read nor written.
inline constexpr uint64_t MAX_SESSION_FILE_BYTES = 128ull * 1024 * 1024;

// The form in which two working folders compare: absolute (against the current folder),
// normalised and lower-cased with the full Unicode case mapping.
std::string workspace_path_key(std::string_view path);

// ASCII letters and digits kept, every run of anything else one "-", cut to 120 bytes;
// "root" for the empty text.
std::string path_slug(std::string_view text);

// The folder name for a key of workspace_path_key: its slug cut to 96 bytes, "-", and
// the key's 64-bit FNV-1a hash in 16 lower-case hexadecimal digits.
std::string session_folder_name(std::string_view path_key);

// session_folder_name(workspace_path_key(working_folder)).
std::string session_workspace_key(std::string_view working_folder);

// The working folder's own folder, then its legacy slug folder when that differs.
std::vector<std::filesystem::path> session_dirs_for_workspace(
    std::string_view working_folder, std::filesystem::path const& store);

// The number in the variable (trimmed; fractions, exponents and infinity accepted), or
// the fallback when it is unset, no number or zero; never below 1.
double env_limit(char const* name, double fallback);

// The session a file holds, or none for a file that is missing, too large, not a
// regular file or not a session.
std::optional<records::PersistedSession> read_session_file(std::filesystem::path const& file);

// As read_session_file, and only when the session's working folder is that one.
std::optional<records::PersistedSession> read_workspace_session(
    std::filesystem::path const& file, std::string_view working_folder);

struct SessionToSave;

// The file text of each message as the last save of one session wrote it. A session is
// saved after every tool call, so a save that serialised the whole conversation again
// would cost more with every call made before it; with this kept between saves, a save
// serialises only the messages that are new since the last one (a history rewritten
// earlier on is serialised again from the first message that differs). Used by one save
// at a time; the hub keeps one per session and its saves never overlap.
class SessionTextCache {
public:
    // Messages whose text is larger than this are serialised again at each save rather
    // than held here a second time.
    static constexpr size_t KEPT_TEXT_BYTES = 1024 * 1024;

private:
    friend std::string session_file_text(SessionToSave const&);

    MessageLog m_messages;
    // One per message of m_messages; empty for a message whose text is not kept.
    std::vector<std::string> m_texts;
};

// A session to be saved, its messages shared with the agent's snapshot.
struct SessionToSave {
    records::SessionMeta meta;
    MessageLog messages;
    std::optional<records::CompactionState> compaction;
    // The texts of the previous save of this session, when the caller keeps them.
    std::shared_ptr<SessionTextCache> texts;
};

// The session file's text of that session, byte for byte what records::session_file_text
// gives for the same record, written straight from the shared messages (and from the
// session's text cache when it has one, which it brings up to date).
std::string session_file_text(SessionToSave const&);

enum class Prune : uint8_t {
    No,
    // Thin out the older files of the session's working folder after the save.
    Yes,
};

// Writes the session to its working folder's folder through a temporary file and a
// rename, so the earlier file stays whole when anything fails; stamps updatedAt on the
// caller's record first. Refuses an id that is no session id before any name is formed,
// and refuses to replace a file of that name that does not read as this session. A
// failure is logged as well as returned. Returns the file written.
[[nodiscard]] ErrorOr<std::filesystem::path> save_session(
    records::PersistedSession& session, std::filesystem::path const& store, Prune prune);
[[nodiscard]] ErrorOr<std::filesystem::path> save_session(
    SessionToSave& session, std::filesystem::path const& store, Prune prune);

// The first readable file of that id in any working folder's folder; none for an id
// that is no session id.
std::optional<records::PersistedSession> load_session(std::string_view id, std::filesystem::path const& store);

// The sessions of one working folder, latest updatedAt first; an id found in both its
// folders appears once, with the later updatedAt.
std::vector<records::SessionMeta> list_sessions(std::string_view working_folder, std::filesystem::path const& store);

// The sessions of every working folder, most recently written file first, at most
// `limit`, each id once.
std::vector<records::SessionMeta> list_recent_sessions(std::filesystem::path const& store, size_t limit);

// Removes the session's files from the working folder's folders, leaving a file of that
// name alone when it holds another session or another working folder's. Whether a file
// was removed; "invalid session id" (InvalidInput) for an id that is no session id.
[[nodiscard]] ErrorOr<bool> delete_session(
    std::string_view working_folder, std::string_view id, std::filesystem::path const& store);

} // namespace zephrin::agent
