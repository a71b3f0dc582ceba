/*
 * Checks how HTTP fetches turn host names into addresses: which names are looked up, what a failed
 * look-up reports, what cancelled look-ups leave behind, which descriptors stay open and how
 * resolver options are read. The tests that need DNS start a small UDP name server on loopback,
 * name it to the HTTP code before they make a Runtime, and then fetch through that runtime. The
 * two table tests call functions of http::detail directly and use no network. The order of the
 * locals matters: they go in reverse, so the runtime ends before the name server setting is taken
 * back and before the name server itself goes.
 */
#include "base/http/http_async.h"
#include "base/http/http_exchange.h"
#include "base/http/http_resolver.h"
#include "base/text/url.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

// A UDP socket on loopback that c-ares is pointed at. With `answers` it answers A
// queries for those names and says NXDOMAIN for any other (and no AAAA records); without,
// it never reads a query, like a name server that went away.
class TestNameServer {
public:
    explicit TestNameServer(std::map<std::string, std::string> answers = {}, bool silent = false)
        : m_answers(std::move(answers))
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0 from the braces, so bind picks a free one, and getsockname reads it
        // back into the same struct.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // On a failure m_port stays 0, which is what ok() reports, and no thread is started. The
        // destructor still closes the socket if there is one.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // A silent server keeps its socket bound, so queries queue up in the kernel unanswered.
        // With the port unbound the sender could be told at once that nobody listens, and the
        // look-up would fail instead of waiting.
        if (!silent)
            m_thread = std::thread([this] { serve(); });
    }
    ~TestNameServer()
    {
        // The order counts: the flag ends serve(), the join waits for it, and only then is the
        // descriptor closed. Closed earlier, its number could be taken by another file while the
        // thread still polls it.
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    static std::unique_ptr<TestNameServer> silent()
    {
        // The atomics and the thread's captured `this` rule out moving the object. Behind a
        // pointer it can be handed on while its address stays the same.
        return std::make_unique<TestNameServer>(std::map<std::string, std::string> {}, true);
    }

    bool ok() const { return m_port != 0; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    int queries() const { return m_queries.load(); }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd ready { m_fd, POLLIN, 0 };
            // m_stop is looked at only between polls, so the 50 ms bound how long the destructor
            // waits for an idle thread. A timeout and an error both lead back to that check.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            unsigned char query[512];
            sockaddr_in from {};
            socklen_t from_length = sizeof from;
            auto got = ::recvfrom(m_fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
            // A DNS header takes 12 bytes. A shorter datagram, or the -1 of a failed read, holds
            // no question and is not counted as a query.
            if (got < 12)
                continue;
            ++m_queries;
            // The question: labels, then type and class.
            size_t at = 12;
            std::string name;
            // Each label is a length byte and that many characters, and a zero byte ends the name:
            // 7 "service", 7 "zephrin", 4 "test", 0 becomes "service.zephrin.test".
            while (at < static_cast<size_t>(got) && query[at] != 0) {
                size_t label = query[at];
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<char const*>(query + at + 1), label);
                at += label + 1;
            }
            // `at` stands on the zero byte here. That byte, two of type and two of class make the
            // 5: for service.zephrin.test `at` is 12 + 8 + 8 + 5 = 33 and the question ends at 38.
            size_t const question_end = at + 5;
            if (question_end > static_cast<size_t>(got))
                continue;
            int const type = (query[at + 1] << 8) | query[at + 2];
            // Copying the header keeps the query's id in its first two bytes, by which the client
            // matches the reply. Cutting at the question's end drops additional records the client
            // may have sent after it.
            std::string reply(reinterpret_cast<char const*>(query), question_end);
            auto found = m_answers.find(name);
            // The high bit marks a response and the low bit is recursion desired. The next byte
            // says recursion is available, with code 0 for a known name or 3, NXDOMAIN, for an
            // unknown one.
            reply[2] = static_cast<char>(0x81);
            reply[3] = static_cast<char>(found == m_answers.end() ? 0x83 : 0x80);
            // The counts of answer, authority and additional records are cleared, since the
            // records themselves were cut off. The question count before them stays as the client
            // sent it.
            reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
            // Type 1 is an A query. A known name asked for another type, such as AAAA, gets
            // success with no records, which says that the name exists; NXDOMAIN there would deny
            // the name altogether.
            if (found != m_answers.end() && type == 1) {
                reply[7] = 1;
                in_addr address {};
                ::inet_pton(AF_INET, found->second.c_str(), &address);
                unsigned char const record[] = { 0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4 };
                reply.append(reinterpret_cast<char const*>(record), sizeof record);
                // inet_pton has already put the address in network byte order, so its 4 bytes go
                // out as they lie in memory.
                reply.append(reinterpret_cast<char const*>(&address), 4);
            }
            ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
        }
    }

    // Read by the serving thread without a lock, which holds only as long as nothing changes it
    // after the constructor.
    std::map<std::string, std::string> m_answers;
    int m_fd = -1;
    int m_port = 0;
    // Atomic because the destructor sets it from the test's thread while serve() reads it. The
    // same goes for m_queries, written by serve() and read by the test.
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_queries { 0 };
    std::thread m_thread;
};

