/*
 * Checks the parts that launch a local agent server: the token and credentials text, the log file
 * and its tail, the texts for an ended child, and the wait for the child to listen on its port.
 * The text helpers run over small tables of cases, while the log, port and readiness tests use
 * real files, sockets and child processes. In the readiness test the wait runs on a sequence of
 * the runtime and the test thread moves a ManualClock, so time may advance only once the wait has
 * set its next timer.
 */
#include "core/agent_serve/serve_launch.h"
#include "support/file_text.h"

#include "base/async/clock.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent_serve;
namespace fs = std::filesystem;

namespace {

// Opening without append mode truncates, so the file holds exactly `count` bytes afterwards,
// whatever it held before.
void write_bytes(fs::path const& path, size_t count)
{
    std::ofstream out(path, std::ios::binary);
    out << std::string(count, 'x');
}

// A listener of this process on a free loopback port.
struct Listener {
    int fd { -1 };
    uint16_t port { 0 };
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        VERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        VERIFY(::listen(fd, 4) == 0);
        // The address was bound with port 0, which lets the kernel choose a free port, so the
        // number is known only after asking the socket. It arrives in network byte order.
        VERIFY(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
};

} // namespace

TEST(ServeLaunch, the_serve_token_has_32_characters_of_the_alphabet_and_differs_each_time)
{
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto token = agent_serve_token();
        ASSERT_EQ(token.size(), 32u);
        for (char c : token)
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
        // The set drops repeats, so 50 entries after 50 draws mean that no token came twice.
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(ServeLaunch, credentials_are_one_compact_object_in_key_order_with_headers_always_written)
{
    // A missing and an empty organization both leave the headers empty, while a single space is
    // kept as a value: emptiness decides and nothing is trimmed.
    struct Case {
        std::optional<std::string> organization;
        char const* headers;
    } const cases[] = {
        { std::nullopt, "{}" },
        { "", "{}" },
        { " ", R"({"x-organization-id":" "})" },
        { "org-7", R"({"x-organization-id":"org-7"})" },
    };
    for (auto const& c : cases) {
        // The quote inside the token has to come out escaped, and `/api/v1` is joined to the given
        // address.
        auto text = credentials_text({ "tok\"en", "http://box:8080", c.organization, "S" });
        EXPECT_EQ(text,
            std::string(R"({"apiKey":"tok\"en","baseUrl":"http://box:8080/api/v1","contextWindow":200000,"headers":)")
                + c.headers + R"(,"maxTokens":32768,"model":"default","serveToken":"S"})");
    }
}

TEST(ServeLaunch, the_last_six_lines_of_the_log_follow_the_file_order)
{
    // A final line end opens no further line, so eight numbered lines give 3 to 8. An empty line
    // in the middle counts as a line, and a carriage return is dropped only in front of a newline,
    // which is why "x\r" keeps its own.
    struct Case {
        char const* log;
        char const* expected;
    } const cases[] = {
        { "", "" },
        { "one\n", "one" },
        { "1\n2\n3\n4\n5\n6\n7\n8\n", "3\n4\n5\n6\n7\n8" },
        { "1\r\n2\r\n3", "1\n2\n3" },
        { "a\n\nb\n", "a\n\nb" },
        { "x\r", "x\r" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(last_lines(c.log, 6), c.expected) << c.log;
}

TEST(ServeLaunch, exit_codes_with_the_top_bit_are_written_in_hexadecimal)
{
    EXPECT_EQ(exit_code_text(3), "exit code: 3");
    // 0xC0000005 has bit 31 set and goes to hexadecimal; 3 has not and stays decimal.
    EXPECT_EQ(exit_code_text(0xC0000005u), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text({ process::ExitStatus::Kind::Signalled, 9 }), "signal: 9");
}

TEST(ServeLaunch, the_log_is_appended_to_below_two_mebibytes_and_emptied_from_there)
{
    test_support::TempDir folder;
    auto path = folder.path / "logs" / "sub" / LOG_FILE_NAME;
    {
        auto log = MUST(open_serve_log(path)); // parents made
        EXPECT_EQ(::write(log.get(), "a", 1), 1);
    }
    EXPECT_EQ(test_support::read_file_text(path), "a");

    // One byte under the limit still appends, so "b" brings the file to exactly LOG_RESET_BYTES.
    // The next open finds the limit reached and empties the file, which shows that the limit
    // itself already counts as too large.
    write_bytes(path, LOG_RESET_BYTES - 1);
    {
        auto log = MUST(open_serve_log(path));
        EXPECT_EQ(::write(log.get(), "b", 1), 1);
    }
    EXPECT_EQ(fs::file_size(path), LOG_RESET_BYTES);

    (void)MUST(open_serve_log(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ServeLaunch, a_port_is_the_childs_only_when_the_child_holds_the_listener)
{
    Listener ours;
    EXPECT_TRUE(port_served_by(::getpid(), ours.port));

    // A live child that holds no socket on the port: being alive must not be enough to count as
    // ready.
    process::SpawnOptions options;
    options.program = "sleep";
    options.arguments = { "30" };
    auto other = MUST(process::Child::spawn(options));
    // Another process took the port the child was given: that is no readiness.
    EXPECT_FALSE(port_served_by(other.pid(), ours.port));
    // Nobody listens on this port, so even the process that asked for it does not serve it.
    uint16_t unused = MUST(allocate_loopback_port());
    EXPECT_FALSE(port_served_by(::getpid(), unused));
}

// The wait on timers: each look is a timer of the clock on the sequence, so a test clock
// drives all 150 looks of the 15 seconds and nothing sleeps; a child that ends first
// gives the early-exit text, one that never listens is killed at the deadline (its end
// is the caller's to await).
TEST(ServeLaunch, the_readiness_wait_on_timers_ends_at_the_deadline_or_at_the_childs_end)
{
    Runtime runtime(RuntimeOptions { .workers = 2 });
    auto sequence = runtime.make_sequence();
    test_support::TempDir folder;
    uint16_t port = MUST(allocate_loopback_port());
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    // The expected text also tells the two cases apart further down. The second child is not given
    // the log path, so its "started" does not show up in the text.
    Case const cases[] = {
        { { "-c", "sleep 60" }, TIMEOUT_TEXT },
        { { "-c", "echo started >&2; exit 3" }, "L'agente locale è terminato subito (exit code: 3).\n" },
    };
    for (auto const& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments[1]);
        ManualClock clock;
        process::SpawnOptions options;
        options.program = "/bin/sh";
        options.arguments = arguments;
        auto child = std::make_shared<process::Child>(MUST(process::Child::spawn(options)));
        if (expected != TIMEOUT_TEXT) {
            // The child has ended before the first look.
            siginfo_t info {};
            // WNOWAIT leaves the ended child uncollected, so the code under test can still read
            // exit code 3 from it. A signal may interrupt the call, hence the repeat on EINTR.
            while (::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
        }
        // Carries the result from the sequence, where the wait runs, back to the test thread.
        std::promise<ErrorOr<void>> ended;
        sequence.post([&] {
            agent_serve_wait_ready(clock, child, port, folder.path / LOG_FILE_NAME, ReadinessTiming {})
                .start([&](ErrorOr<void> ready) { ended.set_value(std::move(ready)); });
        });
        auto future = ended.get_future();
        int looks = 0;
        // A zero wait only asks whether the result is there. The limit of 200 looks lies above the
        // 150 expected, so a wait that overruns its deadline shows up as a wrong count instead of
        // an endless loop.
        while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready && looks < 200) {
            // The next look is a timer once the one before has run.
            for (int i = 0; i < 2000 && clock.pending() == 0
                 && future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Neither a timer nor a result came within the 2000 short sleeps, so advancing the
            // clock would move nothing.
            if (clock.pending() == 0)
                break;
            clock.advance(std::chrono::milliseconds(100));
            ++looks;
        }
        ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto ready = future.get();
        ASSERT_FALSE(ready);
        EXPECT_EQ(ready.error().message, expected);
        // 150 steps of 100 ms make the 15 seconds. The child that had already ended is noticed at
        // the first look, before the clock moves at all.
        EXPECT_EQ(looks, expected == TIMEOUT_TEXT ? 150 : 0);
        if (expected == TIMEOUT_TEXT) {
            // Collects the killed child, and its status shows that it ended by a signal and not by
            // itself.
            EXPECT_EQ(child->wait().kind, process::ExitStatus::Kind::Signalled);
        }
        EXPECT_FALSE(child->running());
    }
}
