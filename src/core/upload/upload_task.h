#pragma once

#include "core/upload/batch_request.h"
#include "core/upload/upload_sessions.h"

#include <functional>
#include <string>

namespace zephrin::upload {

// How a task's run ended.
enum class TaskEnd {
    Finished, // every file accounted for: the session is Completed or Failed
    Stopped, // a pause stopped it; the session keeps its files and counters
    Ended, // the session had ended before
    NotFound, // the session was cancelled or cleared
};

// Runs the batch loop of one session on its own sequence of the runtime until the
// session ends, stops or disappears, then calls `done` there. The registry decides at
// the start of each round, under its lock, whether the task waits, stops, finishes or
// sends, so a session never has two tasks working on it.
void perform_upload(UploadEnvironment const&, std::string session_id, std::function<void(TaskEnd)> done,
    UploadSessionRegistry& = UploadSessionRegistry::process());

// Which command started a task; it decides the task's console lines.
enum class TaskStart {
    NewSession, // batch_upload_files
    Resumed, // resume_upload
};

// The background task of a session: runs perform_upload and writes its console line.
void spawn_upload_task(UploadEnvironment const&, std::string session_id, TaskStart,
    UploadSessionRegistry& = UploadSessionRegistry::process());

// The shortest decimal form that reads back as the same number: "40", "33.33333333333333".
std::string shortest_number(double);

} // namespace zephrin::upload
