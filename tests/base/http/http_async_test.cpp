#include "base/http/http_async.h"
#include "base/text/base64.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

http::Request request_for(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    return request;
}

// The completion of one request, waited for by the test's own thread.
struct Outcome {
    std::promise<ErrorOr<http::Response>> promise;
    std::future<ErrorOr<http::Response>> future = promise.get_future();

    http::Completion completion()
    {
        return [this](ErrorOr<http::Response> result) { promise.set_value(std::move(result)); };
    }
    bool arrives_within(std::chrono::milliseconds limit) { return future.wait_for(limit) == std::future_status::ready; }
    ErrorOr<http::Response> get()
    {
        EXPECT_TRUE(arrives_within(20s)) << "the request never completed";
        return future.get();
    }
};

// A request's handle as its handlers see it. They may run before http::start() has
// returned the handle (on the client's own sequence the head is handed over as curl
// reads it), so a pause or a cancel asked for before then is applied as it comes.
class HandleSlot {
public:
    void set(http::RequestHandle handle)
    {
        std::lock_guard lock(m_mutex);
        m_handle = std::move(handle);
        m_set = true;
        if (m_paused)
            m_handle.pause();
        if (m_cancelled)
            m_handle.cancel();
    }
    void pause()
    {
        std::lock_guard lock(m_mutex);
        m_paused = true;
        if (m_set)
            m_handle.pause();
    }
    void resume()
    {
        std::lock_guard lock(m_mutex);
        m_paused = false;
        if (m_set)
            m_handle.resume();
    }
    void cancel()
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        if (m_set)
            m_handle.cancel();
    }

private:
    std::mutex m_mutex;
    http::RequestHandle m_handle;
    bool m_set = false;
    bool m_paused = false;
    bool m_cancelled = false;
};

struct HttpAsyncTest : ::testing::Test {
    NoProxyEnvironment no_proxy;
    // Two workers: a request that held a thread would starve the rest at once.
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
    Sequence sequence = runtime.make_sequence();
    std::optional<TestHttpServer> server;

    void SetUp() override
    {
        server = TestHttpServer::start();
        ASSERT_TRUE(server) << "the Python test server did not start";
    }

    ErrorOr<http::Response> fetch(http::Request request, http::Handlers handlers = {})
    {
        Outcome outcome;
        http::start(runtime, std::move(request), sequence, outcome.completion(), std::move(handlers));
        return outcome.get();
    }

    // A request for `size` bytes whose head handler pauses it, started with its handlers
    // on `on`; returns once the head has come.
    struct PausedAtHead {
        std::atomic<uint64_t> received { 0 };
        HandleSlot handle;
        Outcome outcome;
    };
    void start_paused_at_head(PausedAtHead& paused, uint64_t size, Sequence const& on)
    {
        std::promise<void> head_seen;
        http::Handlers handlers;
        handlers.on_head = [&](http::ResponseHead const&) {
            paused.handle.pause();
            head_seen.set_value();
        };
        handlers.on_chunk = [&](std::string chunk) { paused.received += chunk.size(); };
        paused.handle.set(http::start(runtime, request_for(server->url("/bytes?n=" + std::to_string(size))), on,
            paused.outcome.completion(), handlers));
        ASSERT_EQ(head_seen.get_future().wait_for(10s), std::future_status::ready);
    }
};

} // namespace

