/*
 * Drives the upload of one session as a chain of rounds on the task's own sequence. Each round
 * asks the registry what to do and then waits, sends one batch, finishes or ends. A batch's answer
 * comes back to the sequence, writes the new counters to the registry and only then starts the
 * timer for the next round, so the registry stays the one place where progress is kept. The ways
 * out meet in a common end, which deletes files where that is due before it reports to the caller.
 * The spawning function wraps this loop and turns its end into a console line.
 */
#include "core/upload/upload_task.h"

#include "base/async/clock.h"
#include "base/text/unicode.h"

#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>

namespace zephrin::upload {

namespace {

    using namespace std::chrono_literals;
    using Decision = RoundSnapshot::Decision;

    // The percentage is passed in, not worked out from `uploaded`, because callers count
    // differently: after a delivered batch the failed files count too, so 3 uploaded and 1 failed
    // of 8 give `uploaded` 3 beside 50 percent.
    OrderedJson progress(uint64_t uploaded, uint64_t total, std::string current_file, uint64_t batch, double percentage)
    {
        OrderedJson payload;
        payload["uploaded"] = uploaded;
        payload["total"] = total;
        payload["current_file"] = std::move(current_file);
        payload["batch_number"] = batch;
        payload["percentage"] = percentage;
        return payload;
    }

    double percent(uint64_t part, uint64_t total)
    {
        // Without the check an empty session would divide zero by zero and put a NaN into the
        // payload.
        return total == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(total) * 100.0;
    }

