/*
 * Uploads one batch of files as a form POST and gives its result to a callback. upload_batch()
 * makes a shared BatchRun, which builds the form on the blocking pool, sends it, and sorts what
 * came back into a result, a failure or a timed retry that starts over with a new form. The run
 * has no owner but the callbacks that capture it, so each step must hold a shared pointer to it
 * until the next is under way. Everything after the form is built runs on the caller's reply
 * sequence, and each path ends in finish(). Status events for single files go out along the way.
 */
#include "core/upload/batch_request.h"

#include "base/async/clock.h"
#include "base/async/thread_checker.h"
#include "base/files/file_read.h"
#include "base/http/http_async.h"
#include "base/http/http_status.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

namespace zephrin::upload {

namespace {

    using SteadyClock = std::chrono::steady_clock;

    // Counts the first attempt too, so there are at most two retries.
    constexpr int MAX_ATTEMPTS = 3;
    // A reply body is a short JSON record; a server that sends more is not believed.
    constexpr size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

    // What one attempt came to.
    struct Attempt {
        enum class Kind {
            FormFailed, // a file could not be read: never retried
            Transport, // no reply arrived
            Reply, // a status and (perhaps) a body
        };
        // This default lets build() fail by filling in form_error alone; the completion in send()
        // sets the other two kinds.
        Kind kind = Kind::FormFailed;
        Error form_error;
        Error transport;
        int status = 0;
        // No value means the body could not be read, which answer() treats as a failure; an empty
        // string is a body that was read and had nothing in it.
        std::optional<std::string> body;
        // Why a reply's body could not be read, when it could not.
        Error body_error;
        std::chrono::nanoseconds since_send {};
    };

    // Makes a JSON array of one member of each file, in the order of the batch. The ids, the
    // relative paths and the "files" parts all come from walking the same vector, so the same
    // position in each describes the same file. Skipping or sorting entries in one of them would
    // break that match.
    OrderedJson compact_list(std::vector<BatchFile> const& files, std::string BatchFile::*member)
    {
        OrderedJson list = OrderedJson::array();
        for (auto const& file : files)
            list.push_back(file.*member);
        return list;
    }

    // One batch's attempts, kept alive by whichever step runs or waits next.
    struct BatchRun : std::enable_shared_from_this<BatchRun> {
        UploadEnvironment environment;
        std::string session_id;
        std::vector<BatchFile> files;
        std::string url;
        std::string collection;
        std::map<std::string, std::string> headers;
        uint64_t batch_number = 0;
        std::stop_token stop;
        // The sequence on which send(), its completion, the retry timer and the final callback
        // run. The run's changing state needs no lock because of it.
        Sequence reply_on;
        std::function<void(BatchResult)> done;
        // The number of attempts begun: 1 while the first is under way.
        int attempt = 0;
        // The timer of a pending retry. It is kept here so that it lives until it fires.
        std::unique_ptr<Timer> wait;

        explicit BatchRun(Sequence on)
            : reply_on(std::move(on))
        {
        }

        // Used from the blocking pool while a form is built and from the reply sequence otherwise,
        // so the environment's print and emit callbacks must stand both. Either may be left empty.
        void print(std::string const& line) const
        {
            if (environment.print)
                environment.print(line);
        }
        void emit_status(BatchFile const& file, uint64_t bytes, std::string_view status,
            std::optional<std::string> message = std::nullopt) const
        {
            if (environment.emit)
                environment.emit(
                    "upload-file-status", file_status(session_id, file, bytes, status, std::move(message)));
        }

        // Ends the run and must be reached once, since it moves the callback out. Moving it to a
        // local first frees the run of whatever the callback captured, and resetting the timer
        // lets go of the run that the timer's own callback holds.
        void finish(BatchResult result)
        {
            // Besides a 413, a failure whose own words say so asks for a smaller batch.
            if (!result && ascii::to_lower(result.error().message).find("too many files") != std::string::npos)
                result.error().detail = BATCH_TOO_MANY_FILES;
            auto callback = std::move(done);
            wait.reset();
            callback(std::move(result));
        }

