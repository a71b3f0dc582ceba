#include "agent/provider/agent_http_client.h"
#include "agent/provider/sse_lines.h"
#include "support/http_fetch.h"
#include "support/silent_listener.h"

#include <chrono>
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

// The idle limit, with the agent's client or without a client, is known by what the error
// is, not by its words: a caller's context keeps it known, and another failure that reads
// alike is not it.
TEST(IdleTimeout, the_clients_idle_limit_is_known_by_its_kind_not_its_words)
{
    auto silent = test_support::SilentListener::start();
    ASSERT_TRUE(silent) << "no loopback port to listen on";

    test_support::TurnedRuntime turned;
    auto through_client = test_support::fetch_to_end(turned, *agent_http_client(), silent_request(silent->url("/")));
    ASSERT_FALSE(through_client);
    auto without_client = test_support::fetch_to_end(turned, silent_request(silent->url("/")));
    ASSERT_FALSE(without_client);

    for (auto const* error : { &through_client.error(), &without_client.error() }) {
        EXPECT_TRUE(is_idle_timeout(*error)) << error->message;
        EXPECT_TRUE(is_idle_timeout(Error(*error).with_context("Model request failed: ")));
    }
    EXPECT_FALSE(is_idle_timeout(Error::from(std::string(http::IDLE_TIMEOUT_TEXT), ErrorKind::Timeout)));
    EXPECT_FALSE(is_idle_timeout(Error::from(std::string(http::IDLE_TIMEOUT_TEXT), ErrorKind::Failed)));
}

// Lines come out whole and decoded whatever their length and however the stream was cut;
// a long line leaves in the reader's own buffer, which must not take the next lines along.
TEST(SseLineReader, lines_of_any_length_come_out_whole_whatever_the_pieces)
{
    std::string const long_text(200 * 1024, 'x');
    std::string const long_invalid = std::string(100 * 1024, 'y') + "\xFF" + "z";
    struct Case {
        char const* name;
        std::string stream;
        std::vector<std::string> lines;
        std::string pending;
    };
    std::vector<Case> const cases = {
        { "short lines", "a\r\nb\n\nc", { "a", "b", "" }, "c" },
        { "a long line then short ones", long_text + "\r\nnext\nlast\npart", { long_text, "next", "last" }, "part" },
        { "short lines then a long one", "one\n" + long_text + "\ntwo\n", { "one", long_text, "two" }, "" },
        { "a long line with a byte that is no UTF-8", long_invalid + "\n",
            { std::string(100 * 1024, 'y') + "\xEF\xBF\xBD" + "z" }, "" },
        { "two long lines", long_text + "\n" + long_text + "\n", { long_text, long_text }, "" },
    };
    for (auto const& c : cases) {
        for (size_t piece : { size_t(1) << 20, size_t(4096), size_t(7) }) {
            if (piece < 4096 && c.stream.size() > 300 * 1024)
                continue;
            SseLineReader reader;
            std::vector<std::string> lines;
            for (size_t at = 0; at < c.stream.size(); at += piece) {
                reader.push(std::string_view(c.stream).substr(at, piece));
                while (auto line = reader.next_line())
                    lines.push_back(std::move(*line));
            }
            EXPECT_EQ(lines, c.lines) << c.name << ", pieces of " << piece;
            EXPECT_EQ(reader.pending(), c.pending) << c.name << ", pieces of " << piece;
        }
    }
}