TEST_F(HttpAsyncTest, silent_peers_hold_no_thread_while_another_request_completes)
{
    constexpr int SILENT = 64;
    std::vector<std::unique_ptr<Outcome>> silent;
    std::vector<http::RequestHandle> handles;
    for (int i = 0; i < SILENT; ++i) {
        silent.push_back(std::make_unique<Outcome>());
        handles.push_back(
            http::start(runtime, request_for(server->url("/slow?seconds=60")), sequence, silent.back()->completion()));
    }
    auto started = std::chrono::steady_clock::now();
    auto healthy = fetch(request_for(server->url("/echo")));
    ASSERT_TRUE(healthy) << healthy.error().message;
    EXPECT_EQ(healthy->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The healthy request's own transfer may still be letting go of its last task.
    EXPECT_GE(http::requests_in_flight(runtime), size_t(SILENT));

    for (auto const& handle : handles)
        handle.cancel();
    for (auto& outcome : silent) {
        auto result = outcome->get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
        EXPECT_EQ(result.error().message, "request cancelled");
    }
}

TEST_F(HttpAsyncTest, every_handler_runs_on_the_callers_sequence_head_first_completion_last)
{
    // A sequence of the caller's own, and the client's, whose handlers run on the thread
    // that drove curl: the same promises hold for both.
    for (Sequence const& on : { sequence, http::client_sequence(runtime) }) {
        std::vector<std::string> order;
        bool all_on_sequence = true;
        uint64_t bytes = 0;
        http::Handlers handlers;
        handlers.on_head = [&](http::ResponseHead const& head) {
            all_on_sequence &= on.is_current() && Sequence::current() == on;
            order.push_back("head " + std::to_string(head.status));
        };
        handlers.on_chunk = [&](std::string chunk) {
            all_on_sequence &= on.is_current() && Sequence::current() == on;
            if (order.back() != "body")
                order.push_back("body");
            bytes += chunk.size();
        };
        Outcome outcome;
        http::start(
            runtime, request_for(server->url("/bytes?n=300000")), on,
            [&](ErrorOr<http::Response> result) {
                all_on_sequence &= on.is_current() && Sequence::current() == on;
                order.push_back("done");
                outcome.promise.set_value(std::move(result));
            },
            handlers);
        auto result = outcome.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_TRUE(result->body.empty()) << "a streamed body is not kept as well";
        EXPECT_EQ(bytes, 300000u);
        EXPECT_EQ(order, (std::vector<std::string> { "head 200", "body", "done" }));
        EXPECT_TRUE(all_on_sequence);
    }
}

TEST_F(HttpAsyncTest, handlers_on_the_clients_sequence_may_pause_cancel_and_start_requests)
{
    Sequence const client = http::client_sequence(runtime);
    EXPECT_EQ(client, http::client_sequence(runtime)) << "one sequence per runtime";

    // The head handler, which runs as curl reads the head, pauses; the test resumes.
    {
        constexpr uint64_t SIZE = 16 * 1024 * 1024;
        PausedAtHead paused;
        ASSERT_NO_FATAL_FAILURE(start_paused_at_head(paused, SIZE, client));
        EXPECT_FALSE(paused.outcome.arrives_within(200ms));
        EXPECT_LT(paused.received.load(), SIZE);
        paused.handle.resume();
        auto result = paused.outcome.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(paused.received.load(), SIZE);
    }
    // The head handler cancels: the completion says so, once.
    {
        HandleSlot handle;
        std::atomic<int> completions { 0 };
        http::Handlers handlers;
        handlers.on_head = [&](http::ResponseHead const&) { handle.cancel(); };
        handlers.on_chunk = [](std::string) {};
        Outcome outcome;
        handle.set(http::start(
            runtime, request_for(server->url("/bytes?n=20000000")), client,
            [&](ErrorOr<http::Response> result) {
                ++completions;
                outcome.promise.set_value(std::move(result));
            },
            handlers));
        auto result = outcome.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(completions.load(), 1);
    }
    // A completion starts the next request on the same sequence, which completes too.
    {
        Outcome second;
        Outcome first;
        http::start(runtime, request_for(server->url("/echo")), client, [&](ErrorOr<http::Response> result) {
            EXPECT_TRUE(result);
            http::start(runtime, request_for(server->url("/bytes?n=1000")), client, second.completion());
            first.promise.set_value(std::move(result));
        });
        ASSERT_TRUE(first.get());
        auto result = second.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->body.size(), 1000u);
    }
}

TEST_F(HttpAsyncTest, a_paused_consumer_holds_the_peer_back_until_it_resumes)
{
    constexpr uint64_t SIZE = 64 * 1024 * 1024;
    PausedAtHead paused;
    ASSERT_NO_FATAL_FAILURE(start_paused_at_head(paused, SIZE, sequence));
    std::this_thread::sleep_for(500ms);
    // What was under way when the pause came may still arrive; the rest waits in the
    // peer's socket buffers.
    EXPECT_LT(paused.received.load(), 2 * http::STREAM_WINDOW + 1024 * 1024);
    EXPECT_FALSE(paused.outcome.arrives_within(0ms));

    paused.handle.resume();
    auto result = paused.outcome.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(paused.received.load(), SIZE);
}

TEST_F(HttpAsyncTest, a_slow_consumer_gets_every_byte_once_across_the_windows_pauses)
{
    uint64_t total = 0;
    http::Handlers handlers;
    handlers.on_chunk = [&](std::string chunk) {
        // A consumer slower than loopback: every piece takes a while.
        std::this_thread::sleep_for(1ms);
        total += chunk.size();
    };
    auto result = fetch(request_for(server->url("/bytes?n=20000000")), handlers);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(total, 20000000u);
}

TEST_F(HttpAsyncTest, the_idle_limit_ends_silence_but_not_a_steady_trickle)
{
    auto silent = request_for(server->url("/drip?n=2&every=3"));
    silent.idle_timeout = 500ms;
    auto started = std::chrono::steady_clock::now();
    auto result = fetch(silent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(result.error().message, http::IDLE_TIMEOUT_TEXT);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);

    auto trickle = request_for(server->url("/drip?n=6&every=0.2"));
    trickle.idle_timeout = 1s;
    auto done = fetch(trickle);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(done->body, "xxxxxx");
}

