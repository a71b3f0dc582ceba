/*
 * Keeps the process's upload sessions in one map under a mutex and decides what a session's task
 * does next. A task asks begin_round for its next step, and progress and failures are written back
 * by id, while pause, resume and cancel change the same entry between rounds. Two flags tie these
 * together: task_alive says whether a task owns the session, and stop_pending carries a pause to
 * it. The rest makes the program's temporary folder and confines the deletion of uploaded files to
 * it.
 */
#include "core/upload/upload_sessions.h"

#include "base/files/paths.h"
#include "base/json/json_text.h"
#include "base/process/process.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <limits>
#include <system_error>
#include <unistd.h>

namespace zephrin::upload {

// The server address, the auth headers and the list of paths are left out; of the files a view
// carries their number and the failures.
records::UploadSession session_view(UploadSessionState const& state)
{
    return records::UploadSession {
        .id = state.id,
        .collection = state.collection,
        .file_count = state.files.size(),
        .current_batch = state.current_batch,
        .uploaded_count = state.uploaded_count,
        .failed_count = state.failed_count,
        .failed_files = state.failed_files,
        .status = state.status,
        .created_at = state.created_at,
        .max_files_per_batch = state.max_files_per_batch,
    };
}

UploadSessionRegistry& UploadSessionRegistry::process()
{
    static UploadSessionRegistry registry;
    return registry;
}

// Marks the task as alive before there is one, so that a pause arriving first is still recorded
// for it. The caller must then start the task; otherwise resume would answer TaskContinues with
// nothing running.
void UploadSessionRegistry::insert(UploadSessionState state)
{
    state.task_alive = true;
    state.stop_pending = false;
    std::lock_guard lock(m_mutex);
    // The key is a copy, so the stored state keeps its own id when the key is moved into the map.
    auto id = state.id;
    m_sessions.insert_or_assign(std::move(id), std::move(state));
}

// Registers files the program made itself. The relative path is just the file name, and the client
// ids count up from 0 because the list's size is read before each push.
void UploadSessionRegistry::add_session(std::string id, UploadSessionFiles session)
{
    UploadSessionState state;
    state.id = id;
    for (auto const& file : session.files) {
        state.files.push_back(file.string());
        state.relative_paths.push_back(file.filename().string());
        state.client_ids.push_back(fmt::format("{}-{}", id, state.client_ids.size()));
    }
    state.cleanup_after_upload = session.cleanup_after_upload;
    // Makes clear() remove these files without the temporary folder test that other sessions'
    // files go through.
    state.files_made_here = true;
    std::lock_guard lock(m_mutex);
    m_sessions.insert_or_assign(std::move(id), std::move(state));
}

// Returns a copy made under the lock; changing it does not change the session.
std::optional<UploadSessionState> UploadSessionRegistry::find(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return std::nullopt;
    return found->second;
}

size_t UploadSessionRegistry::session_count() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
}

OrderedJson UploadSessionRegistry::views() const
{
    std::vector<UploadSessionState const*> sessions;
    // The pointers refer to entries of the map, so the lock is held until the list has been built
    // from them.
    std::lock_guard lock(m_mutex);
    for (auto const& [id, state] : m_sessions)
        sessions.push_back(&state);
    // Newest first; sessions with equal times keep the map's order.
    std::stable_sort(
        sessions.begin(), sessions.end(), [](auto const* a, auto const* b) { return a->created_at > b->created_at; });
    OrderedJson list = OrderedJson::array();
    for (auto const* state : sessions)
        list.push_back(json::to_ordered_value(session_view(*state)));
    return list;
}

bool UploadSessionRegistry::safe_to_leave() const
{
    std::lock_guard lock(m_mutex);
    // Relies on the declared order of the statuses: one placed before Completed counts as
    // unfinished. begin_round and files_to_clean_up compare in the same way, so reordering the
    // enum would change them too.
    return std::none_of(m_sessions.begin(), m_sessions.end(),
        [](auto const& entry) { return entry.second.status < records::UploadSessionStatus::Completed; });
}