        // Builds the form of an attempt, on the blocking pool (it looks at the files):
        // the request, or the attempt's failure in `result`.
        std::optional<http::Request> build(Attempt& result) const
        {
            auto started = SteadyClock::now();
            http::Request request;
            request.method = http::Method::Post;
            request.url = url;
            for (auto const& [name, value] : headers)
                request.headers.push_back({ name, value });
            request.form.push_back(http::FormPart::field("collection", collection));
            request.form.push_back(
                http::FormPart::field("client_ids", compact_list(files, &BatchFile::client_id).dump()));
            request.form.push_back(
                http::FormPart::field("relative_paths", compact_list(files, &BatchFile::relative_path).dump()));
            size_t file_parts = 0;
            for (auto const& file : files) {
                struct stat info { };
                if (::stat(file.path.c_str(), &info) != 0) {
                    // Saved at once, because the formatting and printing below may change errno.
                    int saved = errno;
                    result.form_error
                        = Error { fmt::format("Failed to read metadata for {}: {}", file.path, os_error_text(saved)),
                              ErrorKind::Body, saved };
                    print("❌ " + result.form_error.message);
                    emit_status(file, 0, "error", result.form_error.message);
                    // One unreadable file fails the whole batch, and no request is sent. The error
                    // event names this file only.
                    return std::nullopt;
                }
                uint64_t length = static_cast<uint64_t>(info.st_size);
                // Each attempt builds its form anew, so a retry sends "started" again for the
                // files, with the size they have by then.
                emit_status(file, length, "started");
                // Without waiting: a FIFO or a device in the selection fails its batch at
                // once instead of holding a pool thread until someone writes to it.
                if (auto probe = open_regular_file(file.path); !probe) {
                    result.form_error = Error { fmt::format("Failed to open file {}: {}", file.path,
                                                    os_error_text(probe.error().os_error)),
                        ErrorKind::Body, probe.error().os_error };
                    print("❌ " + result.form_error.message);
                    emit_status(file, length, "error", result.form_error.message);
                    return std::nullopt;
                }
                auto part
                    = http::FormPart::from_file("files", file.path, file.name, mime_type_for_file_name(file.name));
                part.headers.push_back({ "Content-Length", std::to_string(length) });
                request.form.push_back(std::move(part));
                ++file_parts;
            }
            // Only an empty batch gets here with a count of zero, since any unreadable file has
            // already returned above.
            if (file_parts == 0) {
                result.form_error = Error::from("No files could be read", ErrorKind::Body);
                return std::nullopt;
            }
            print(fmt::format("⏱️ Batch {} form built in {} ({} files)", batch_number,
                format_elapsed(SteadyClock::now() - started), file_parts));

            request.connect_timeout = std::chrono::seconds(120);
            request.timeout = std::chrono::seconds(1800);
            // A reply above this limit comes back to send()'s completion as a body-too-large
            // error.
            request.max_body = MAX_REPLY_BYTES;
            return request;
        }