// The name servers of the tests in this file, for the runtimes they make.
struct NameServersFor {
    // The setting is not tied to a runtime object, so it would reach into later tests if it were
    // not taken back. The destructor sets nullopt and not the earlier value, so two of these
    // cannot be nested.
    explicit NameServersFor(std::string servers) { http::set_name_servers(std::move(servers)); }
    ~NameServersFor() { http::set_name_servers(std::nullopt); }
};

http::Request request_to(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    return request;
}

// Blocks the calling thread until the handler has delivered the result. When the wait runs out it
// returns a Timeout error of its own, and nothing here cancels the fetch.
ErrorOr<http::Response> fetch_within(Runtime& runtime, http::Request request, std::chrono::milliseconds wait = 20s)
{
    // Shared with the handler, because a fetch that outlasts the wait may still answer after this
    // function has returned. A promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<ErrorOr<http::Response>>>();
    auto future = promise->get_future();
    http::start(runtime, std::move(request), runtime.make_sequence(),
        [promise](ErrorOr<http::Response> result) { promise->set_value(std::move(result)); });
    if (future.wait_for(wait) != std::future_status::ready)
        return std::unexpected(Error { "no answer in time", ErrorKind::Timeout });
    return future.get();
}

int process_threads()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // "Threads:" is 8 characters long, and stoi skips the blank space before the number.
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    }
    return -1;
}

// The count includes the descriptor that the listing itself holds open. That cancels out as long
// as such counts are compared only with each other.
int process_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

} // namespace

