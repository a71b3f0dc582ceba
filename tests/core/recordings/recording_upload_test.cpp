#include "core/recordings/recording_upload.h"

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace zephrin;
using namespace zephrin::recordings;

namespace {

// An appliance that takes connections into its backlog and never reads or answers:
// the kernel completes every handshake and buffers what is sent.
struct SilentAppliance {
    // The listener is non-blocking so that `connections()` can drain the backlog and return at
    // once when it is empty.
    UniqueFd listener { ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) };
    uint16_t port = 0;

    // Port 0, left by the zeroed address, asks the kernel for a free port; `getsockname` then
    // reads back which one it gave. Tests running side by side thus do not compete for a fixed
    // port.
    SilentAppliance()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        VERIFY(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        VERIFY(::listen(listener.get(), 64) == 0);
        socklen_t length = sizeof address;
        VERIFY(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    // How many connections were made so far. Each is taken from the backlog and kept
    // open, still unanswered.
    int connections()
    {
        // The loop ends at the first accept that fails, which on an empty backlog happens
        // immediately. The result is a running total over the object's life, so a test that reuses
        // the appliance compares it with an earlier count.
        while (UniqueFd accepted { ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) })
            m_accepted.push_back(std::move(accepted));
        return static_cast<int>(m_accepted.size());
    }

private:
    // Dropping an entry would close its connection, and the client would see a broken line where
    // the tests need silence.
    std::vector<UniqueFd> m_accepted;
};

// A loopback port that refuses every connection: bound, so nothing else takes it, and
// never listening.
struct RefusingPort {
    UniqueFd socket { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    uint16_t port = 0;

    // Binds as the silent appliance does but leaves out `listen`, so a connect gets ECONNREFUSED.
    // The port stays reserved as long as `socket` is open.
    RefusingPort()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        VERIFY(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        socklen_t length = sizeof address;
        VERIFY(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Bytes an appliance sends as they are, head and all.
struct RawAnswer {
    // Lets a test send a head that does not match its body, for example an announced length far
    // beyond what follows. The other constructor computes the length from the body.
    std::string bytes;
};

// An appliance that answers every request with the same status and body, one
// connection at a time.
class CannedAppliance {
public:
    // Builds a well-formed answer and delegates. `Connection: close` tells the client not to reuse
    // the line, since `serve` handles one request per connection and then closes it.
    CannedAppliance(int status, std::string body)
        : CannedAppliance(RawAnswer { "HTTP/1.1 " + std::to_string(status)
            + " Canned\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body })
    {
    }
    explicit CannedAppliance(RawAnswer answer)
        : m_answer(std::move(answer.bytes))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        VERIFY(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        VERIFY(::listen(m_listener.get(), 16) == 0);
        socklen_t length = sizeof address;
        VERIFY(::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0);
        m_port = ntohs(address.sin_port);
        // Started last, when the answer, the listener and the port are set. The thread reads the
        // first two without a lock, so they must not change afterwards.
        m_thread = std::thread([this] { serve(); });
    }
    ~CannedAppliance()
    {
        // Wakes the accept below.
        ::shutdown(m_listener.get(), SHUT_RDWR);
        // The thread uses the members, so it must end before they are destroyed. The join also
        // waits for a connection that is still being served.
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }
    // Counts the requests that got as far as being answered; a connection that ends before its
    // head is complete does not count.
    int answered() const { return m_answered; }

private:
    // Runs on the server thread until accept fails, which the destructor brings about. Connections
    // are handled strictly one after another, so a client that is slow to send holds up the next.
    void serve()
    {
        while (UniqueFd connection { ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC) }) {
            // The whole request is read first, so closing the line does not reset it
            // under the answer.
            std::string request;
            char buffer[4096];
            size_t end = std::string::npos;
            // Reads until the blank line that ends the head. The last read may already contain
            // part of the body, so `request` keeps everything received.
            while (end == std::string::npos) {
                ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
                end = request.find("\r\n\r\n");
            }
            // The client closed or failed before finishing its head, so there is nothing to
            // answer; the next connection is taken.
            if (end == std::string::npos)
                continue;
            size_t body_length = 0;
            // Header names are case-insensitive, so the search runs over a lower-cased copy of the
            // head alone; body bytes cannot be mistaken for a header.
            auto lower = request.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // The offset 15 is the length of "content-length:"; `stoul` skips the space after it
            // and stops at the line end. Without this header the body length stays 0.
            if (auto at = lower.find("content-length:"); at != std::string::npos)
                body_length = std::stoul(lower.substr(at + 15));
            // The 4 is the blank line "\r\n\r\n" after the head. With `end` at 200 and a body of
            // 1000 bytes, reading goes on until 1204 bytes are there, or until the client closes.
            while (request.size() < end + 4 + body_length) {
                ssize_t got = ::read(connection.get(), buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            // Raised before the write, so a client that has received its answer already finds the
            // count up to date.
            ++m_answered;
            // A short write leaves the client with a cut answer, which the test would show.
            if (::write(connection.get(), m_answer.data(), m_answer.size()) < 0)
                continue;
        }
    }

    std::string m_answer;
    UniqueFd m_listener { ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    uint16_t m_port = 0;
    // Atomic because the server thread raises it while the test thread reads it.
    std::atomic<int> m_answered { 0 };
    std::thread m_thread;
};

// What one upload reported, and its answer.
struct Watch {
    // Guards `lines`, `progress` and `retrying_seen`, since the callbacks may run on the runtime's
    // threads while the test thread looks on.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> progress;
    // Can be set only once: a second call of `done` would throw `std::future_error`. Its future
    // can also be taken only once, but may be taken after the answer has arrived.
    std::promise<ErrorOr<std::string>> answer;
    std::promise<void> retrying;
    // An upload can announce a retry more than once, while a promise takes a single value; this
    // flag lets only the first announcement through.
    bool retrying_seen = false;

    UploadReporter reporter()
    {
        UploadReporter reporter;
        reporter.progress = [this](OrderedJson message) {
            std::lock_guard lock(mutex);
            progress.push_back(message.dump());
        };
        reporter.print = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
            if (line.find("retrying") != std::string_view::npos && !std::exchange(retrying_seen, true))
                retrying.set_value();
        };
        return reporter;
    }
    UploadDone done()
    {
        return [this](ErrorOr<std::string> result) { answer.set_value(std::move(result)); };
    }
};

// One silent appliance and one registry serve a whole test, including its loops over cases.
// Members initialise in order of declaration, so `folder` must come before `recording`, which is a
// path inside it.
struct UploadFixture : ::testing::Test {
    test_support::TempDir folder { "recording-upload" };
    std::string recording = (folder.path / "take.ogg").string();
    SilentAppliance appliance;
    UploadRegistry registry;

    // Exactly 1000 bytes, the total the progress and stall messages are checked against. The
    // temporary stream is flushed and closed at the end of the statement, before the upload opens
    // the file.
    void SetUp() override { std::ofstream(recording) << std::string(1000, 'x'); }

    // The flag selects the transfer when true and the plain upload when false. Tests that need
    // another file or server overwrite those fields afterwards.
    UploadArguments arguments(bool recording_upload, std::optional<std::string> id = std::nullopt) const
    {
        return { recording, appliance.url(), { { "Authorization", "Bearer t" } }, "take.ogg", recording_upload,
            std::move(id) };
    }
};

// A limit of zero only polls, which the cancel test uses to show that an upload is still running.
template<typename T> bool ready_within(std::future<T>& future, std::chrono::milliseconds limit)
{
    return future.wait_for(limit) == std::future_status::ready;
}

} // namespace

// The plain upload's watch: once every byte sits with an appliance that never answers,
// the counter stops changing, so each attempt stalls, and the third ends the upload.
TEST_F(UploadFixture, an_appliance_that_never_answers_stalls_each_of_three_attempts)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    Watch watch;
    UploadTimings timings;
    timings.tick = std::chrono::milliseconds(20);
    // Both this and the retry pause are under a second, so the messages below show them in whole
    // seconds as 0s.
    timings.stall = std::chrono::milliseconds(300);
    timings.retry_unit = std::chrono::milliseconds(10);
    upload_recording(runtime, runtime.clock(), arguments(false), watch.reporter(), watch.done(), timings, registry);
    auto answer = watch.answer.get_future();
    ASSERT_TRUE(ready_within(answer, std::chrono::seconds(20)));
    auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Upload stalled: no bytes accepted for 0s (1000 of 1000 bytes sent)");
    // One connection per attempt: a retry opens a new one and does not wait further on the old.
    EXPECT_EQ(appliance.connections(), 3);
    std::lock_guard lock(watch.mutex);
    EXPECT_EQ(watch.lines,
        (std::vector<std::string> { "📤 Uploading session audio: take.ogg (1000 bytes)",
            "⚠️  Session audio upload attempt 1/3 stalled, retrying in 0s",
            "⚠️  Session audio upload attempt 2/3 stalled, retrying in 0s" }));
    ASSERT_FALSE(watch.progress.empty());
    EXPECT_EQ(watch.progress.front(), R"({"sentBytes":0,"totalBytes":1000,"awaitingResponse":false})");
    // Having sent 1000 of 1000 bytes, the upload reports that it awaits the response; the stall is
    // counted in this state.
    EXPECT_EQ(watch.progress.back(), R"({"sentBytes":1000,"totalBytes":1000,"awaitingResponse":true})");
}

// A cancel reaches the upload wherever it waits: in the pause before the next attempt
// (20 s here) as much as with a request in flight. The answer comes at once and the id
// is free again.
TEST_F(UploadFixture, a_cancel_ends_the_upload_at_once_in_a_pause_or_a_request)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    struct Case {
        char const* name;
        bool recording_upload;
        std::chrono::milliseconds stall;
    };
    // The short stall brings the first case into its retry pause. Two minutes is longer than the
    // other cases wait for anything, so no stall can end them before the cancel does.
    Case const cases[] = {
        { "in the pause after a stall", false, std::chrono::milliseconds(200) },
        { "with a plain request in flight", false, std::chrono::minutes(2) },
        { "with a transfer request in flight", true, std::chrono::minutes(2) },
    };
    for (auto const& [name, recording_upload, stall] : cases) {
        SCOPED_TRACE(name);
        Watch watch;
        UploadTimings timings;
        timings.tick = std::chrono::milliseconds(20);
        timings.stall = stall;
        timings.retry_unit = std::chrono::seconds(10);
        // The appliance still holds the connections of earlier cases, so the wait below looks for
        // a change from this count.
        int before = appliance.connections();
        upload_recording(runtime, runtime.clock(), arguments(recording_upload, "meeting-1"), watch.reporter(),
            watch.done(), timings, registry);
        // The cancel must hit the intended phase. The stall case waits for the retry message; the
        // others wait up to 10 seconds (1000 polls of 10 ms) for their connection to appear.
        if (stall < std::chrono::seconds(1)) {
            auto retrying = watch.retrying.get_future();
            ASSERT_TRUE(ready_within(retrying, std::chrono::seconds(10)));
        } else {
            for (int i = 0; i < 1000 && appliance.connections() == before; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto answer = watch.answer.get_future();
        // Shows the upload has not ended by itself, so the answer that follows is due to the
        // cancel.
        EXPECT_FALSE(ready_within(answer, std::chrono::milliseconds(0)));
        registry.cancel("meeting-1");
        ASSERT_TRUE(ready_within(answer, std::chrono::seconds(1)));
        auto result = answer.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, UPLOAD_CANCELLED_TEXT);
        // `begin` succeeds only if the cancelled upload gave up its id. The `end` after it
        // releases the id again, as the next case uses the same one.
        EXPECT_TRUE(registry.begin("meeting-1"));
        registry.end("meeting-1");
    }
}

// Uploads that wait on a silent appliance hold no thread: with the smallest pools, file
// work still runs at once, and a second upload under a running id is refused.
TEST_F(UploadFixture, uploads_waiting_on_a_silent_appliance_leave_the_pools_free)
{
    // With one blocking and one network thread, a single upload that held either while waiting
    // would stop the others or the file work below.
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 });
    constexpr int UPLOADS = 8;
    std::vector<std::unique_ptr<Watch>> watches;
    for (int i = 0; i < UPLOADS; ++i) {
        // Held by pointer because the callbacks keep the watch's address, which must not change as
        // the vector grows; its mutex could not be moved either.
        watches.push_back(std::make_unique<Watch>());
        // Even numbers run as transfers and odd ones as plain uploads, four of each, so both kinds
        // wait at the same time.
        upload_recording(runtime, runtime.clock(), arguments(i % 2 == 0, "upload-" + std::to_string(i)),
            watches.back()->reporter(), watches.back()->done(), {}, registry);
    }
    for (int i = 0; i < 1000 && appliance.connections() < UPLOADS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Only once all eight are connected does the check of the pools mean anything.
    ASSERT_EQ(appliance.connections(), UPLOADS);

    std::promise<void> file_work;
    // The job itself is empty; the completion callback fulfils the promise, so the wait covers the
    // full round through the pool and back.
    runtime.run_blocking([] {}, runtime.make_sequence(), [&file_work] { file_work.set_value(); });
    auto ran = file_work.get_future();
    EXPECT_TRUE(ready_within(ran, std::chrono::seconds(1)));

    Watch duplicate;
    // "upload-0" is still waiting, so this upload is answered at once with a refusal and is not
    // queued behind the first.
    upload_recording(
        runtime, runtime.clock(), arguments(false, "upload-0"), duplicate.reporter(), duplicate.done(), {}, registry);
    auto refused = duplicate.answer.get_future();
    ASSERT_TRUE(ready_within(refused, std::chrono::seconds(1)));
    EXPECT_EQ(refused.get().error().message, "Invio già in corso");

    for (int i = 0; i < UPLOADS; ++i)
        registry.cancel("upload-" + std::to_string(i));
    for (auto& watch : watches) {
        auto answer = watch->answer.get_future();
        ASSERT_TRUE(ready_within(answer, std::chrono::seconds(1)));
        EXPECT_EQ(answer.get().error().message, UPLOAD_CANCELLED_TEXT);
    }
}

// A failure keeps its kind and OS error through the upload's own texts and retries, so
// the caller can tell a refused connection from an unreadable file or a refusal of the
// appliance. The texts stay those the user reads.
TEST_F(UploadFixture, a_failure_keeps_its_kind_and_os_error_through_the_upload)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    RefusingPort refusing;
    CannedAppliance refusal(403, R"({"error":"Chiave del box non valida"})");
    // A folder in place of the recording gives EISDIR whatever user runs the tests, whereas a file
    // made unreadable by its permissions would still open for root.
    auto folder_path = (folder.path / "a-folder").string();
    std::filesystem::create_directory(folder_path);
    struct Case {
        char const* name;
        bool recording_upload;
        std::string const& file;
        std::string server;
        ErrorKind kind;
        int os_error;
        std::string message_start;
    };
    // The refusal by the appliance has OS error 0, since no system call failed; its text is the
    // `error` field of the JSON body. The folder cases never depend on the server, so the silent
    // appliance will do.
    Case const cases[] = {
        { "a transfer to a closed port", true, recording, refusing.url(), ErrorKind::Connect, ECONNREFUSED,
            "Connessione al box interrotta: " },
        { "a plain upload to a closed port", false, recording, refusing.url(), ErrorKind::Connect, ECONNREFUSED,
            "Upload request failed: " },
        { "a transfer the appliance refuses", true, recording, refusal.url(), ErrorKind::Protocol, 0,
            "Chiave del box non valida" },
        { "the checksum pass over a folder", true, folder_path, appliance.url(), ErrorKind::Io, EISDIR,
            "Is a directory (os error 21)" },
        { "a plain upload of a folder", false, folder_path, appliance.url(), ErrorKind::Io, EISDIR,
            "Failed to open audio file: " },
    };
    for (auto const& [name, recording_upload, file, server, kind, os_error, message_start] : cases) {
        SCOPED_TRACE(name);
        Watch watch;
        UploadTimings timings;
        timings.retry_unit = std::chrono::milliseconds(10);
        auto upload = arguments(recording_upload);
        upload.file_path = file;
        upload.server_url = server;
        upload_recording(
            runtime, runtime.clock(), std::move(upload), watch.reporter(), watch.done(), timings, registry);
        auto answer = watch.answer.get_future();
        ASSERT_TRUE(ready_within(answer, std::chrono::seconds(20)));
        auto result = answer.get();
        ASSERT_FALSE(result);
        // Only the start is compared, because some messages continue with details of the
        // underlying failure.
        EXPECT_TRUE(result.error().message.starts_with(message_start)) << result.error().message;
        EXPECT_EQ(result.error().kind, kind) << result.error().message;
        EXPECT_EQ(result.error().os_error, os_error) << result.error().message;
    }
}

// An answer whose status has arrived is an answer: a body refused for its size (from
// the length it announces, or as it passes the cap) is a confirmation that could not
// be read, not a connection that broke before any answer.
TEST_F(UploadFixture, an_answer_past_its_cap_after_its_status_is_an_unread_confirmation)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    // 70000 bytes is just above the cap of 65536 named in the expected messages.
    std::string const spaces(70000, ' ');
    // The announced length alone is past the cap, so it can be refused from the head; far fewer
    // bytes follow than it promises.
    std::string const announced = "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n" + spaces;
    // Chunk sizes are hexadecimal: 11170 is 65536 + 4096 + 256 + 112 = 70000. No length is
    // announced, so the excess shows only while the body arrives, and the cap is passed before the
    // missing final chunk would matter.
    std::string const chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + spaces + "\r\n";
    struct Case {
        char const* name;
        bool recording_upload;
        std::string const& answer;
        std::string message;
        int requests;
    };
    // The last number is how many requests the appliance answers: the transfer asks three times
    // before giving up on its confirmation, while the plain upload is not sent again after an
    // answer it could not read.
    Case const cases[] = {
        { "a transfer's answer announcing too much", true, announced,
            "Conferma del box non ricevuta: the response body is larger than 65536 bytes", 3 },
        { "a transfer's answer sending too much", true, chunked,
            "Conferma del box non ricevuta: the response body is larger than 65536 bytes", 3 },
        { "a plain upload's answer announcing too much", false, announced,
            "Failed to parse upload response: the response body is larger than 65536 bytes", 1 },
    };
    for (auto const& [name, recording_upload, answer, message, requests] : cases) {
        SCOPED_TRACE(name);
        // A new appliance per case starts its count at zero, so `answered()` can be compared
        // directly.
        CannedAppliance oversized(RawAnswer { answer });
        Watch watch;
        UploadTimings timings;
        timings.retry_unit = std::chrono::milliseconds(10);
        auto upload = arguments(recording_upload);
        upload.server_url = oversized.url();
        upload_recording(
            runtime, runtime.clock(), std::move(upload), watch.reporter(), watch.done(), timings, registry);
        auto result_future = watch.answer.get_future();
        ASSERT_TRUE(ready_within(result_future, std::chrono::seconds(20)));
        auto result = result_future.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, message);
        EXPECT_EQ(oversized.answered(), requests);
    }
}