        // Sends the request on the runtime and reads the reply; no thread waits on the
        // server. The exit's stop cancels it.
        void send(http::Request request)
        {
            ASSERT_ON_SEQUENCE(reply_on);
            // What the request's callbacks share. It is on the heap because they run after send()
            // has returned.
            struct Sending {
                Attempt result;
                SteadyClock::time_point sent = SteadyClock::now();
                // Tells a request that got no reply from one that broke off after its status line;
                // the response is an error in both cases.
                bool head = false;
                http::RequestHandle handle;
                std::optional<std::stop_callback<std::function<void()>>> on_stop;
            };
            auto sending = std::make_shared<Sending>();
            http::Handlers handlers;
            handlers.on_head = [sending](http::ResponseHead const& head) {
                // Kept from the head, so the status is known even when the body then fails.
                sending->head = true;
                sending->result.status = head.status;
            };
            auto self = shared_from_this();
            sending->handle = http::start(
                *environment.runtime, std::move(request), reply_on,
                [self, sending](ErrorOr<http::Response> response) {
                    ASSERT_ON_SEQUENCE(self->reply_on);
                    // Ends the stop registration before the result is used. The destructor of a
                    // stop_callback waits for a callback running on another thread, so no cancel
                    // is still at work after this line.
                    sending->on_stop.reset();
                    auto& result = sending->result;
                    result.since_send = SteadyClock::now() - sending->sent;
                    // Only a request without any reply counts as a transport failure and may be
                    // retried. A refused connection is one. A status 200 whose body breaks off is
                    // a Reply with a body_error, so a batch the server has begun to answer is not
                    // sent again.
                    if (!sending->head && !response) {
                        result.kind = Attempt::Kind::Transport;
                        result.transport = response.error();
                    } else {
                        result.kind = Attempt::Kind::Reply;
                        if (response) {
                            result.status = response->status;
                            // Invalid UTF-8 is replaced and not refused, so the body can go into
                            // messages and events whatever the server sent.
                            result.body = unicode::decode_utf8_lossy(response->body);
                        } else if (http::is_body_too_large(response.error())) {
                            result.body_error
                                = response.error().with_message("the reply is larger than the program accepts");
                        } else {
                            result.body_error = response.error();
                        }
                    }
                    self->handle(std::move(result));
                },
                std::move(handlers));
            // Registered after the start because it needs the handle. If the stop was requested
            // earlier, the constructor runs the callback at once and the request is cancelled
            // right here. The callback holds the handle and not `sending`, which would otherwise
            // own itself. The completion must not run before this line, as it resets the
            // registration; both belong to reply_on.
            sending->on_stop.emplace(stop, [handle = sending->handle] { handle.cancel(); });
        }

        // Begins the first attempt and each retry. The form is built from the files again every
        // time, so a file that has become unreadable since ends the batch even on a retry.
        void start_attempt()
        {
            ++attempt;
            auto self = shared_from_this();
            environment.runtime->run_blocking(
                [self] {
                    auto built = std::make_shared<std::pair<Attempt, std::optional<http::Request>>>();
                    built->second = self->build(built->first);
                    return built;
                },
                reply_on,
                [self](std::shared_ptr<std::pair<Attempt, std::optional<http::Request>>> built) {
                    // No request means build() has put its failure in the first half of the pair.
                    if (!built->second)
                        return self->handle(std::move(built->first));
                    self->send(std::move(*built->second));
                });
        }

        void handle(Attempt result)
        {
            switch (result.kind) {
            // build() has already printed this failure and sent the file's event, so only the
            // result is left to give.
            case Attempt::Kind::FormFailed:
                return finish(make_error(std::move(result.form_error)));
            case Attempt::Kind::Transport:
                return transport_failed(result);
            case Attempt::Kind::Reply:
                return answer(result);
            }
        }

        void transport_failed(Attempt const& result)
        {
            auto const& error = result.transport;
            auto elapsed = format_elapsed(result.since_send);
            // A retry needs all three: attempts left, an error of the passing kind, and no
            // cancellation. Without the last test, a cancelled upload could start again after the
            // exit's stop.
            if (attempt < MAX_ATTEMPTS && http::is_transient_transport_error(error)
                && error.kind != ErrorKind::Cancelled) {
                // The wait doubles: after attempt 1 it is 1 << 0 = 1 unit, after attempt 2 it is 1
                // << 1 = 2 units, and attempt 3 is the last. The printed figure is the number of
                // units, which equals seconds when retry_unit is one second.
                auto delay = environment.retry_unit * (1 << (attempt - 1));
                print(fmt::format("⚠️ Batch {} upload attempt {} failed after {} ({}), retrying in {}s...",
                    batch_number, attempt, elapsed, error.message, 1 << (attempt - 1)));
                auto self = shared_from_this();
                // The run holds the timer and the timer's callback holds the run, which keeps both
                // alive during the wait. The circle is broken when a later retry replaces the
                // timer or finish() resets it.
                wait = environment.clock->start_timer(
                    delay, [self] { self->start_attempt(); }, reply_on);
                return;
            }
            // Reached after the last attempt, or at once for an error that is not retried, so the
            // count in the text may be 1.
            print(fmt::format(
                "❌ Batch {} upload attempt {} failed after {}: {}", batch_number, attempt, elapsed, error.message));
            auto text = fmt::format("Request failed after {} attempts: {}", attempt, error.message);
            print("❌ " + text);
            for (auto const& file : files)
                emit_status(file, file.size, "error", text);
            finish(make_error(error.with_message(std::move(text))));
        }