TEST(HttpNames, the_names_looked_up_are_those_libcurl_would_look_up)
{
    struct Case {
        char const* url;
        char const* proxy;
        char const* no_proxy;
        std::vector<std::string> names; // "host:port", "proxy " first for a proxy's
    };
    // Literal addresses and localhost names expect no look-up, and expected hosts are in lower
    // case without the final dot. With socks5h the proxy resolves the target, so only the proxy's
    // name is expected; with socks5 the client resolves the target too, and both names are, the
    // proxy's first.
    std::vector<Case> const cases = {
        { "http://example.test/", "", "", { "example.test:80" } },
        { "https://Example.TEST:8443/x", "", "", { "example.test:8443" } },
        { "http://example.test./", "", "", { "example.test:80" } },
        { "http://127.0.0.1:8080/", "", "", {} },
        { "http://[::1]:8080/", "", "", {} },
        { "http://localhost:8080/", "", "", {} },
        { "http://app.localhost/", "", "", {} },
        // Through a proxy only the proxy's name is looked up, on libcurl's default port.
        { "http://example.test/", "proxy.test", "", { "proxy proxy.test:1080" } },
        { "http://example.test/", "http://proxy.test:3128", "", { "proxy proxy.test:3128" } },
        { "https://example.test/", "https://user:pw@proxy.test", "", { "proxy proxy.test:443" } },
        { "http://127.0.0.1/", "http://proxy.test:3128", "", { "proxy proxy.test:3128" } },
        { "http://example.test/", "http://10.0.0.1:3128", "", {} },
        { "http://example.test/", "socks5h://proxy.test:1080", "", { "proxy proxy.test:1080" } },
        { "http://example.test/", "socks5://proxy.test:1080", "", { "proxy proxy.test:1080", "example.test:80" } },
        // NO_PROXY sends the request around the proxy, and its own name is looked up.
        { "http://example.test/", "http://proxy.test:3128", "*", { "example.test:80" } },
        { "http://api.example.test/", "http://proxy.test:3128", "other.test, .example.test",
            { "api.example.test:80" } },
        { "http://notexample.test/", "http://proxy.test:3128", "example.test", { "proxy proxy.test:3128" } },
        { "http://10.1.2.3/", "http://proxy.test:3128", "10.0.0.0/8", {} },
        { "http://11.1.2.3/", "http://proxy.test:3128", "10.0.0.0/8", { "proxy proxy.test:3128" } },
        { "http://[::1]/", "http://proxy.test:3128", "::1", {} },
    };
    for (auto const& each : cases) {
        auto url = Url::parse(each.url);
        ASSERT_TRUE(url) << each.url;
        std::vector<std::string> names;
        // Flattened to the form of the table, so that one comparison covers the order, the ports,
        // the proxy flag and any name missing or too many.
        for (auto const& name : http::detail::names_to_look_up(*url, each.proxy, each.no_proxy))
            names.push_back((name.proxy ? "proxy " : "") + name.host + ":" + std::to_string(name.port));
        EXPECT_EQ(names, each.names) << each.url << " through \"" << each.proxy << "\" unless " << each.no_proxy;
    }
}

TEST(HttpNames, a_name_is_looked_up_by_the_name_server_and_a_name_it_does_not_know_fails_as_such)
{
    NoProxyEnvironment no_proxy;
    auto server = TestHttpServer::start();
    ASSERT_TRUE(server);
    // Both names lead to loopback, where the HTTP server runs, so a fetch by either name can reach
    // it only if this name server was asked.
    TestNameServer names({ { "service.zephrin.test", "127.0.0.1" }, { "proxy.zephrin.test", "127.0.0.1" } });
    ASSERT_TRUE(names.ok());
    NameServersFor servers(names.address());
    Runtime runtime { RuntimeOptions { .workers = 2 } };

    auto answered = fetch_within(runtime, request_to(server->url("/echo", "service.zephrin.test")));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->status, 200);
    // Not an exact count: a look-up may ask for A and AAAA separately, and may repeat a query.
    EXPECT_GE(names.queries(), 1);

    // This name is not in the map, so the answer is NXDOMAIN. A target that cannot be resolved is
    // a Connect error, while a proxy that cannot be is a Proxy error, and is_name_lookup_failure
    // holds for both.
    auto unknown = fetch_within(runtime, request_to(server->url("/echo", "unknown.zephrin.test")));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Could not resolve host: unknown.zephrin.test");
    EXPECT_EQ(unknown.error().kind, ErrorKind::Connect);
    EXPECT_TRUE(http::is_name_lookup_failure(unknown.error()));

    // Through a proxy, the proxy's name is the one looked up; the address's never is.
    {
        // The runtime already exists when the variable is set, so the proxy has to be read for
        // each fetch. The test server plays the proxy. The target's name is not in the map, and
        // looking it up would fail the fetch.
        ScopedEnv proxy("HTTP_PROXY", server->url("", "proxy.zephrin.test"));
        auto proxied = fetch_within(runtime, request_to("http://elsewhere.zephrin.test/page"));
        ASSERT_TRUE(proxied) << proxied.error().message;
        EXPECT_EQ(nlohmann::json::parse(proxied->body)["proxied"], true);
    }
    {
        // The proxy's name is unknown to the name server, so the error has to name the proxy and
        // not the target.
        ScopedEnv proxy("HTTP_PROXY", "http://noproxy.zephrin.test:3128");
        auto refused = fetch_within(runtime, request_to(server->url("/echo")));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Could not resolve proxy: noproxy.zephrin.test");
        EXPECT_EQ(refused.error().kind, ErrorKind::Proxy);
        EXPECT_TRUE(http::is_name_lookup_failure(refused.error()));
    }
}

