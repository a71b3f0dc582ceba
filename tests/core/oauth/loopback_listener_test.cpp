/*
 * Runs a listener on a local port that waits for an OAuth redirect, shows the browser a page and
 * hands the full URL to a callback. The tests play the browser with plain blocking sockets on
 * their own thread, while the listener works on the runtime. They start it on port 0, which lets
 * the system pick a free port, and then ask the listener which one it got.
 */
#include "base/async/runtime.h"
#include "core/oauth/loopback_listener.h"

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::oauth;

namespace {

// Returns an open socket that the caller must close, or -1 with nothing left open when the
// connection fails.
int connect_to(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string send_request(uint16_t port, std::string const& request)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An ASSERT would not compile here, since it returns without a value and this function returns
    // a string.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    (void)::write(fd, request.data(), request.size());
    std::string response;
    char buffer[1024];
    ssize_t n;
    // Reading ends when the other side closes the connection, so this returns only if the listener
    // closes it after its answer.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        response.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return response;
}

} // namespace

TEST(LoopbackListener, hands_on_the_first_redirect_and_answers_the_browser)
{
    // A promise takes only one value, so a callback made for the malformed request as well would
    // make the second set_value throw.
    std::promise<std::string> redirected;
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto listener = MUST(LoopbackListener::start(
        runtime, 0, "<p>done</p>", [&](uint16_t, std::string url) { redirected.set_value(url); }));
    ASSERT_NE(listener->port(), 0);

    // Something that is not an HTTP request does not end the wait.
    EXPECT_TRUE(send_request(listener->port(), "hello\r\n\r\n").starts_with("HTTP/1.1 400"));
    auto response
        = send_request(listener->port(), "GET /callback?code=abc&state=x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK"));
    EXPECT_TRUE(response.ends_with("<p>done</p>"));

    auto future = redirected.get_future();
    // The response alone does not prove that the callback has run, so the test gives it up to five
    // seconds.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(future.get(), "http://localhost:" + std::to_string(listener->port()) + "/callback?code=abc&state=x");
}

TEST(LoopbackListener, request_targets)
{
    EXPECT_EQ(request_target("GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n"), "/a?b=c");
    // A full URL as target, a request line without an HTTP version and an empty text all give no
    // target.
    EXPECT_EQ(request_target("GET http://evil/ HTTP/1.1\r\n\r\n"), std::nullopt);
    EXPECT_EQ(request_target("GET /a\r\n\r\n"), std::nullopt);
    EXPECT_EQ(request_target(""), std::nullopt);
}

TEST(LoopbackListener, a_busy_port_is_an_error)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto first = MUST(LoopbackListener::start(runtime, 0, "", [](uint16_t, std::string) {}));
    // The first listener still holds the port, so the system refuses it to a second one.
    auto second = LoopbackListener::start(runtime, first->port(), "", [](uint16_t, std::string) {});
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message.find("127.0.0.1"), std::string::npos);
    first->cancel();
}

TEST(LoopbackListener, a_client_that_never_finishes_its_request_holds_up_no_other)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    std::promise<std::string> redirected;
    auto listener = MUST(
        LoopbackListener::start(runtime, 0, "ok", [&](uint16_t, std::string url) { redirected.set_value(url); }));
    // This connection stays open with an unfinished request line while the next request is sent.
    // If the listener served one client at a time, send_request would wait for its answer without
    // end.
    int silent = connect_to(listener->port());
    ASSERT_GE(silent, 0);
    (void)::write(silent, "GET /half", 9);
    auto response = send_request(listener->port(), "GET /callback?code=1 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK"));
    EXPECT_EQ(
        redirected.get_future().get(), "http://localhost:" + std::to_string(listener->port()) + "/callback?code=1");
    ::close(silent);
}

TEST(LoopbackListener, a_cancelled_listener_refuses_connections_and_hands_on_nothing)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    // Atomic because the callback may run on one of the runtime's threads while the test reads the
    // flag.
    std::atomic<bool> redirected { false };
    auto listener = MUST(LoopbackListener::start(runtime, 0, "ok", [&](uint16_t, std::string) { redirected = true; }));
    uint16_t port = listener->port();
    listener->cancel();
    // The connection is tried right after cancel, so the port must already be closed when cancel
    // returns.
    int fd = connect_to(port);
    EXPECT_LT(fd, 0);
    if (fd >= 0)
        ::close(fd);
    // Shutting the runtime down drops whatever the listener still had pending.
    runtime.shutdown();
    EXPECT_FALSE(redirected);
}