        // Judges a reply that had a status. The order matters: a body that could not be read fails
        // first, then 413 is taken, and only then is the body parsed. No path here retries; each
        // ends in finish().
        void answer(Attempt const& result)
        {
            auto status = status_text(result.status);
            print(fmt::format("⏱️ Batch {} request finished in {} (status: {})", batch_number,
                format_elapsed(result.since_send), status));
            if (!result.body)
                return finish(make_error(result.body_error.with_context("Failed to read upload response: ")));
            auto const& body = *result.body;
            // Taken before parsing, so the body of a 413 need not be JSON. The files get no error
            // event; the batch's failure carries the mark instead.
            if (result.status == 413) {
                print(fmt::format("⚠️ Server rejected batch {} with 413: {}", batch_number, body));
                Error refusal = Error::from(
                    fmt::format("TOO_MANY_FILES: Server error {}: {}", status, body), ErrorKind::Protocol);
                // Set here because finish() looks for the words "too many files" with spaces,
                // which the prefix "TOO_MANY_FILES" does not match.
                refusal.detail = BATCH_TOO_MANY_FILES;
                return finish(make_error(std::move(refusal)));
            }
            auto reply = records::read_batch_upload_response(body);
            if (result.status >= 200 && result.status <= 299) {
                if (!reply)
                    return finish(make_error(reply.error().with_message(
                        fmt::format("Invalid successful upload response ({}): {}", reply.error().message, body))));
                // Checks the reply against the files that were sent, and a reply that does not
                // pass fails the batch despite its 2xx status.
                auto outcome = check_batch_upload_response(*reply, files);
                if (!outcome)
                    return finish(make_error(std::move(outcome.error())));
                emit_statuses(*outcome);
                // A batch with some files rejected is still a success to the caller, who has to
                // read failed_count and failed_files to learn of them.
                if (outcome->failed_count == 0)
                    print(fmt::format("✅ Upload batch {} successful: {} files", batch_number, outcome->uploaded_count));
                else
                    print(fmt::format("⚠️ Upload batch {} completed with {} uploaded and {} rejected", batch_number,
                        outcome->uploaded_count, outcome->failed_count));
                return finish(std::move(*outcome));
            }
            if (reply) {
                auto outcome = check_batch_upload_response(*reply, files);
                // Outside 2xx, the reply counts as an outcome only if it rejects the whole batch:
                // for 3 files, 0 uploaded and 3 failed. The files then get their own reasons.
                // Anything else falls through to the plain server error below.
                if (outcome && outcome->uploaded_count == 0 && outcome->failed_count == files.size()) {
                    emit_statuses(*outcome);
                    return finish(std::move(*outcome));
                }
            }
            // The body is part of the text that finish() searches, so a status 400 whose body says
            // "Too many files" also gets the mark that asks for a smaller batch.
            auto text = fmt::format("Server error {}: {}", status, body);
            print("❌ " + text);
            for (auto const& file : files)
                emit_status(file, file.size, "error", text);
            finish(make_error(std::move(text), ErrorKind::Protocol));
        }