TEST(HttpNames, fetches_cancelled_against_a_silent_name_server_hold_nothing_and_stop_no_other_fetch)
{
    NoProxyEnvironment no_proxy;
    auto server = TestHttpServer::start();
    ASSERT_TRUE(server);
    auto silent = TestNameServer::silent();
    ASSERT_TRUE(silent->ok());
    NameServersFor servers(silent->address());
    Runtime runtime { RuntimeOptions { .workers = 2 } };
    // The runtime's own threads and descriptors, once a request has made them.
    ASSERT_TRUE(fetch_within(runtime, request_to(server->url("/count"))));
    int const threads_before = process_threads();
    int const descriptors_before = process_descriptors();

    constexpr int ROUNDS = 60;
    constexpr int EACH_ROUND = 200;
    int peak_threads = threads_before;
    int peak_descriptors = descriptors_before;
    std::chrono::steady_clock::duration slowest_healthy {};
    std::atomic<int> cancelled { 0 };
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<http::RequestHandle> handles;
        for (int each = 0; each < EACH_ROUND; ++each) {
            // The names run from never0 to never11999. As none comes twice, no look-up can share
            // the outcome of an earlier one.
            auto name = "never" + std::to_string(round * EACH_ROUND + each) + ".zephrin.test";
            handles.push_back(http::start(runtime, request_to("http://" + name + "/"), runtime.make_sequence(),
                [&cancelled](ErrorOr<http::Response> result) {
                    // Only the Cancelled kind counts. A fetch that ended in another way, say
                    // because its look-up timed out, leaves the total short of 60 * 200 = 12000
                    // and fails the check below.
                    if (!result && result.error().kind == ErrorKind::Cancelled)
                        ++cancelled;
                }));
        }
        // A fetch to a healthy server answers meanwhile.
        auto started = std::chrono::steady_clock::now();
        // Runs while this round's 200 look-ups are still unanswered. If they held the runtime's
        // threads, this fetch would be late.
        auto healthy = fetch_within(runtime, request_to(server->url("/count")), 5s);
        slowest_healthy = std::max(slowest_healthy, std::chrono::steady_clock::now() - started);
        ASSERT_TRUE(healthy) << "round " << round << ": " << healthy.error().message;
        // Sampled before the handles are cancelled, since the cancelling may release what the
        // look-ups hold and hide the peak.
        peak_threads = std::max(peak_threads, process_threads());
        peak_descriptors = std::max(peak_descriptors, process_descriptors());
        for (auto const& handle : handles)
            handle.cancel();
    }
    // Every cancelled fetch is answered at once, and nothing of theirs is left.
    EXPECT_TRUE(eventually([&] { return cancelled.load() == ROUNDS * EACH_ROUND; })) << cancelled.load();
    EXPECT_LT(slowest_healthy, 1s);
    // A look-up runs on the runtime's threads, and a fixed number at once, each with a
    // socket to the name server.
    EXPECT_LE(peak_threads, threads_before + 2);
    // A socket for each of a round's 200 look-ups would go far past the 40 allowed, so the bound
    // holds only if most of them wait their turn.
    EXPECT_LE(peak_descriptors, descriptors_before + 40);
    // The handlers having run does not show that the runtime has let go of the requests, so that
    // is checked on its own.
    EXPECT_TRUE(eventually([&] { return http::requests_in_flight(runtime) == 0; }));
    auto after = fetch_within(runtime, request_to(server->url("/count")), 1s);
    EXPECT_TRUE(after) << (after ? "" : after.error().message);
}