// Picks the task's next step in one go under the lock, so a pause or cancel falls either before or
// after it. The snapshot holds copies, which lets the task send a batch without the lock. An
// unknown id, such as a cancelled session, returns the snapshot with its defaults.
RoundSnapshot UploadSessionRegistry::begin_round(std::string const& id)
{
    using Decision = RoundSnapshot::Decision;
    RoundSnapshot snapshot;
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return snapshot;
    auto& state = found->second;
    snapshot.server_url = state.server_url;
    snapshot.collection = state.collection;
    snapshot.headers = state.auth_headers;
    snapshot.current_batch = state.current_batch;
    snapshot.uploaded = state.uploaded_count;
    snapshot.failed = state.failed_count;
    snapshot.total = state.files.size();

    // A pause ends the task that it was sent to, whether or not the task has already
    // written Running over it since; a resume starts the session's next task.
    if (state.stop_pending && state.status < records::UploadSessionStatus::Completed) {
        state.stop_pending = false;
        state.task_alive = false;
        state.status = records::UploadSessionStatus::Paused;
        snapshot.decision = Decision::Stopped;
        return snapshot;
    }
    switch (state.status) {
    case records::UploadSessionStatus::Paused:
        snapshot.decision = Decision::Wait;
        return snapshot;
    case records::UploadSessionStatus::Completed:
    case records::UploadSessionStatus::Failed:
        state.task_alive = false;
        snapshot.decision = Decision::Ended;
        return snapshot;
    case records::UploadSessionStatus::Running:
        break;
    }
    // Files are handled in list order, so the number accounted for is also the index of the next
    // file to send.
    uint64_t accounted = snapshot.uploaded + snapshot.failed;
    if (accounted >= snapshot.total) {
        // One uploaded file is enough for Completed: 3 uploaded and 2 failed complete, 0 uploaded
        // and 5 failed fail. A session with no files has no failures either and completes.
        snapshot.final_status = (snapshot.uploaded > 0 || snapshot.failed == 0)
            ? records::UploadSessionStatus::Completed
            : records::UploadSessionStatus::Failed;
        state.status = snapshot.final_status;
        state.task_alive = false;
        snapshot.decision = Decision::Finish;
        return snapshot;
    }
    // The total is at least 1 here, because the test above has returned otherwise, so the bounds
    // of clamp are in order. A size of 0 becomes 1, and capping at the total keeps a huge size
    // from overflowing the sum. With 5 files, size 2 and 4 accounted for, the end is 5 and one
    // file is sent.
    uint64_t size = std::clamp<uint64_t>(state.max_files_per_batch, 1, snapshot.total);
    uint64_t end = std::min(accounted + size, snapshot.total);
    for (uint64_t position = accounted; position < end; ++position)
        snapshot.batch.push_back({ state.files[position], state.relative_paths[position], state.client_ids[position] });
    snapshot.decision = Decision::Send;
    return snapshot;
}

// Covers a task that ends without begin_round having cleared the flag; a later resume would
// otherwise wait for a task that is gone. The status is left as it is.
void UploadSessionRegistry::task_ended(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_sessions.find(id); found != m_sessions.end())
        found->second.task_alive = false;
}

// The counts replace the old ones rather than adding to them, and their sum must be the number of
// leading files already handled, as begin_round continues from there. Writing Running over a pause
// does not lose it, because stop_pending stays set. A session cancelled meanwhile is ignored.
void UploadSessionRegistry::update_progress(
    std::string const& id, records::UploadSessionStatus status, uint64_t uploaded, uint64_t failed, uint64_t batch)
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return;
    auto& state = found->second;
    state.status = status;
    state.uploaded_count = uploaded;
    state.failed_count = failed;
    state.current_batch = batch;
}

// Takes effect from the next round; a batch already handed out keeps its size.
void UploadSessionRegistry::set_batch_size(std::string const& id, uint64_t size)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_sessions.find(id); found != m_sessions.end())
        found->second.max_files_per_batch = size == 0 ? 1 : size;
}

// Extends the list of failures only; failed_count is set separately by update_progress.
void UploadSessionRegistry::append_failures(std::string const& id, std::vector<records::RejectedFile> const& failures)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_sessions.find(id); found != m_sessions.end())
        found->second.failed_files.insert(found->second.failed_files.end(), failures.begin(), failures.end());
}

ErrorOr<void> UploadSessionRegistry::pause(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return make_error("Session not found");
    auto& state = found->second;
    // Only a living task has anyone to take the signal.
    if (state.task_alive)
        state.stop_pending = true;
    state.status = records::UploadSessionStatus::Paused;
    return {};
}

// Sets the session running and tells the caller whether to start a task. A pause and resume within
// one round find the task alive and let it go on; once begin_round has taken the pause, the task
// is gone and a new one is due.
ErrorOr<UploadSessionRegistry::Resume> UploadSessionRegistry::resume(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return make_error("Session not found");
    auto& state = found->second;
    state.status = records::UploadSessionStatus::Running;
    // A signal the task has not yet taken was meant for the pause that this resume
    // undoes; taking it later would stop the session again.
    state.stop_pending = false;
    if (state.task_alive)
        return Resume::TaskContinues;
    // Claimed under the lock, so of two quick resumes just the first gets SpawnTask. The caller
    // that gets it has to start the task.
    state.task_alive = true;
    return Resume::SpawnTask;
}

// Removing the entry is what stops the task, which finds no session at its next round. The paths
// go to the caller so that deletion happens outside the lock.
std::vector<std::string> UploadSessionRegistry::cancel(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return {};
    auto state = std::move(found->second);
    m_sessions.erase(found);
    if (!state.cleanup_after_upload)
        return {};
    // A member of a local is not moved implicitly on return, so without the move the list would be
    // copied.
    return std::move(state.files);
}

