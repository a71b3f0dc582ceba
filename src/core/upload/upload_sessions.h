#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace zephrin::upload {

// What the registry keeps of one batch upload session.
struct UploadSession {
    // Files the session made on disk (copies, archives).
    std::vector<std::filesystem::path> files;
    // The session's files are deleted once it ends.
    bool cleanup_after_upload = false;
};

// The process-wide table of upload sessions and of their running tasks. Any thread;
// the two tables have a lock each, always taken in the order sessions, then tasks.
class UploadSessionRegistry {
public:
    static UploadSessionRegistry& instance();

    void add_session(std::string id, UploadSession);
    // A running upload task; its stop source is signalled when uploads are cleared.
    void add_task(std::string id, std::stop_source);
    void remove_task(std::string const& id);

    size_t session_count() const;
    size_t task_count() const;

    // Signals every task to stop, deletes the files of the sessions marked for
    // clean-up (failures ignored) and empties both tables.
    void clear();

private:
    mutable std::mutex m_sessions_mutex;
    std::map<std::string, UploadSession> m_sessions;
    mutable std::mutex m_tasks_mutex;
    std::map<std::string, std::stop_source> m_tasks;
};

// Cancels every running upload and forgets every session; called at shutdown and on
// restart, after which no upload task runs and the registry is empty.
void clear_upload_sessions();

} // namespace zephrin::upload