TEST(HttpNames, every_descriptor_a_fetch_opens_is_close_on_exec)
{
    NoProxyEnvironment no_proxy;
    auto server = TestHttpServer::start();
    ASSERT_TRUE(server);
    TestNameServer names(std::map<std::string, std::string> { { "service.zephrin.test", "127.0.0.1" } });
    ASSERT_TRUE(names.ok());
    NameServersFor servers(names.address());
    // Less the descriptor the listing reads through, whose number a later one may take.
    std::set<int> before;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code unreadable;
        // The listing's own descriptor links to a path under /proc, which tells it apart. Were it
        // number 9 and a fetch later opened a socket as 9, keeping 9 in `before` would hide that
        // socket from the check below. A link that cannot be read gives an empty path, and its
        // number is kept.
        if (!std::filesystem::read_symlink(entry.path(), unreadable).string().starts_with("/proc/"))
            before.insert(std::stoi(entry.path().filename().string()));
    }

    // A child the program starts gets none of them, nor does the program after a restart.
    Runtime runtime { RuntimeOptions { .workers = 2 } };
    ASSERT_TRUE(fetch_within(runtime, request_to(server->url("/count"))));
    // This fetch needs a look-up, so descriptors that the resolver opens and keeps are covered
    // too. Those closed again before the listing are not seen.
    ASSERT_TRUE(fetch_within(runtime, request_to(server->url("/count", "service.zephrin.test"))));
    std::vector<int> inherited;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        // fcntl gives -1 for a number that is no longer open, and such an entry is passed over.
        if (!before.contains(fd) && flags >= 0 && !(flags & FD_CLOEXEC))
            inherited.push_back(fd);
    }
    EXPECT_EQ(inherited, std::vector<int> {});
}

TEST(HttpNames, name_server_options_are_read_as_the_system_resolver_reads_them)
{
    using Options = http::detail::NameServerOptions;
    struct Case {
        char const* resolv_conf;
        // nullopt stands for a RES_OPTIONS that is not set.
        std::optional<std::string_view> res_options;
        Options expected;
    };
    // Whole structs are compared, so a field left out of an expected value must come out at its
    // default. Values out of bounds are clamped and not dropped: timeout:99 becomes 30 s and
    // timeout:0 becomes 1 s, while ndots:0 is kept as it is.
    Case const cases[] = {
        { "nameserver 127.0.0.1\n", std::nullopt, Options {} },
        { "options timeout:1 attempts:1\nnameserver 127.0.0.1\n", std::nullopt,
            Options { .timeout = 1s, .attempts = 1 } },
        // Lines add up, a later value wins, and unknown options and comments are passed over.
        { "options ndots:3 edns0\n# options rotate\noptions\trotate timeout:2\noptions timeout:3\n", std::nullopt,
            Options { .timeout = 3s, .ndots = 3, .rotate = true } },
        // glibc's bounds.
        { "options timeout:99 attempts:9 ndots:40\n", std::nullopt,
            Options { .timeout = 30s, .attempts = 5, .ndots = 15 } },
        { "options timeout:0 attempts:0 ndots:0\n", std::nullopt,
            Options { .timeout = 1s, .attempts = 1, .ndots = 0 } },
        // Not an `options` line.
        { "optionstimeout:1\nsearch options timeout:1\n", std::nullopt, Options {} },
        // RES_OPTIONS comes after the file.
        { "options timeout:4 attempts:3\n", "attempts:1 rotate",
            Options { .timeout = 4s, .attempts = 1, .rotate = true } },
    };
    for (auto const& each : cases) {
        auto const read = http::detail::name_server_options(each.resolv_conf, each.res_options);
        EXPECT_EQ(read, each.expected) << each.resolv_conf << " / " << each.res_options.value_or("");
    }
}
