#pragma once

#include "base/json/json.h"
#include "base/json/json_record.h"
#include "records/upload.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::upload {

// The registry entry of one session. `files`, `relative_paths` and `client_ids` have
// the same length, the session's file count.
struct UploadSessionState {
    std::string id;
    std::string collection;
    std::string server_url;
    std::vector<std::string> files;
    std::vector<std::string> relative_paths;
    std::vector<std::string> client_ids;
    std::vector<records::RejectedFile> failed_files;
    std::string created_at;
    std::map<std::string, std::string> auth_headers;
    uint64_t current_batch = 0;
    uint64_t uploaded_count = 0;
    uint64_t failed_count = 0;
    uint64_t max_files_per_batch = 2;
    bool cleanup_after_upload = false;
    // The life of the session (Running, Paused, Completed, Failed): active while below
    // Completed. Paused means asked to stop, its task ended or waiting for a resume;
    // Completed, every file accounted for and at least one delivered or none failed;
    // Failed, every file accounted for and none delivered.
    records::UploadSessionStatus status = records::UploadSessionStatus::Running;

    // Whether a task works on the session, and whether a stop signal waits for it.
    // Kept beside the state, under the same lock, so that deciding to stop, to finish
    // or to start a task and writing the status it leads to are one step: a session
    // never has two tasks, and a stop meant for one task never stops its successor.
    bool task_alive = false;
    bool stop_pending = false;
    // The files were made by the program itself, not chosen by the interface, so their
    // clean-up needs no check of where they lie.
    bool files_made_here = false;
};

// The view of a session that get_upload_sessions answers.
records::UploadSession session_view(UploadSessionState const&);

// The files of a session made elsewhere, which is all the registry keeps of it (tests
// and the shutdown only need its files).
struct UploadSessionFiles {
    std::vector<std::filesystem::path> files;
    bool cleanup_after_upload = false;
};

// What a task's round found, decided under the registry's lock.
struct RoundSnapshot {
    enum class Decision {
        NotFound, // the session was cancelled or cleared: end with "Session not found"
        Wait, // the session is Paused: look again later
        Ended, // the session was already Completed or Failed
        Stopped, // a stop signal was taken; Paused has been written
        Finish, // every file is accounted for; the final status has been written
        Send, // send `batch` next
    };
    Decision decision = Decision::NotFound;
    records::UploadSessionStatus final_status = records::UploadSessionStatus::Completed;
    struct File {
        std::string path;
        std::string relative_path;
        std::string client_id;
    };
    std::vector<File> batch;
    std::string server_url;
    std::string collection;
    std::map<std::string, std::string> headers;
    uint64_t current_batch = 0;
    uint64_t uploaded = 0;
    uint64_t failed = 0;
    uint64_t total = 0;
};

// The process-wide registry of batch upload sessions: the sessions by id, behind one
// lock. Any thread; no lock is held across a wait, a request or a file deletion.
class UploadSessionRegistry {
public:
    static UploadSessionRegistry& process();

    // Registers a new session (replacing one of the same id) with a task about to run.
    void insert(UploadSessionState);
    void add_session(std::string id, UploadSessionFiles);

    std::optional<UploadSessionState> find(std::string const& id) const;
    size_t session_count() const;
    // Every session's view, newest first.
    OrderedJson views() const;
    // False while a session is Running or Paused.
    bool safe_to_leave() const;

    // The task's round: looks the session up and decides, under the lock, what the
    // task does next; see RoundSnapshot.
    RoundSnapshot begin_round(std::string const& id);
    // The task has ended: the session has no task any more.
    void task_ended(std::string const& id);

    void update_progress(
        std::string const& id, records::UploadSessionStatus, uint64_t uploaded, uint64_t failed, uint64_t batch);
    void set_batch_size(std::string const& id, uint64_t);
    void append_failures(std::string const& id, std::vector<records::RejectedFile> const&);

    // The session commands. Both fail with "Session not found" for an unknown id.
    enum class Resume {
        SpawnTask, // no task works on the session: start one
        TaskContinues, // its task still lives and takes the session up again
    };
    ErrorOr<void> pause(std::string const& id);
    ErrorOr<Resume> resume(std::string const& id);
    // Removes the session; the files to delete when it asked for clean-up.
    std::vector<std::string> cancel(std::string const& id);

    // Files of a session that ended Completed or Failed with clean-up asked for.
    std::vector<std::string> files_to_clean_up(std::string const& id) const;

    // Stops every task, deletes the files of sessions marked for clean-up (only those
    // inside the program's temporary folder) and empties the registry.
    void clear();

    // Ends requests in flight at exit: a batch may take half an hour.
    std::stop_token exit_token() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, UploadSessionState> m_sessions;
    std::stop_source m_exit;
};

// UPLOAD_MAX_FILES_PER_BATCH, or 2 when unset, not a plain decimal, out of range or 0.
uint64_t upload_batch_size_from_env();
uint64_t parse_batch_size(std::optional<std::string_view> value);

// The current UTC time in RFC 3339.
std::string created_at_now();

// The folder the program keeps its temporary files in, made on first use (0700, owned
// by the user). Clean-up after an upload deletes nothing outside it.
ErrorOr<std::filesystem::path> program_temp_folder();
// Whether `path` (its folder's links resolved) lies inside that folder.
bool inside_program_temp_folder(std::filesystem::path const& path);
// Deletes each path that lies inside the program's temporary folder; others and
// failures are passed over.
void delete_uploaded_files(std::vector<std::string> const& paths);

// Cancels every running upload and forgets every session; called at shutdown and on
// restart, after which no upload task runs and the registry is empty.
void clear_upload_sessions();

} // namespace zephrin::upload