TEST_F(HttpAsyncTest, a_body_past_its_cap_is_refused)
{
    struct Case {
        char const* path;
        uint64_t cap;
        bool streamed;
        bool refused;
    };
    // Announced too large, sent too large without an announcement, and at the cap.
    Case const cases[] = {
        { "/bytes?n=100001", 100000, false, true },
        { "/endless", 1000000, false, true },
        { "/endless", 1000000, true, true },
        { "/bytes?n=100000", 100000, false, false },
        { "/bytes?n=100000", 100000, true, false },
    };
    for (auto const& each : cases) {
        auto request = request_for(server->url(each.path));
        request.max_body = each.cap;
        uint64_t streamed = 0;
        http::Handlers handlers;
        if (each.streamed)
            handlers.on_chunk = [&](std::string chunk) { streamed += chunk.size(); };
        auto result = fetch(request, handlers);
        EXPECT_EQ(!result, each.refused) << each.path;
        if (!result) {
            EXPECT_TRUE(http::is_body_too_large(result.error())) << each.path;
            EXPECT_EQ(
                result.error().message, "the response body is larger than " + std::to_string(each.cap) + " bytes");
        }
        EXPECT_LE(streamed, each.cap) << each.path;
    }
}

TEST_F(HttpAsyncTest, a_content_length_above_the_cap_is_refused_before_the_body)
{
    // The server announces ten gigabytes and then sends nothing: only a refusal from
    // the head can end this request quickly.
    auto request = request_for(server->url("/claim?length=10000000000"));
    request.max_body = 1024ull * 1024 * 1024;
    auto started = std::chrono::steady_clock::now();
    auto result = fetch(request);
    ASSERT_FALSE(result);
    EXPECT_TRUE(http::is_body_too_large(result.error())) << result.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HttpAsyncTest, a_body_far_shorter_than_announced_holds_no_memory_for_the_rest)
{
    // Ten gigabytes announced, five bytes sent, then silence: the body's buffers are
    // made for the announcement only up to a bound, and what leaves holds about what
    // arrived, whether the body is handed on in pieces or whole.
    for (bool streamed : { true, false }) {
        auto request = request_for(server->url("/claim?length=10000000000&send=5"));
        request.idle_timeout = 300ms;
        size_t received = 0;
        size_t largest_spare = 0;
        http::Handlers handlers;
        if (streamed) {
            handlers.on_chunk = [&](std::string chunk) {
                received += chunk.size();
                largest_spare = std::max(largest_spare, chunk.capacity() - chunk.size());
            };
        }
        auto result = fetch(request, handlers);
        ASSERT_FALSE(result) << streamed;
        EXPECT_EQ(result.error().kind, ErrorKind::Timeout) << result.error().message;
        if (streamed) {
            EXPECT_EQ(received, 5u);
            EXPECT_LE(largest_spare, 64u * 1024);
        }
    }
}

TEST_F(HttpAsyncTest, the_cap_refusal_is_known_by_its_detail_not_by_its_words)
{
    auto request = request_for(server->url("/claim?length=10000000000"));
    request.max_body = 1024;
    auto result = fetch(request);
    ASSERT_FALSE(result);
    // A caller that adds its context still knows the refusal.
    EXPECT_TRUE(http::is_body_too_large(result.error().with_context("Request failed: ")));
    // A peer's failure that merely reads alike is no refusal of ours.
    EXPECT_FALSE(
        http::is_body_too_large(Error::from(std::string(http::BODY_TOO_LARGE_TEXT) + " 5 bytes", ErrorKind::Protocol)));
}

TEST_F(HttpAsyncTest, redirects_follow_the_clients_rules_on_every_hop)
{
    struct Case {
        std::string target;
        int code;
        std::optional<ErrorKind> failure;
    };
    std::vector<Case> const cases = {
        { server->url("/echo"), 302, std::nullopt },
        { server->url("/echo"), 307, std::nullopt },
        { "file:///etc/passwd", 302, ErrorKind::Redirect },
        { "gopher://127.0.0.1/", 301, ErrorKind::Redirect },
    };
    for (auto const& each : cases) {
        auto result
            = fetch(request_for(server->url("/redirect?code=" + std::to_string(each.code) + "&to=" + each.target)));
        if (each.failure) {
            ASSERT_FALSE(result) << each.target;
            EXPECT_EQ(result.error().kind, *each.failure) << each.target;
        } else {
            ASSERT_TRUE(result) << each.target << ": " << result.error().message;
            EXPECT_EQ(result->url, each.target);
            EXPECT_EQ(nlohmann::json::parse(result->body)["path"], "/echo");
        }
    }

    auto looping = request_for(server->url("/redirect?to=/redirect%3Fto%3D/echo"));
    looping.max_redirects = 1;
    auto too_many = fetch(looping);
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message, "too many redirects");

    auto refused = request_for(server->url("/redirect?to=/echo"));
    refused.redirects = http::Redirects::Refuse;
    auto answer = fetch(refused);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
}