        // Sends one final event for each file of the batch. Accepted files are found by client id,
        // while the reason of a rejected one is found by path, the first match counting.
        void emit_statuses(BatchUploadOutcome const& outcome) const
        {
            for (auto const& file : files) {
                bool accepted
                    = std::find(outcome.uploaded_client_ids.begin(), outcome.uploaded_client_ids.end(), file.client_id)
                    != outcome.uploaded_client_ids.end();
                if (accepted) {
                    emit_status(file, file.size, "completed");
                    continue;
                }
                // Stays in place when no entry of failed_files has this file's path.
                std::string reason = "The server did not accept this file";
                for (auto const& failed : outcome.failed_files) {
                    if (failed.path == file.path) {
                        reason = failed.reason;
                        break;
                    }
                }
                emit_status(file, file.size, "error", std::move(reason));
            }
        }
    };

} // namespace

// Makes the payload of one status event. The message key is there even without a message, as null,
// so the payload has the same keys for every status.
OrderedJson file_status(std::string const& session_id, BatchFile const& file, uint64_t total_bytes,
    std::string_view status, std::optional<std::string> message)
{
    OrderedJson payload;
    payload["session_id"] = session_id;
    payload["file_name"] = file.name;
    payload["client_id"] = file.client_id;
    payload["total_bytes"] = total_bytes;
    payload["status"] = std::string(status);
    payload["message"] = message ? OrderedJson(*message) : OrderedJson();
    return payload;
}

std::string mime_type_for_file_name(std::string_view name)
{
    // Takes what follows the last dot, in lower case: "Report.PDF" gives "pdf", and "a.tar.gz"
    // gives "gz", which is not in the table and so becomes application/octet-stream. A name
    // without a dot is looked up whole, so a file called "pdf" counts as a PDF.
    auto dot = name.rfind('.');
    auto extension = ascii::to_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
        { "md", "text/markdown" },
        { "pdf", "application/pdf" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "png", "image/png" },
        { "gif", "image/gif" },
        { "bmp", "image/bmp" },
        { "tif", "image/tiff" },
        { "tiff", "image/tiff" },
        { "doc", "application/msword" },
        { "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "ppt", "application/vnd.ms-powerpoint" },
        { "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
        { "xls", "application/vnd.ms-excel" },
        { "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
        { "csv", "text/csv" },
        { "txt", "text/plain" },
        { "rtf", "application/rtf" },
        { "odt", "application/vnd.oasis.opendocument.text" },
        { "htm", "text/html" },
        { "html", "text/html" },
        { "xml", "application/xml" },
    };
    for (auto const& [known, type] : TYPES) {
        if (known == extension)
            return std::string(type);
    }
    return "application/octet-stream";
}

std::string status_text(int status) { return http::status_text(status); }

// Picks the largest unit, up to seconds, in which the time is at least 1, and prints the fraction
// without rounding to fixed places: 1,500,000,000 ns gives "1.5s", 2,500,000 ns gives "2.5ms" and
// 999 ns gives "999ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed)
{
    auto count = static_cast<double>(elapsed.count());
    auto shortest = [](double value, std::string_view unit) { return fmt::format("{}{}", value, unit); };
    if (elapsed >= std::chrono::seconds(1))
        return shortest(count / 1e9, "s");
    if (elapsed >= std::chrono::milliseconds(1))
        return shortest(count / 1e6, "ms");
    if (elapsed >= std::chrono::microseconds(1))
        return shortest(count / 1e3, "µs");
    return fmt::format("{}ns", elapsed.count());
}

// Returns once the first form is queued; the result comes later through `done` on `reply_on`. The
// run takes its own copy of the environment and of the other arguments, so the caller's may go
// away.
void upload_batch(UploadEnvironment const& environment, std::string session_id, std::vector<BatchFile> files,
    std::string server_url, std::string collection, std::map<std::string, std::string> headers, uint64_t batch_number,
    std::stop_token stop, Sequence reply_on, std::function<void(BatchResult)> done)
{
    auto run = std::make_shared<BatchRun>(std::move(reply_on));
    run->environment = environment;
    run->session_id = std::move(session_id);
    run->files = std::move(files);
    // The path is simply appended, so server_url is expected without a slash at its end.
    run->url = server_url + "/api/upload/batch";
    run->collection = std::move(collection);
    run->headers = std::move(headers);
    run->batch_number = batch_number;
    run->stop = std::move(stop);
    run->done = std::move(done);
    run->print(fmt::format("📤 Uploading batch {} to: {}", batch_number, run->url));
    run->start_attempt();
}

} // namespace zephrin::upload
