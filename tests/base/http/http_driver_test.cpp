// The drive of curl: its time-outs through the client's one timer (a timer left armed for
// a deadline that is gone, or for a later one, never ends a request early and never lets
// one run past its own limit), and the watches of sockets kept between requests.

#include "base/http/http_async.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

struct HttpDriverTest : ::testing::Test {
    NoProxyEnvironment no_proxy;
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
    Sequence sequence = runtime.make_sequence();
    std::optional<TestHttpServer> server;

    void SetUp() override
    {
        server = TestHttpServer::start();
        ASSERT_TRUE(server) << "the Python test server did not start";
    }

    struct Started {
        std::shared_ptr<std::promise<ErrorOr<http::Response>>> promise
            = std::make_shared<std::promise<ErrorOr<http::Response>>>();
        std::future<ErrorOr<http::Response>> future = promise->get_future();
        http::RequestHandle handle;
    };

    Started start(std::string path, std::chrono::milliseconds timeout)
    {
        http::Request request;
        request.url = server->url(path);
        request.timeout = timeout;
        Started started;
        started.handle = http::start(runtime, std::move(request), sequence,
            [promise = started.promise](ErrorOr<http::Response> result) { promise->set_value(std::move(result)); });
        return started;
    }

    // The request's failure, which must come within `within` and be its time-out.
    static void times_out(Started& started, std::chrono::milliseconds within, std::string_view what)
    {
        ASSERT_EQ(started.future.wait_for(within), std::future_status::ready) << what << ": no time-out came";
        auto result = started.future.get();
        ASSERT_FALSE(result) << what << ": the slow answer came first";
        EXPECT_EQ(result.error().kind, ErrorKind::Timeout) << what << ": " << result.error().message;
    }
};

} // namespace

TEST_F(HttpDriverTest, a_deadline_left_by_an_ended_request_does_not_hide_the_next_ones)
{
    // The first request ends long before its limit, which stays the timer's moment; the
    // next one's later limit must still be kept once that moment has passed.
    auto quick = start("/echo", 300ms);
    ASSERT_EQ(quick.future.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(quick.future.get());
    auto const began = std::chrono::steady_clock::now();
    auto slow = start("/slow?seconds=10", 1200ms);
    times_out(slow, 8s, "after a request that ended early");
    EXPECT_GE(std::chrono::steady_clock::now() - began, 1100ms) << "the time-out came before the request's limit";
}

TEST_F(HttpDriverTest, a_shorter_limit_after_a_longer_one_ends_its_request_on_time)
{
    auto patient = start("/slow?seconds=10", 9s);
    auto hurried = start("/slow?seconds=10", 400ms);
    times_out(hurried, 5s, "a short limit behind a long one");
    EXPECT_EQ(patient.future.wait_for(0ms), std::future_status::timeout) << "the long limit ended too";
    patient.handle.cancel();
    ASSERT_EQ(patient.future.wait_for(10s), std::future_status::ready);
    auto cancelled = patient.future.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
}

TEST_F(HttpDriverTest, a_socket_closed_while_its_watch_was_kept_leaves_no_stale_watch_for_its_number)
{
    // Kept-alive requests keep their socket's watch between them; a response that ends
    // its connection closes that socket, and the next connection's socket most often
    // gets the same number. Each request must still hear its response.
    for (int round = 0; round < 4; ++round) {
        for (auto path : { "/echo", "/echo", "/unsized?n=10", "/echo" }) {
            auto request = start(path, 10s);
            ASSERT_EQ(request.future.wait_for(8s), std::future_status::ready)
                << "round " << round << ", " << path << ": no answer";
            auto result = request.future.get();
            ASSERT_TRUE(result) << path << ": " << result.error().message;
            EXPECT_EQ(result->status, 200);
        }
    }
}