TEST(HttpAsyncTls, a_request_held_to_https_refuses_a_redirect_to_http_before_sending_to_it)
{
    NoProxyEnvironment no_proxy;
    TempDir dir;
    auto authority = TestAuthority::make(dir.path, "async");
    if (!authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    auto secure
        = TestHttpServer::start({ "--cert", authority->cert_file.string(), "--key", authority->key_file.string() });
    auto plain = TestHttpServer::start();
    ASSERT_TRUE(secure && plain);
    Runtime runtime { RuntimeOptions { .workers = 2 } };
    auto sequence = runtime.make_sequence();
    auto run = [&](http::Request request) {
        request.extra_root_certificates = authority->ca_pem;
        Outcome outcome;
        http::start(runtime, std::move(request), sequence, outcome.completion());
        return outcome.get();
    };
    auto count_of_plain = [&] {
        auto response = run(request_for(plain->url("/count")));
        return response ? nlohmann::json::parse(response->body)["count"].get<int>() : -1;
    };

    auto address = secure->url("/redirect?to=" + plain->url("/echo"), "127.0.0.1", "https");
    int before = count_of_plain();
    auto held = request_for(address);
    held.transport = http::Transport::HttpsOnly;
    auto refused = run(held);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Redirect);
    EXPECT_EQ(refused.error().message, "redirect to an address that does not use https");
    EXPECT_EQ(count_of_plain(), before + 1) << "the plain server heard only the counting request";

    // Without the rule the same redirect is followed, as browsers do.
    auto followed = run(request_for(address));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->url, plain->url("/echo"));
}

TEST_F(HttpAsyncTest, failures_carry_their_kind_and_the_os_error)
{
    auto invalid = request_for(server->url("/echo"));
    invalid.headers.push_back({ "X-Split", "a\r\nInjected: yes" });
    auto refused = fetch(invalid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);

    auto scheme = fetch(request_for("ftp://127.0.0.1/"));
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error().message, "URL scheme is not allowed");

    // A closed loopback port: bind one, note it, close it.
    int closed_port = 0;
    {
        auto probe = TestHttpServer::start();
        ASSERT_TRUE(probe);
        closed_port = probe->port();
    }
    auto connect = fetch(request_for("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    ASSERT_FALSE(connect);
    EXPECT_EQ(connect.error().kind, ErrorKind::Connect);
    EXPECT_NE(connect.error().message.find("(os error 111)"), std::string::npos) << connect.error().message;

    auto slow = request_for(server->url("/slow?seconds=10"));
    slow.timeout = 300ms;
    auto timed_out = fetch(slow);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().kind, ErrorKind::Timeout);
}

TEST_F(HttpAsyncTest, upload_progress_reaches_the_whole_body)
{
    auto request = request_for(server->url("/echo"));
    request.method = http::Method::Post;
    request.body = std::string(3 * 1024 * 1024, 'u');
    uint64_t last = 0;
    bool grew = true;
    http::Handlers handlers;
    handlers.on_progress = [&](uint64_t sent) {
        grew &= sent >= last;
        last = sent;
    };
    auto result = fetch(request, handlers);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(last, request.body->size());
    EXPECT_TRUE(grew);
}

TEST_F(HttpAsyncTest, a_shared_body_is_sent_on_every_hop_and_given_back_before_the_completion)
{
    auto body = std::make_shared<std::string>();
    for (int i = 0; i < 3 * 65536; ++i)
        body->push_back(static_cast<char>(i * 7 % 256));
    // A 307 sends the body again to the next address.
    auto request = request_for(server->url("/redirect?code=307&to=/echo"));
    request.method = http::Method::Put;
    request.shared_body = body;
    long owners_at_completion = 0;
    Outcome outcome;
    http::start(runtime, std::move(request), sequence, [&](ErrorOr<http::Response> result) {
        owners_at_completion = body.use_count();
        outcome.promise.set_value(std::move(result));
    });
    auto result = outcome.get();
    ASSERT_TRUE(result) << result.error().message;
    auto echo = nlohmann::json::parse(result->body);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(base64_decode(echo["body"].get<std::string>()), *body);
    // The owner may fill the buffer again as soon as the completion runs.
    EXPECT_EQ(owners_at_completion, 1);
}

TEST_F(HttpAsyncTest, a_clients_requests_share_its_connections)
{
    http::Client client({ { { "X-Default", "yes" } }, {} });
    auto peer = [&] {
        Outcome outcome;
        http::start(client, runtime, request_for(server->url("/peer")), sequence, outcome.completion());
        auto result = outcome.get();
        EXPECT_TRUE(result);
        return result ? nlohmann::json::parse(result->body)["peer"] : nlohmann::json();
    };
    EXPECT_EQ(peer(), peer());

    Outcome echo;
    http::start(client, runtime, request_for(server->url("/echo")), sequence, echo.completion());
    auto result = echo.get();
    ASSERT_TRUE(result);
    EXPECT_NE(result->body.find("X-Default"), std::string::npos);
}