    BatchFile batch_file(RoundSnapshot::File const& file)
    {
        BatchFile made;
        made.path = file.path;
        made.client_id = file.client_id;
        made.relative_path = file.relative_path;
        // The name is what follows the last slash: "a/b.txt" gives "b.txt", and a path without a
        // slash is the name itself. An empty relative path, or one that ends in a slash, leaves
        // nothing, and the name then comes from the file's path on disk.
        auto slash = file.relative_path.rfind('/');
        made.name = slash == std::string::npos ? file.relative_path : file.relative_path.substr(slash + 1);
        if (made.name.empty())
            made.name = unicode::decode_utf8_lossy(std::filesystem::path(file.path).filename().string());
        struct stat info { };
        // A file that can't be examined gets size 0 and stays in the batch, so it is still counted
        // there.
        made.size = ::stat(file.path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
        return made;
    }

    // One session's loop. Its steps run on `sequence`; it is kept alive by the step
    // that runs or waits next.
    struct Task : std::enable_shared_from_this<Task> {
        // A copy, because the task outlives the call that was given the environment.
        UploadEnvironment environment;
        // Not owned: the registry must outlive the task.
        UploadSessionRegistry* registry = nullptr;
        std::string id;
        Sequence sequence;
        std::function<void(TaskEnd)> done;
        // The timer of the next round. Starting another replaces it, so at most one is held.
        std::unique_ptr<Timer> wait;

        explicit Task(Sequence on)
            : sequence(std::move(on))
        {
        }

        void print(std::string const& line) const
        {
            if (environment.print)
                environment.print(line);
        }
        void emit(std::string event, OrderedJson payload) const
        {
            if (environment.emit)
                environment.emit(std::move(event), std::move(payload));
        }

        void after(std::chrono::milliseconds delay)
        {
            // The callback's share keeps the task alive while nothing but the timer refers to it.
            auto self = shared_from_this();
            wait = environment.clock->start_timer(
                delay, [self] { self->round(); }, sequence);
        }

        void round()
        {
            // The snapshot is a copy taken under the registry's lock, so the rest of the round
            // works without the lock. Each decision leads either to the end or to exactly one
            // later step, which keeps the rounds from overlapping.
            auto snapshot = registry->begin_round(id);
            switch (snapshot.decision) {
            case Decision::NotFound:
                return end(TaskEnd::NotFound, false);
            case Decision::Wait:
                return after(500ms);
            case Decision::Ended:
                return end(TaskEnd::Ended, true);
            case Decision::Stopped:
                // No clean-up here: a paused session still needs its files when it is resumed.
                return end(TaskEnd::Stopped, false);
            case Decision::Finish:
                return finish(snapshot);
            case Decision::Send:
                return send(std::move(snapshot));
            }
        }

        void send(RoundSnapshot snapshot)
        {
            std::vector<BatchFile> files;
            for (auto const& file : snapshot.batch)
                files.push_back(batch_file(file));
            // Batches are numbered from 1 for the user, while the session counts those done: with
            // `current_batch` 0 this is batch 1.
            uint64_t number = snapshot.current_batch + 1;
            auto self = shared_from_this();
            auto shared = std::make_shared<RoundSnapshot>(std::move(snapshot));
            // Copied before `files` is moved into the request, since a failed batch needs the
            // names, paths and sizes again to report each file.
            auto sent = std::make_shared<std::vector<BatchFile>>(files);
            upload_batch(environment, id, std::move(files), shared->server_url, shared->collection, shared->headers,
                number, registry->exit_token(), sequence, [self, shared, sent, number](BatchResult result) {
                    // A result means the batch as a whole went through; single files in it may
                    // still have been refused and are counted in the outcome. An error concerns
                    // every file of the batch.
                    if (result)
                        self->delivered(*shared, number, *result);
                    else
                        self->failed(*shared, *sent, number, result.error());
                });
        }

        void delivered(RoundSnapshot const& snapshot, uint64_t number, BatchUploadOutcome const& outcome)
        {
            // The outcome counts this batch alone, so it is added to the totals from the start of
            // the round: 2 uploaded and 0 failed, then 1 and 1, give 3 and 1.
            uint64_t uploaded = snapshot.uploaded + outcome.uploaded_count;
            uint64_t failed = snapshot.failed + outcome.failed_count;
            if (!outcome.failed_files.empty())
                registry->append_failures(id, outcome.failed_files);
            double percentage = percent(uploaded + failed, snapshot.total);
            print(fmt::format("🚀 Emitting progress: batch {}, {}/{} files ({}%)", number, uploaded, snapshot.total,
                shortest_number(percentage)));
            emit("upload-progress",
                progress(uploaded, snapshot.total, fmt::format("Completed batch {}", number), number, percentage));
            print("✅ Progress event emitted successfully");
            // Written before the timer starts, so that the next round sees these counters and the
            // advanced batch number.
            registry->update_progress(
                id, records::UploadSessionStatus::Running, uploaded, failed, snapshot.current_batch + 1);
            after(10ms);
        }

        void failed(
            RoundSnapshot const& snapshot, std::vector<BatchFile> const& files, uint64_t number, Error const& error)
        {
            print(fmt::format("Batch {} failed: {}", number, error.message));
            uint64_t count = files.size();
            // Halving starts from the files really sent, so 5 become 2 and then 1. A single file
            // can't be split, and its refusal is handled below as an ordinary failure. With
            // `count` above 1 the half is never 0.
            if (error.detail == BATCH_TOO_MANY_FILES && count > 1) {
                uint64_t smaller = count / 2;
                print(fmt::format(
                    "⚙️ Reducing batch size for session {} from {} to {} after 413 response", id, count, smaller));
                registry->set_batch_size(id, smaller);
                emit("upload-progress",
                    progress(snapshot.uploaded, snapshot.total,
                        fmt::format("Server rejected batch {}. Retrying with up to {} files", number, smaller), number,
                        percent(snapshot.uploaded, snapshot.total)));
                // The counters and the batch number stay as they were, so the same files are still
                // due and the retry carries the same number.
                return after(200ms);
            }
            OrderedJson payload;
            payload["batch"] = number;
            payload["error"] = error.message;
            payload["files_affected"] = count;
            emit("upload-error", std::move(payload));
            std::vector<records::RejectedFile> rejected;
            // One error stands for the whole batch: each file is reported and recorded with the
            // same message.
            for (auto const& file : files) {
                emit("upload-file-status", file_status(id, file, file.size, "error", error.message));
                rejected.push_back({ file.name, file.path, error.message });
            }
            registry->append_failures(id, rejected);
            emit("upload-progress",
                progress(snapshot.uploaded, snapshot.total, fmt::format("Batch {} failed: {}", number, error.message),
                    number, percent(snapshot.uploaded, snapshot.total)));
            // The whole batch is added to the failed count and the batch number moves on, so these
            // files count as dealt with and the session can reach its end.
            registry->update_progress(id, records::UploadSessionStatus::Running, snapshot.uploaded,
                snapshot.failed + count, snapshot.current_batch + 1);
            after(40ms);
        }

        void finish(RoundSnapshot const& snapshot)
        {
            // The final status is in the registry before the event goes out, so a listener that
            // asks for the session on hearing it finds it ended.
            registry->update_progress(
                id, snapshot.final_status, snapshot.uploaded, snapshot.failed, snapshot.current_batch);
            // Always 100 percent, since failed files are accounted for too: 3 uploaded and 1
            // failed show 3 of 4 beside 100.
            emit("upload-completed",
                progress(snapshot.uploaded, snapshot.total, "Upload completed", snapshot.current_batch, 100.0));
            if (environment.notify) {
                if (snapshot.failed == 0)
                    environment.notify("Upload Completed Successfully",
                        fmt::format("All {} files uploaded successfully", snapshot.uploaded));
                else
                    environment.notify("Upload Completed with Errors",
                        fmt::format("{} files uploaded, {} failed", snapshot.uploaded, snapshot.failed));
            }
            print(fmt::format(
                "✅ Upload session {} completed: {} uploaded, {} failed", id, snapshot.uploaded, snapshot.failed));
            end(TaskEnd::Finished, true);
        }

        void end(TaskEnd how, bool clean_up)
        {
            // The list is empty when clean-up doesn't apply, and the task then completes at once.
            auto files = clean_up ? registry->files_to_clean_up(id) : std::vector<std::string> {};
            if (files.empty())
                return complete(how);
            auto self = shared_from_this();
            // Deleting may block, so it runs on the blocking pool. The task comes back to its
            // sequence to complete, and `done` is therefore called only after the deletion.
            environment.runtime->run_blocking([files = std::move(files)] { delete_uploaded_files(files); }, sequence,
                [self, how] { self->complete(how); });
        }

        void complete(TaskEnd how)
        {
            wait.reset();
            // Moved to a local, so that what the callback captured is released when this returns
            // and not held until the task goes.
            auto callback = std::move(done);
            if (callback)
                callback(how);
        }
    };

} // namespace

std::string shortest_number(double value) { return fmt::format("{}", value); }

void perform_upload(UploadEnvironment const& environment, std::string session_id, std::function<void(TaskEnd)> done,
    UploadSessionRegistry& registry)
{
    auto task = std::make_shared<Task>(environment.runtime->make_sequence());
    task->environment = environment;
    task->registry = &registry;
    task->id = std::move(session_id);
    task->done = std::move(done);
    task->print(fmt::format("🎯 perform_upload started for session: {}", task->id));
    // Posted, not called, so that the first round runs on the sequence like all later ones. The
    // lambda's share keeps the task alive once this function returns.
    task->sequence.post([task] { task->round(); });
}

void spawn_upload_task(
    UploadEnvironment const& environment, std::string session_id, TaskStart start, UploadSessionRegistry& registry)
{
    bool fresh = start == TaskStart::NewSession;
    // Copied for the callback below, which runs after the caller's environment may be gone.
    auto print = environment.print;
    if (fresh && print)
        print(fmt::format("📦 Background task spawned for session: {}", session_id));
    perform_upload(
        environment, session_id,
        [print, fresh, session_id, &registry](TaskEnd how) {
            if (!print)
                return;
            if (how == TaskEnd::NotFound) {
                print(fresh ? fmt::format("❌ Upload failed for session {}: Session not found", session_id)
                            : "Resumed upload failed: Session not found");
                return;
            }
            // A pause ends the task without finishing the upload: that is no success.
            if (how == TaskEnd::Stopped) {
                print(fmt::format("⏸️ Upload paused for session: {}", session_id));
                return;
            }
            if (!fresh) {
                print("Upload resumed and completed successfully");
                return;
            }
            // The end alone doesn't tell how many files failed, so the counters are read back from
            // the registry. They choose the line: 4 and 0 is a success, 3 and 1 completed with
            // errors, 0 and 4 a failure.
            auto state = registry.find(session_id);
            uint64_t uploaded = state ? state->uploaded_count : 0;
            uint64_t failed = state ? state->failed_count : 0;
            if (failed == 0)
                print(fmt::format(
                    "✅ Upload completed successfully for session: {} ({} files uploaded)", session_id, uploaded));
            else if (uploaded > 0)
                print(fmt::format("⚠️ Upload completed with errors for session {}: {} uploaded, {} failed",
                    session_id, uploaded, failed));
            else
                print(fmt::format("❌ Upload failed for session {}: all {} files failed", session_id, failed));
        },
        registry);
}

} // namespace zephrin::upload
