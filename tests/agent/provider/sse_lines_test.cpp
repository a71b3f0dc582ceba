#include "agent/provider/agent_http_client.h"
#include "agent/provider/sse_lines.h"
#include "base/http_async.h"
#include "base/runtime.h"
#include "support/silent_listener.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace std::chrono_literals;

namespace {

http::Request silent_request(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    request.idle_timeout = 200ms;
    return request;
}

} // namespace

// The idle limit of either client form is known by what the error is, not by its words:
// a caller's context keeps it known, and another failure that reads alike is not it.
TEST(IdleTimeout, the_clients_idle_limit_is_known_by_its_kind_not_its_words)
{
    auto silent = test_support::SilentListener::start();
    ASSERT_TRUE(silent) << "no loopback port to listen on";

    auto blocking = agent_http_client().open(silent_request(silent->url("/")));
    ASSERT_FALSE(blocking);

    Runtime runtime(RuntimeOptions { .workers = 2 });
    std::promise<http::Result<http::Response>> ended;
    (void)http::start(runtime, silent_request(silent->url("/")), runtime.make_sequence(),
        [&ended](http::Result<http::Response> result) { ended.set_value(std::move(result)); });
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    auto on_runtime = result.get();
    ASSERT_FALSE(on_runtime);

    for (auto const* error : { &blocking.error(), &on_runtime.error() }) {
        EXPECT_TRUE(is_idle_timeout(*error)) << error->message;
        EXPECT_TRUE(is_idle_timeout(Error(*error).with_context("Model request failed: ")));
    }
    EXPECT_FALSE(is_idle_timeout(Error::from(std::string(http::IDLE_TIMEOUT_TEXT), ErrorKind::Timeout)));
    EXPECT_FALSE(is_idle_timeout(Error::from(std::string(http::IDLE_TIMEOUT_TEXT), ErrorKind::Failed)));
}