// A thread that starts a request sends it itself when nobody drives curl at that moment,
// and leaves it to the client's thread otherwise: requests started from several threads
// at once, while the client's thread reads the bodies of the others and its handlers
// start more, each get their whole body once, with every handler on its sequence.
TEST_F(HttpAsyncTest, requests_started_from_several_threads_at_once_each_get_their_whole_body)
{
    constexpr int THREADS = 4;
    constexpr int EACH = 12;
    std::atomic<int> whole { 0 };
    std::atomic<int> wrong { 0 };
    std::atomic<int> done { 0 };
    Sequence const client = http::client_sequence(runtime);
    auto start_one = [&](int index, Sequence const& on) {
        auto const size = static_cast<size_t>(1000 + 7919 * index % 200000);
        auto received = std::make_shared<std::atomic<size_t>>(0);
        http::Handlers handlers;
        handlers.on_chunk = [received, on, &wrong](std::string chunk) {
            if (!on.is_current())
                ++wrong;
            *received += chunk.size();
        };
        http::start(
            runtime, request_for(server->url("/bytes?n=" + std::to_string(size))), on,
            [&, size, received, on](ErrorOr<http::Response> result) {
                if (!on.is_current())
                    ++wrong;
                if (result && result->status == 200 && *received == size)
                    ++whole;
                ++done;
            },
            std::move(handlers));
    };
    std::vector<std::thread> threads;
    for (int thread = 0; thread < THREADS; ++thread) {
        threads.emplace_back([&, thread] {
            for (int i = 0; i < EACH; ++i)
                start_one(thread * EACH + i, i % 2 ? client : sequence);
        });
    }
    // And from a handler on the client's thread, where curl is driven.
    client.post([&] { start_one(THREADS * EACH, client); });
    for (auto& thread : threads)
        thread.join();
    int const all = THREADS * EACH + 1;
    ASSERT_TRUE(eventually([&] { return done.load() == all; }, 30s)) << done.load() << " of " << all << " ended";
    EXPECT_EQ(whole.load(), all);
    EXPECT_EQ(wrong.load(), 0);
}

// Threads that go on starting requests while the runtime shuts down: the shutdown
// waits for a request's first turn of curl taken on a starting thread, and what is
// started after it never runs (a turn overlapping the shutdown is a race the sanitizer
// build sees, or a crash in curl).
TEST(HttpAsyncThread, a_shutdown_while_threads_start_requests_ends_cleanly)
{
    NoProxyEnvironment no_proxy;
    auto server = TestHttpServer::start();
    ASSERT_TRUE(server) << "the Python test server did not start";
    for (int round = 0; round < 8; ++round) {
        Runtime runtime { RuntimeOptions { .workers = 2 } };
        Sequence sequence = runtime.make_sequence();
        // curl is set up by a first request, so the later ones may go out from here.
        Outcome first;
        http::start(runtime, request_for(server->url("/bytes?n=10")), sequence, first.completion());
        ASSERT_TRUE(first.get());
        std::atomic<bool> stop { false };
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 3; ++thread) {
            threads.emplace_back([&] {
                for (int i = 0; i < 30 && !stop; ++i)
                    http::start(runtime, request_for(server->url("/bytes?n=20000")), sequence, [](auto) {});
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7));
        runtime.shutdown();
        stop = true;
        for (auto& thread : threads)
            thread.join();
    }
}

TEST_F(HttpAsyncTest, a_runtime_that_shuts_down_with_requests_in_flight_ends_cleanly)
{
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < 8; ++i) {
        outcomes.push_back(std::make_unique<Outcome>());
        http::start(runtime, request_for(server->url("/slow?seconds=60")), sequence, outcomes.back()->completion());
    }
    http::start(runtime, request_for(server->url("/endless")), sequence, [](auto) {});
    std::this_thread::sleep_for(200ms);
    runtime.shutdown();
    for (auto& outcome : outcomes)
        EXPECT_FALSE(outcome->arrives_within(0ms));
}

// Handlers on the client's own sequence run where curl is driven, on a runtime of
// several workers a thread of the client's own: once the runtime's shutdown has
// returned, none runs any more, though the peer goes on sending.
TEST_F(HttpAsyncTest, nothing_runs_on_the_clients_sequence_once_the_runtime_has_shut_down)
{
    std::atomic<int> chunks { 0 };
    std::atomic<bool> completed { false };
    std::promise<void> two_chunks;
    http::Handlers handlers;
    handlers.on_chunk = [&](std::string) {
        if (++chunks == 2)
            two_chunks.set_value();
    };
    http::start(
        runtime, request_for(server->url("/drip?n=200&every=0.01")), http::client_sequence(runtime),
        [&](auto) { completed = true; }, std::move(handlers));
    ASSERT_EQ(two_chunks.get_future().wait_for(10s), std::future_status::ready);
    runtime.shutdown();
    int const at_shutdown = chunks.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(chunks.load(), at_shutdown);
    EXPECT_FALSE(completed.load());
}

// The thread that drives curl on a runtime of several workers; whichever thread that
// is when the task runs.
pid_t thread_driving_curl(Runtime& runtime)
{
    std::promise<pid_t> thread;
    http::client_sequence(runtime).post([&] { thread.set_value(gettid()); });
    return thread.get_future().get();
}

