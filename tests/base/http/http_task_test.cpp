/*
 * Runs http::send as a coroutine step on a real Runtime against a loopback server. It checks that
 * the response arrives whole or in pieces, and that the request is cancelled by a stop or by the
 * end of the step waiting for it. The fixture holds the runtime, client and server for each test,
 * and its finished() bridges from a Task to the test's blocking thread.
 */
#include "base/http/http_task.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stop_token>
#include <string>

using namespace zephrin;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

struct HttpTaskTest : ::testing::Test {
    NoProxyEnvironment no_proxy;
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
    http::Client client { http::Client::Options {} };
    std::optional<TestHttpServer> server;

    void SetUp() override
    {
        server = TestHttpServer::start();
        ASSERT_TRUE(server) << "the Python test server did not start";
    }

    http::Request request_for(std::string path)
    {
        http::Request request;
        request.url = server->url(path);
        return request;
    }

    // Runs the step to its end on the runtime, waited for by the test's own thread.
    template<typename T> T finished(Task<T> task)
    {
        std::promise<T> promise;
        auto future = promise.get_future();
        std::move(task).start([&](T value) { promise.set_value(std::move(value)); },
            [&](std::exception_ptr failure) { promise.set_exception(failure); });
        // The callbacks refer to the promise on this stack, so leaving early would let a late step
        // write into a dead object. After 20 s the failure is only recorded, and get() goes on
        // waiting.
        EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << "the step never ended";
        return future.get();
    }
};

// The handler keeps a reference to `body` for as long as the request runs, so the caller's string
// must outlive the task.
Task<ErrorOr<http::Response>> streamed(
    http::Client const& client, Runtime& runtime, http::Request request, std::string& body, std::stop_token stop)
{
    http::Handlers handlers;
    handlers.on_chunk = [&body](std::string chunk) { body += chunk; };
    co_return co_await http::send(client, runtime, std::move(request), std::move(handlers), stop);
}

Task<bool> dropped_while_waiting(http::Client const& client, Runtime& runtime, http::Request request)
{
    std::stop_source stop;
    // The step that sends is ended where it waits once the head has come.
    http::Handlers handlers;
    handlers.on_head = [&stop](http::ResponseHead const&) { stop.request_stop(); };
    // The empty token means that the request cannot be stopped through send itself. Only
    // until_stopped giving up on `sent` can end it.
    auto sent = http::send(client, runtime, std::move(request), std::move(handlers), std::stop_token());
    auto ended = co_await until_stopped(std::move(sent), stop.get_token());
    // Without a value the stop came before the response, so false is the outcome the test wants.
    co_return ended.has_value();
}

} // namespace

TEST_F(HttpTaskTest, a_request_gives_its_whole_response_or_its_pieces_to_the_handlers)
{
    auto whole = finished(http::send(client, runtime, request_for("/bytes?n=3000")));
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body.size(), 3000u);

    std::string pieces;
    auto streamed_response = finished(streamed(client, runtime, request_for("/bytes?n=3000"), pieces, {}));
    ASSERT_TRUE(streamed_response) << streamed_response.error().message;
    // With on_chunk set the pieces go to the handler alone, and the response's own body stays
    // empty.
    EXPECT_TRUE(streamed_response->body.empty());
    EXPECT_EQ(pieces.size(), 3000u);
}

TEST_F(HttpTaskTest, a_stop_cancels_the_request_whether_it_came_before_or_during_the_wait)
{
    std::stop_source before;
    before.request_stop();
    auto refused = finished(http::send(client, runtime, request_for("/endless"), before.get_token()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Cancelled);

    std::stop_source during;
    std::string pieces;
    auto request = request_for("/endless");
    auto stop = during.get_token();
    std::promise<ErrorOr<http::Response>> promise;
    auto future = promise.get_future();
    // Started by hand because finished() would block this thread, which has to request the stop
    // while the request runs.
    streamed(client, runtime, std::move(request), pieces, stop).start([&](ErrorOr<http::Response> value) {
        promise.set_value(std::move(value));
    });
    // Waiting for the request to be in flight makes sure that the stop falls into the wait and not
    // before it.
    ASSERT_TRUE(eventually([&] { return http::requests_in_flight(runtime) == 1; }));
    during.request_stop();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto cancelled = future.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
}

TEST_F(HttpTaskTest, a_step_that_goes_while_it_waits_cancels_its_request)
{
    EXPECT_FALSE(finished(dropped_while_waiting(client, runtime, request_for("/endless"))));
    // Polled, because the request may be wound up a little after its step has ended.
    EXPECT_TRUE(eventually([&] { return http::requests_in_flight(runtime) == 0; }))
        << "the request of a step that went is still running";
}