// Gives nothing while the session is unfinished, since its files may still have to be read, and
// nothing when cleanup was not asked for.
std::vector<std::string> UploadSessionRegistry::files_to_clean_up(std::string const& id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(id);
    if (found == m_sessions.end())
        return {};
    auto const& state = found->second;
    if (!state.cleanup_after_upload || state.status < records::UploadSessionStatus::Completed)
        return {};
    return state.files;
}

// Gathers the paths and empties the map under the lock, then deletes afterwards, so slow disk work
// does not hold up other callers.
void UploadSessionRegistry::clear()
{
    std::vector<std::string> checked;
    std::vector<std::string> made_here;
    {
        std::lock_guard lock(m_mutex);
        // Tokens already handed out see the stop. The fresh source is for sessions added later,
        // which would otherwise start out stopped.
        m_exit.request_stop();
        m_exit = std::stop_source();
        for (auto const& [id, state] : m_sessions) {
            if (!state.cleanup_after_upload)
                continue;
            auto& into = state.files_made_here ? made_here : checked;
            into.insert(into.end(), state.files.begin(), state.files.end());
        }
        m_sessions.clear();
    }
    // Tasks still running find their session gone at their next round and end.
    delete_uploaded_files(checked);
    for (auto const& file : made_here) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
}

// The token belongs to the source of the moment: one taken before clear() is stopped by it, one
// taken after is not.
std::stop_token UploadSessionRegistry::exit_token() const
{
    std::lock_guard lock(m_mutex);
    return m_exit.get_token();
}

// Accepts decimal digits with one optional leading plus: "+8" gives 8. No value, "", "+", "-1",
// "2x", "0" and a number too large for 64 bits all give 2.
uint64_t parse_batch_size(std::optional<std::string_view> value)
{
    constexpr uint64_t FALLBACK = 2;
    if (!value)
        return FALLBACK;
    std::string_view text = *value;
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return FALLBACK;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return FALLBACK;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, because unsigned overflow would wrap unnoticed. After
        // 1844674407370955161 a digit 5 still fits, reaching the largest value, and a digit 6 is
        // refused.
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return FALLBACK;
        result = result * 10 + digit;
    }
    return result == 0 ? FALLBACK : result;
}

uint64_t upload_batch_size_from_env()
{
    // Under the environment's lock: the proxy commands may change variables meanwhile.
    auto value = process::environment_variable("UPLOAD_MAX_FILES_PER_BATCH");
    if (!value)
        return parse_batch_size(std::nullopt);
    return parse_batch_size(std::string_view(*value));
}

std::string created_at_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

// One folder serves the whole process and is remembered after the first call. If it has been
// deleted since, a new one is made under another name, and paths in the old one no longer count as
// inside.
ErrorOr<std::filesystem::path> program_temp_folder()
{
    static std::mutex mutex;
    static std::optional<std::filesystem::path> made;
    std::lock_guard lock(mutex);
    if (made && std::filesystem::is_directory(*made))
        return *made;
    std::error_code error;
    std::filesystem::create_directories(paths::temp_dir(), error);
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // string and holds the real path afterwards.
    std::string pattern = (paths::temp_dir() / "zephrin-XXXXXX").string();
    // mkdtemp makes the folder 0700 under a name no one else can have taken.
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(Error::from_errno("Failed to create temp folder", errno));
    // Resolved once here because inside_program_temp_folder compares it with resolved parents; a
    // temporary directory reached through a link would otherwise never match.
    std::filesystem::path folder = std::filesystem::canonical(pattern, error);
    if (error)
        return std::unexpected(Error::from_errno("Failed to create temp folder", error.value()));
    made = folder;
    return folder;
}

// With the folder "/tmp/zephrin-ab", "/tmp/zephrin-ab/x" has the folder itself as parent, gives
// "." and passes; "/tmp/zephrin-ab/../other/x" gives "../other" and is refused. The folder's own
// path gives ".." and is refused too. The parent must exist, the file need not.
bool inside_program_temp_folder(std::filesystem::path const& path)
{
    auto folder = program_temp_folder();
    if (!folder || path.empty() || path.string().find('\0') != std::string::npos)
        return false;
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error).lexically_normal();
    // A path ending in a slash has no file name and is refused.
    if (error || !absolute.has_filename())
        return false;
    // The folder's links are resolved; the file's own name is removed, never followed.
    auto parent = std::filesystem::canonical(absolute.parent_path(), error);
    if (error)
        return false;
    auto relative = parent.lexically_relative(*folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Paths outside the temporary folder are skipped silently, which protects a user's own files when
// they were uploaded with cleanup on. A failed removal is ignored so that the remaining paths
// still get their turn.
void delete_uploaded_files(std::vector<std::string> const& paths)
{
    for (auto const& path : paths) {
        if (!inside_program_temp_folder(path))
            continue;
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
}

void clear_upload_sessions() { UploadSessionRegistry::process().clear(); }

} // namespace zephrin::upload