// Like a worker, the thread that drives curl gives way to a fresh one once it has run
// work and then idled for the keep-alive (glibc gives a thread's cache of freed blocks
// back only as the thread ends), and the fresh one drives requests as the first did,
// handlers on the client's own sequence included.
TEST(HttpAsyncThread, the_thread_driving_curl_gives_way_when_idle_and_requests_go_on_after)
{
    NoProxyEnvironment no_proxy;
    auto server = TestHttpServer::start();
    ASSERT_TRUE(server) << "the Python test server did not start";
    Runtime runtime { RuntimeOptions { .workers = 2, .pool_keep_alive = 20ms } };
    auto fetch_on = [&](Sequence const& reply_on) {
        Outcome outcome;
        http::start(runtime, request_for(server->url("/bytes?n=5000")), reply_on, outcome.completion());
        auto result = outcome.get();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(result->body.size(), 5000u);
    };
    fetch_on(runtime.make_sequence());
    pid_t const first = thread_driving_curl(runtime);
    // Each look runs a task there too, so the thread it finds gives way in its turn;
    // what counts is that the first one is gone. A bound on a hang.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    pid_t later = first;
    while (later == first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        later = thread_driving_curl(runtime);
    }
    EXPECT_NE(later, first) << "the thread driving curl never gave way";
    fetch_on(runtime.make_sequence());
    fetch_on(http::client_sequence(runtime));
}

// The runtime's shutdown comes before, during and after the hand-over of the idle
// thread driving curl: every thread, the one that ended and its replacement, is joined
// by then (a thread left unjoined aborts the process; the sanitizer build sees a race).
TEST(HttpAsyncThread, a_shutdown_while_the_thread_driving_curl_hands_over_joins_both)
{
    for (int round = 0; round < 100; ++round) {
        Runtime runtime { RuntimeOptions { .workers = 2, .pool_keep_alive = 1ms } };
        thread_driving_curl(runtime);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 30 % 3000));
        runtime.shutdown();
    }
}

// A connection or TLS session verified with one set of roots never serves a request
// that lacks them: the server keeps its connections alive, so any reuse across trust
// sets would let the second request through unverified.
TEST(HttpAsyncTls, a_connection_verified_with_roots_a_request_lacks_is_not_reused_for_it)
{
    NoProxyEnvironment no_proxy;
    TempDir dir;
    auto authority = TestAuthority::make(dir.path, "reuse");
    if (!authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    auto secure
        = TestHttpServer::start({ "--cert", authority->cert_file.string(), "--key", authority->key_file.string() });
    ASSERT_TRUE(secure);
    Runtime runtime { RuntimeOptions { .workers = 2 } };
    auto sequence = runtime.make_sequence();
    http::Client client({ {}, {} });
    auto run = [&](http::Client const* through, std::string roots) {
        auto request = request_for(secure->url("/echo", "127.0.0.1", "https"));
        request.extra_root_certificates = std::move(roots);
        Outcome outcome;
        if (through)
            http::start(*through, runtime, std::move(request), sequence, outcome.completion());
        else
            http::start(runtime, std::move(request), sequence, outcome.completion());
        return outcome.get();
    };

    for (http::Client const* through : std::initializer_list<http::Client const*> { nullptr, &client }) {
        SCOPED_TRACE(through ? "through a client" : "without a client");
        auto trusted = run(through, authority->ca_pem);
        ASSERT_TRUE(trusted) << trusted.error().message;
        auto untrusted = run(through, {});
        ASSERT_FALSE(untrusted) << "answered with status " << untrusted->status;
        EXPECT_EQ(untrusted.error().kind, ErrorKind::Tls) << untrusted.error().message;
        // Each trust set keeps its own connections all the same.
        EXPECT_TRUE(run(through, authority->ca_pem));
    }

    // Roots the whole process trusted, then no longer: new requests stop trusting them.
    http::set_extra_root_certificates(authority->ca_pem);
    auto while_trusted = run(nullptr, {});
    http::set_extra_root_certificates({});
    ASSERT_TRUE(while_trusted) << while_trusted.error().message;
    auto after = run(nullptr, {});
    ASSERT_FALSE(after) << "answered with status " << after->status;
    EXPECT_EQ(after.error().kind, ErrorKind::Tls) << after.error().message;
}

// Header lines past the client's bounds are refused with words that say so, not with
// the allocation failure libcurl reports for an over-long line.
TEST_F(HttpAsyncTest, header_lines_past_the_bounds_are_refused_as_such)
{
    std::string const line_too_long = "a response header line is longer than 102400 bytes";
    std::string const too_many = "the response's header lines are larger than 262144 bytes";
    struct Case {
        char const* name;
        size_t line_bytes;
        size_t lines;
        std::optional<std::string> refusal;
    };
    Case const cases[] = {
        { "one line of 200 KB", 200 * 1024, 1, line_too_long },
        { "one line of 10 MB", 10 * 1024 * 1024, 1, line_too_long },
        { "3,000 lines of 100 bytes", 100, 3000, too_many },
        { "one line of 90 KB", 90 * 1024, 1, std::nullopt },
        { "2,000 lines of 100 bytes", 100, 2000, std::nullopt },
    };
    for (auto const& c : cases) {
        auto result = fetch(request_for(
            server->url("/headers?size=" + std::to_string(c.line_bytes) + "&count=" + std::to_string(c.lines))));
        if (!c.refusal) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_GE(result->headers.size(), c.lines) << c.name;
            continue;
        }
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, *c.refusal) << c.name;
        EXPECT_EQ(result.error().kind, ErrorKind::Protocol) << c.name;
    }
}

// With every descriptor in use, a request cannot make its socket: the failure carries
// that OS error instead of reading like a server that refused.
TEST_F(HttpAsyncTest, a_socket_that_cannot_be_made_fails_with_its_os_error)
{
#if defined(__SANITIZE_ADDRESS__)
    // As below: with every descriptor taken, the sanitizers' check of an object's type
    // cannot open its pipe and reports a sound object as one of the wrong type.
    GTEST_SKIP() << "the sanitizers' own checks need the descriptors this test takes";
#endif
    // The multi handle and the workers' descriptors exist before the table fills, and
    // no connection is kept that the request below could ride on or close to make room:
    // the first request goes to a port bound but not listening.
    int const refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto refused = fetch(request_for("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
    ::close(refusing);
    ASSERT_FALSE(refused);
    ASSERT_EQ(refused.error().os_error, ECONNREFUSED) << refused.error().message;
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    int const base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(base, 0);
    std::vector<int> filler { base };
    while (true) {
        int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            break;
        filler.push_back(fd);
    }
    int const filled = errno;
    auto result = fetch(request_for(server->url("/echo")));
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(filled, EMFILE);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Connect) << result.error().message;
    EXPECT_EQ(result.error().os_error, EMFILE) << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with(": Too many open files (os error 24)")) << result.error().message;
}

namespace {

// The soft descriptor limit lowered for one test, and set back after it.
struct LoweredDescriptorLimit {
    explicit LoweredDescriptorLimit(rlim_t soft)
    {
        ok = ::getrlimit(RLIMIT_NOFILE, &saved) == 0;
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        ok = ok && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved {};
    bool ok = false;
};

int descriptors_open_below(int limit)
{
    int count = 0;
    for (int fd = 0; fd < limit; ++fd)
        count += ::fcntl(fd, F_GETFD) >= 0;
    return count;
}

} // namespace

TEST(HttpAsyncLimits, connections_stay_under_a_ceiling_that_leaves_descriptors_for_the_programs_files)
{
    NoProxyEnvironment no_proxy;
    // Five hosts that never answer, each holding its share of 8: at 128 descriptors the
    // ceiling is a quarter of them, 32.
    std::vector<SilentListener> silent;
    for (int each = 0; each < 5; ++each) {
        auto listener = SilentListener::start();
        ASSERT_TRUE(listener);
        silent.push_back(std::move(*listener));
    }
    LoweredDescriptorLimit limit(128);
    ASSERT_TRUE(limit.ok);
    auto open_descriptors = [] { return descriptors_open_below(128); };

    Runtime runtime { RuntimeOptions { .workers = 2 } };
    auto sequence = runtime.make_sequence();
    std::atomic<int> ended { 0 };
    // The client's own descriptors, made for its first request.
    http::start(runtime, request_for(silent[0].url("/first")), sequence, [&](ErrorOr<http::Response>) {
        ++ended;
    }).cancel();
    ASSERT_TRUE(eventually([&] { return ended.load() == 1; }));
    ended = 0;
    int const before = open_descriptors();
    // Requests the peers never answer, more than the descriptors allow.
    std::vector<http::RequestHandle> handles;
    for (int each = 0; each < 200; ++each) {
        handles.push_back(http::start(runtime, request_for(silent[each % 5].url("/" + std::to_string(each))), sequence,
            [&](ErrorOr<http::Response>) { ++ended; }));
    }
    // They connect up to the ceiling, and a moment later still hold no more than it.
    ASSERT_TRUE(eventually([&] { return open_descriptors() >= before + 32; })) << open_descriptors() - before;
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(open_descriptors(), before + 32 + 2);
    EXPECT_EQ(ended.load(), 0);
    // The program still opens its own files.
    int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0) << "no descriptor was left: " << std::strerror(errno);
    if (file >= 0)
        ::close(file);
    for (auto const& handle : handles)
        handle.cancel();
    ASSERT_TRUE(eventually([&] { return ended.load() == 200; }));
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= before + 2; }));
}

TEST(HttpAsyncLimits, a_host_that_holds_its_share_leaves_the_rest_to_others_and_a_wait_for_room_says_so)
{
    NoProxyEnvironment no_proxy;
    auto healthy = TestHttpServer::start();
    ASSERT_TRUE(healthy);
    std::vector<SilentListener> silent;
    for (int each = 0; each < 5; ++each) {
        auto listener = SilentListener::start();
        ASSERT_TRUE(listener);
        silent.push_back(std::move(*listener));
    }
    // A ceiling of 32, 8 of them for each host.
    LoweredDescriptorLimit limit(128);
    ASSERT_TRUE(limit.ok);
    Runtime runtime { RuntimeOptions { .workers = 2 } };
    auto sequence = runtime.make_sequence();
    auto fetch = [&](http::Request request) {
        Outcome outcome;
        http::start(runtime, std::move(request), sequence, outcome.completion());
        return outcome.get();
    };
    std::atomic<int> ended { 0 };
    std::vector<http::RequestHandle> handles;
    auto hang = [&](SilentListener const& host, int count) {
        for (int each = 0; each < count; ++each)
            handles.push_back(http::start(
                runtime, request_for(host.url("/hung")), sequence, [&](ErrorOr<http::Response>) { ++ended; }));
    };
    hang(silent[0], 100);
    // The silent host's requests wait behind its share; another host is served at once.
    auto answered = fetch(request_for(healthy->url("/echo")));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->status, 200);

    // A request to the full host waits for room within its time limit, and says so.
    auto waiting = request_for(silent[0].url("/waits"));
    waiting.connect_timeout = 300ms;
    auto const started = std::chrono::steady_clock::now();
    auto waited = fetch(waiting);
    ASSERT_FALSE(waited);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(waited.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(waited.error().detail, http::CONNECTION_WAIT_DETAIL);
    EXPECT_EQ(waited.error().message,
        "waiting for a free connection: the program's limit of 8 open connections to " + silent[0].url()
            + " is reached");

    // Four silent hosts fill the ceiling. A host that holds no connection still gets one
    // at once, past it; a second request of such a host waits, and is told which limit.
    for (int host = 1; host < 4; ++host)
        hang(silent[host], 8);
    hang(silent[4], 1);
    auto fresh = fetch(request_for(healthy->url("/echo")));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fresh->status, 200);
    auto full = request_for(silent[4].url("/waits"));
    full.connect_timeout = 300ms;
    auto refused = fetch(full);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
        "waiting for a free connection: the program's limit of 32 open connections is reached");
    // Requests that end give their room back.
    for (size_t each = 100; each < handles.size(); ++each)
        handles[each].cancel();
    ASSERT_TRUE(eventually([&] { return ended.load() == 25; }));
    auto after = fetch(request_for(healthy->url("/echo")));
    ASSERT_TRUE(after) << after.error().message;
    for (auto const& handle : handles)
        handle.cancel();
    ASSERT_TRUE(eventually([&] { return ended.load() == 125; }));
}

namespace {

// Opens /dev/null until the process has no descriptor left; they close with it.
class EveryDescriptorTaken {
public:
    EveryDescriptorTaken()
    {
        while (true) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_taken.push_back(fd);
        }
    }
    ~EveryDescriptorTaken() { release(); }
    void release()
    {
        for (int fd : m_taken)
            ::close(fd);
        m_taken.clear();
    }

private:
    std::vector<int> m_taken;
};

bool curl_library_is_open() { return ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr; }

} // namespace

// Each client is made on its runtime's first request; with no descriptor left, the library
// (first in the process) or the client's loop (first on a runtime) cannot be had, and the
// request fails with the reason instead of throwing, until a later one finds room.
TEST(HttpAsyncLimits, a_client_made_with_no_descriptor_left_fails_with_the_reason_and_starts_once_one_is_free)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers test whether memory can be read through a pipe of their own: with
    // every descriptor taken they report each object as one of the wrong type.
    GTEST_SKIP() << "the sanitizers' own checks need the descriptors this test takes";
#endif
    NoProxyEnvironment no_proxy;
    auto server = TestHttpServer::start();
    ASSERT_TRUE(server);
    auto fetch_on = [&](Runtime& runtime) {
        Outcome outcome;
        http::start(runtime, request_for(server->url("/echo")), runtime.make_sequence(), outcome.completion());
        return outcome.get();
    };
    struct Case {
        char const* name;
        bool library_opened_first;
        char const* reason;
    };
    // Only a process where no request was made yet can show the library's case: ctest runs
    // each test alone, a hand-run of the whole binary may not.
    std::vector<Case> cases;
    if (!curl_library_is_open())
        cases.push_back({ "the library", false, "libcurl.so.4" });
    cases.push_back({ "the client's loop", true, "the HTTP client cannot start" });
    LoweredDescriptorLimit limit(256);
    ASSERT_TRUE(limit.ok);
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        if (each.library_opened_first) {
            Runtime earlier { RuntimeOptions { .workers = 2 } };
            ASSERT_TRUE(fetch_on(earlier));
        }
        Runtime runtime { RuntimeOptions { .workers = 2 } };
        EveryDescriptorTaken taken;
        auto failed = fetch_on(runtime);
        taken.release();
        ASSERT_FALSE(failed);
        EXPECT_NE(failed.error().message.find(each.reason), std::string::npos) << failed.error().message;
        EXPECT_NE(failed.error().message.find("Too many open files"), std::string::npos) << failed.error().message;
        auto answered = fetch_on(runtime);
        ASSERT_TRUE(answered) << answered.error().message;
        EXPECT_EQ(answered->status, 200);
    }
}
