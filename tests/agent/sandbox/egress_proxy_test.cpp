/*
 * Drives a ProxyListener over real loopback sockets and checks what the client is answered, what
 * the user was asked and what reached the host behind. The fixture opens listeners whose question
 * is answered at once with a fixed yes or no, and notes each host asked. Two small name servers,
 * one silent and one with a table, take over the process's look-ups while they live. The tests on
 * deadlines and limits hand the listener a manual clock and count open connections, a number that
 * all listeners share, so they wait for it to settle before they compare it.
 */
#include "agent/sandbox/egress_proxy.h"

#include "base/files/fd.h"
#include "base/http/http_async.h"
#include "base/http/http_client.h"
#include "base/http/http_resolver.h"
#include "base/text/base64.h"
#include "support/eventually.h"
#include "support/loopback_sockets.h"
#include "support/manual_clock.h"
#include "support/scoped_env.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zephrin::agent::sandbox {
namespace {

    using test_support::loopback_listener;

    UniqueFd connect_to(uint16_t port) { return test_support::connect_to_loopback(port); }

    void send_text(int fd, std::string const& text)
    {
        // A fatal assertion leaves this helper and not the test that called it, so after a failed
        // send the test goes on to its own checks.
        ASSERT_EQ(::send(fd, text.data(), text.size(), 0), ssize_t(text.size()));
    }

    // Reads until the text holds `until` (or the peer ends).
    std::string receive(int fd, std::string_view until)
    {
        std::string text;
        char buffer[4096];
        // The text can run past `until`, since a read takes whatever has come. An end, an error or
        // a receive timeout set on the socket stops the loop with what there is, so callers judge
        // the text itself.
        while (text.find(until) == std::string::npos) {
            auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    // The header that carries the listener's credential, from its address.
    std::string credential_header(ProxyListener const& proxy)
    {
        auto url = proxy.url();
        auto start = url.find("//") + 2;
        auto credential = url.substr(start, url.find('@') - start);
        return "Proxy-Authorization: Basic " + base64_encode(credential) + "\r\n";
    }

    // The listeners of a test share one runtime and one list of asked hosts. The question may be
    // put on a thread of the runtime while the test body reads the list, so both sides take the
    // mutex.
    class Proxy : public ::testing::Test {
    protected:
        std::shared_ptr<ProxyListener> open(bool allow, ProxyOptions options = {})
        {
            auto listener = ProxyListener::open(
                runtime,
                [this, allow](std::string host, std::function<void(bool)> allowed) {
                    {
                        // The lock ends with this block, before allowed() is called, so that
                        // whatever the answer sets going does not run under it.
                        std::lock_guard lock(mutex);
                        asked.push_back(host);
                    }
                    allowed(allow);
                },
                std::move(options));
            EXPECT_TRUE(listener.has_value());
            return *listener;
        }

        http::NameLookUps look_ups()
        {
            // The callback refers to this local promise, so the function must not return before
            // get() has the value.
            std::promise<http::NameLookUps> counted;
            http::count_name_look_ups(
                runtime, runtime.make_sequence(), [&](http::NameLookUps counts) { counted.set_value(counts); });
            return counted.get_future().get();
        }

        Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };
        std::mutex mutex;
        std::vector<std::string> asked;
    };

    TEST_F(Proxy, ATunnelIsMadeOnlyAfterItsHostWasAllowedAndCarriesBothWays)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(true);
        auto client = connect_to(proxy->port());
        send_text(client.get(),
            "CONNECT 127.0.0.1:" + std::to_string(upstream_port) + " HTTP/1.1\r\nHost: x\r\n"
                + credential_header(*proxy) + "\r\n");
        // The 200 can come before the test accepts anything: the kernel completes a connection to
        // a listening socket on its own and keeps it in the queue until accept4 takes it.
        EXPECT_TRUE(receive(client.get(), "\r\n\r\n").starts_with("HTTP/1.1 200"));
        UniqueFd served(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
        send_text(client.get(), "ping");
        EXPECT_EQ(receive(served.get(), "ping"), "ping");
        send_text(served.get(), "pong");
        EXPECT_EQ(receive(client.get(), "pong"), "pong");
        std::lock_guard lock(mutex);
        // One question for the whole tunnel, and it names the host without its port.
        EXPECT_EQ(asked, std::vector<std::string> { "127.0.0.1" });
    }

    TEST_F(Proxy, APlainRequestIsForwardedInOriginFormWithoutWhatSpokeToTheProxy)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(true);
        auto client = connect_to(proxy->port());
        // The host is written LocalHost here and expected as "localhost" in the list below: the
        // user is asked about the lower-case name, without the port.
        send_text(client.get(),
            "GET http://LocalHost:" + std::to_string(upstream_port)
                + "/a/b?c=d HTTP/1.1\r\nHost: localhost\r\nProxy-Connection: keep-alive\r\n"
                  "Accept: */*\r\n"
                + credential_header(*proxy) + "\r\n");
        UniqueFd served(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
        auto head = receive(served.get(), "\r\n\r\n");
        EXPECT_TRUE(head.starts_with("GET /a/b?c=d HTTP/1.1\r\n")) << head;
        EXPECT_NE(head.find("Accept: */*\r\n"), std::string::npos) << head;
        // The client sent no Connection header of its own; the proxy has to add this one, as it
        // carries a single request on each connection to the host.
        EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
        // The prefix takes in both Proxy-Connection and Proxy-Authorization, the second of which
        // holds the listener's credential and must not get to the host.
        EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked, std::vector<std::string> { "localhost" });
    }

    TEST_F(Proxy, AHostTheUserRefusedGetsAnAnswerThatSaysSoAndNoConnection)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(false);
        auto const credential = credential_header(*proxy);
        // The tunnel and the plain request are both tried, since each has a request form of its
        // own and a refusal has to hold for either.
        for (std::string request :
            { "CONNECT 127.0.0.1:" + std::to_string(upstream_port) + " HTTP/1.1\r\n" + credential + "\r\n",
                "GET http://127.0.0.1:" + std::to_string(upstream_port) + "/ HTTP/1.1\r\n" + credential + "\r\n" }) {
            auto client = connect_to(proxy->port());
            send_text(client.get(), request);
            auto answer = receive(client.get(), "host.\n");
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
            EXPECT_NE(answer.find("the user did not allow this host"), std::string::npos) << answer;
        }
        // Nothing reached the upstream's queue.
        timeval none { 0, 100000 };
        ::setsockopt(upstream.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        // SO_RCVTIMEO bounds accept as well as reads, so with an empty queue this gives up after
        // 100 ms and returns -1. A connection made by the proxy would already be waiting there.
        EXPECT_LT(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC), 0);
    }

    TEST_F(Proxy, ARequestWhoseHostCannotBeReadOrWithoutTheCredentialIsRefusedUnasked)
    {
        auto proxy = open(true);
        auto const credential = credential_header(*proxy);
        // The four are a control character in the host, an https address in a plain request, a
        // port above 65535 and no request line at all. The last has no credential either and still
        // gets 400 rather than 407, so the request line is judged first.
        for (std::string request : { "CONNECT bad\x01host:443 HTTP/1.1\r\n" + credential + "\r\n",
                 "GET https://a.example/ HTTP/1.1\r\n" + credential + "\r\n",
                 "CONNECT a.example:99999 HTTP/1.1\r\n" + credential + "\r\n", std::string("nonsense\r\n\r\n") }) {
            auto client = connect_to(proxy->port());
            send_text(client.get(), request);
            // Head lines end in \r\n, so "\n\n" does not occur in a head; the read goes on into
            // the body or to the end of the connection.
            EXPECT_TRUE(receive(client.get(), "\n\n").starts_with("HTTP/1.1 400")) << request;
        }
        // Without the listener's own credential, or with another's, nothing is asked.
        for (std::string header : { std::string(), std::string("Proxy-Authorization: Basic c2FuZGJveDp4\r\n") }) {
            auto client = connect_to(proxy->port());
            send_text(client.get(), "CONNECT 127.0.0.1:1 HTTP/1.1\r\n" + header + "\r\n");
            EXPECT_TRUE(receive(client.get(), "\n\n").starts_with("HTTP/1.1 407")) << header;
        }
        std::lock_guard lock(mutex);
        // This proxy's user would have said yes to anything, so the empty list shows that each
        // request was refused before the question.
        EXPECT_TRUE(asked.empty());
    }

    // A name server on loopback that never reads its queries, and the runtime's
    // look-ups pointed at it for as long as it lives.
    class SilentNameServer {
    public:
        SilentNameServer()
            : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            // The socket is bound though it is never read: a query to a port nobody holds would be
            // answered with an ICMP error, and the look-up could fail at once instead of waiting.
            // Port 0 lets the kernel choose, and getsockname then tells which port it chose.
            EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
            http::set_name_servers("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
        }
        // The body runs before the members are destroyed, so the setting is taken back while the
        // socket is still open.
        ~SilentNameServer() { http::set_name_servers(std::nullopt); }

    private:
        UniqueFd m_fd;
    };

    // A name /etc/hosts gives 127.0.0.1 that is no loopback name of its own (the
    // machine's name, in most containers).
    std::optional<std::string> hosts_file_name_of_127_0_0_1()
    {
        std::ifstream hosts("/etc/hosts");
        std::string line;
        while (std::getline(hosts, line)) {
            std::istringstream words(line.substr(0, line.find('#')));
            std::string address;
            std::string name;
            if (!(words >> address) || address != "127.0.0.1")
                continue;
            while (words >> name) {
                if (!is_loopback_host(name))
                    return name;
            }
        }
        return std::nullopt;
    }

    TEST_F(Proxy, ASilentNameServerHoldsNoOtherHostBehindItAndAnEndedCommandFreesItsLookUps)
    {
        // Declared before the proxy, so it is destroyed after it, and the look-ups stay pointed at
        // this server for as long as the proxy has connections.
        SilentNameServer silent;
        // Long enough that the silent look-ups are still waiting when the others are done.
        test_support::ScopedEnv options("RES_OPTIONS", "timeout:30 attempts:5");
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        timeval limit { 10, 0 };
        ::setsockopt(upstream.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // The hosts file's name of 127.0.0.1 is one the user lets lead there.
        auto const listed = hosts_file_name_of_127_0_0_1();
        auto proxy = open(true,
            { .loopback = true, .loopback_names = listed ? std::vector { *listed } : std::vector<std::string> {} });
        auto const credential = credential_header(*proxy);
        // Three more than can be looked up at one time, so that some have to queue.
        size_t const quiet_hosts = http::detail::NameResolver::MAX_LOOKUPS + 3;
        std::vector<UniqueFd> quiet;
        for (size_t at = 0; at < quiet_hosts; ++at) {
            quiet.push_back(connect_to(proxy->port()));
            send_text(quiet.back().get(),
                "CONNECT quiet" + std::to_string(at) + ".test:443 HTTP/1.1\r\n" + credential + "\r\n");
        }
        // The first number is the look-ups under way and the second those waiting for a turn:
        // MAX_LOOKUPS + 3 hosts fill every turn and leave 3 in the queue.
        http::NameLookUps const held { http::detail::NameResolver::MAX_LOOKUPS, 3 };
        ASSERT_TRUE(test_support::eventually([&] { return look_ups() == held; }));

        // A name of the hosts file, a loopback name and an address each reach their host
        // while every name server's turn is taken.
        std::vector<std::string> near { "localhost", "127.0.0.1" };
        // The row depends on the machine's hosts file, so a machine without such a name runs the
        // test with the other two rows and says so.
        if (listed)
            near.push_back(*listed);
        else
            std::cout << "/etc/hosts names no host of 127.0.0.1 but localhost: its row is left out\n";
        for (auto const& host : near) {
            auto client = connect_to(proxy->port());
            send_text(client.get(),
                "CONNECT " + host + ":" + std::to_string(upstream_port) + " HTTP/1.1\r\n" + credential + "\r\n");
            EXPECT_TRUE(receive(client.get(), "\r\n\r\n").starts_with("HTTP/1.1 200")) << host;
            UniqueFd served(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
            send_text(client.get(), "ping");
            EXPECT_EQ(receive(served.get(), "ping"), "ping") << host;
        }
        // The counts have not moved, so none of the near hosts took a turn or stood in the queue.
        EXPECT_EQ(look_ups(), held);

        // A client that hangs up gives its turn to the next in the queue.
        quiet.front().reset();
        // One of the three waiting takes the freed turn: as many are under way as before, and 2
        // still wait.
        ASSERT_TRUE(test_support::eventually([&] {
            return look_ups() == http::NameLookUps { http::detail::NameResolver::MAX_LOOKUPS, 2 };
        }));

        // The command's end ends every look-up its connections wait on, and them.
        proxy.reset();
        // Both counts go to zero, the queued look-ups as well as those under way. The listener
        // ends them on the runtime's threads, so the test polls for it.
        EXPECT_TRUE(test_support::eventually([&] { return look_ups() == http::NameLookUps {}; }));
        // Starts at 1 because the first client was closed above. The others see their connection
        // end without a single byte of an answer.
        for (size_t at = 1; at < quiet.size(); ++at)
            EXPECT_EQ(receive(quiet[at].get(), "\n\n"), "");
    }

    // A name server on loopback that answers from a table: each name's IPv4 and IPv6
    // addresses (none for a type it lacks), for as long as it lives.
    class TableNameServer {
    public:
        // An absent address is not an absent name: a name in the table without the type asked for
        // gets a reply with no error and no record, while a name the table lacks is answered as
        // not existing.
        struct Entry {
            std::optional<std::array<uint8_t, 4>> v4;
            std::optional<std::array<uint8_t, 16>> v6;
        };

        explicit TableNameServer(std::map<std::string, Entry> table)
            : m_table(std::move(table))
            , m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
            // The timeout lets serve() look at its stop token at least every 100 ms. Without it
            // recvfrom would block with no query coming, and the join at destruction would hang.
            timeval tick { 0, 100000 };
            ::setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            // Started after the socket is bound and its timeout set, since serve() uses both from
            // its first step.
            m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
            http::set_name_servers("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
        }
        ~TableNameServer()
        {
            http::set_name_servers(std::nullopt);
            // This just asks the thread to stop; the join comes when m_thread is destroyed, after
            // this body.
            m_thread.request_stop();
        }

        // The names asked, in order.
        std::vector<std::string> asked() const
        {
            std::lock_guard lock(m_mutex);
            return m_asked;
        }

    private:
        void serve(std::stop_token const& stop)
        {
            while (!stop.stop_requested()) {
                uint8_t query[512];
                sockaddr_in from {};
                socklen_t from_size = sizeof from;
                auto got
                    = ::recvfrom(m_fd.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
                // A DNS header takes 12 bytes, and the shortest question 5 more: an empty name's
                // zero byte, two of type and two of class. The test also catches the -1 of a
                // timeout, after which the loop looks at the stop token again.
                if (got < 17)
                    continue;
                // The question's name, label by label.
                size_t at = 12;
                std::string name;
                // Each label is a length byte and its characters, and a zero byte ends the name.
                // For dev.test the bytes are 3 d e v 4 t e s t 0: `at` goes from 12 to 16 to 21,
                // and the name is joined with a dot.
                while (at < size_t(got) && query[at] != 0) {
                    size_t const length = query[at];
                    if (!name.empty())
                        name += '.';
                    name.append(reinterpret_cast<char const*>(query + at + 1), length);
                    at += length + 1;
                }
                if (at + 5 > size_t(got))
                    continue;
                // `at` is on the name's zero byte, and two bytes of type and two of class follow
                // it. For dev.test, with `at` 21, the type is in bytes 22 and 23 and the question
                // ends at 26.
                size_t const question_end = at + 5;
                uint16_t const type = uint16_t(query[at + 1] << 8 | query[at + 2]);
                {
                    std::lock_guard lock(m_mutex);
                    // Noted before the reply is sent, so once a test has seen an effect of the
                    // reply the name is in the list. There is one entry a query: a name asked for
                    // both address types appears twice.
                    m_asked.push_back(name);
                }
                std::vector<uint8_t> rdata;
                if (auto entry = m_table.find(name); entry != m_table.end()) {
                    // Types 1 and 28 are DNS's A and AAAA records. Any other type leaves rdata
                    // empty and gets a reply without a record.
                    if (type == 1 && entry->second.v4)
                        rdata.assign(entry->second.v4->begin(), entry->second.v4->end());
                    if (type == 28 && entry->second.v6)
                        rdata.assign(entry->second.v6->begin(), entry->second.v6->end());
                }
                bool const known = m_table.contains(name);
                // The reply starts as a copy of the header and the question, which keeps the id by
                // which the resolver matches it to its query.
                std::vector<uint8_t> reply(query, query + question_end);
                reply[2] = 0x81;
                // The low four bits are the response code: 0 for no error and 3 for a name that
                // does not exist. A resolver takes the second as final for the name, so it is kept
                // for names the table lacks.
                reply[3] = known ? 0x80 : 0x83;
                reply[6] = 0;
                reply[7] = rdata.empty() ? 0 : 1;
                // The authority and additional counts. The query may have carried an additional
                // record, which the copy cut off at the question's end, so its count must not stay
                // behind.
                reply[8] = reply[9] = reply[10] = reply[11] = 0;
                if (!rdata.empty()) {
                    // The first two bytes point back to offset 12, where the question's name
                    // stands. Then come the type, the class 1, a lifetime of 60 seconds and the
                    // length of the address. For dev.test's IPv4 address the whole reply is 26 +
                    // 12 + 4 = 42 bytes.
                    uint8_t const record[] = { 0xc0, 0x0c, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, 0,
                        uint8_t(rdata.size()) };
                    reply.insert(reply.end(), std::begin(record), std::end(record));
                    reply.insert(reply.end(), rdata.begin(), rdata.end());
                }
                ::sendto(m_fd.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
            }
        }

        std::map<std::string, Entry> const m_table;
        UniqueFd m_fd;
        mutable std::mutex m_mutex;
        std::vector<std::string> m_asked;
        // Declared last, so it is destroyed first: its destructor joins serve() while the table,
        // the socket, the mutex and the list it uses still exist.
        std::jthread m_thread;
    };

    constexpr std::array<uint8_t, 4> LOOPBACK_V4 { 127, 0, 0, 1 };
    constexpr std::array<uint8_t, 16> MAPPED_LOOPBACK { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1 };

    // Whether the listener has no connection waiting within a short while.
    bool nothing_accepted(int listener)
    {
        // The wait is cut to 200 ms for this one accept. Afterwards the listener gets a limit of
        // 10 seconds, whatever it had before, so that a later accept in the test ends too if
        // nothing comes.
        timeval brief { 0, 200000 };
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        UniqueFd accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        timeval limit { 10, 0 };
        ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return !accepted;
    }

    // Whether the peer has ended the connection (rather than saying nothing for a while).
    bool ended(int fd)
    {
        timeval brief { 2, 0 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        char byte = 0;
        auto const got = ::recv(fd, &byte, 1, 0);
        // A reset counts as an end, since the kernel sends one instead of a plain close when the
        // closing side had bytes it had not read. A timeout gives false, and so does a byte that
        // came, which is then used up.
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    bool still_open(int fd)
    {
        timeval brief { 0, 100000 };
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
        char byte = 0;
        // Open here means that nothing came within 100 ms: an end gives 0 and waiting data gives
        // 1, and both return false. MSG_PEEK leaves such data for a later read.
        auto const got = ::recv(fd, &byte, 1, MSG_PEEK);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    TEST_F(Proxy, ANameIsJudgedByTheAddressItResolvesToAndThatAddressIsTheOneReached)
    {
        TableNameServer names({ { "example.test", { LOOPBACK_V4, MAPPED_LOOPBACK } },
            { "mapped.test", { std::nullopt, MAPPED_LOOPBACK } }, { "dev.test", { LOOPBACK_V4, std::nullopt } },
            { "private.test", { std::array<uint8_t, 4> { 10, 1, 2, 3 }, std::nullopt } },
            { "metadata.test", { std::array<uint8_t, 4> { 169, 254, 169, 254 }, std::nullopt } } });
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto const port = std::to_string(upstream_port);

        struct Case {
            char const* what;
            bool loopback;
            std::vector<std::string> listed;
            std::string host;
            bool reached;
            // Null in the row that is reached, whose branch goes on to the next case before this
            // is made into a string.
            char const* refused_address;
        };
        std::vector<Case> const cases {
            { "an allowed name that leads to loopback", false, {}, "example.test", false, "127.0.0.1" },
            { "the same with loopback servers on", true, {}, "example.test", false, "127.0.0.1" },
            { "only a mapped IPv6 loopback address", true, {}, "mapped.test", false, "127.0.0.1" },
            { "a private address", true, {}, "private.test", false, "10.1.2.3" },
            { "a link-local address", false, {}, "metadata.test", false, "169.254.169.254" },
            { "a listed name while loopback servers are off", false, { "dev.test" }, "dev.test", false, "127.0.0.1" },
            { "a listed name while loopback servers are on", true, { "DEV.test" }, "dev.test", true, nullptr },
        };
        for (auto const& item : cases) {
            // The options are given when a listener is opened, so each row has a listener, and
            // with it a credential, of its own.
            auto proxy = open(true, { .loopback = item.loopback, .loopback_names = item.listed });
            auto client = connect_to(proxy->port());
            send_text(client.get(),
                "CONNECT " + item.host + ":" + port + " HTTP/1.1\r\n" + credential_header(*proxy) + "\r\n");
            // A tunnel's answer is a head without a body, while a refusal has its reason in the
            // body, so the two are read to different ends.
            auto answer = receive(client.get(), item.reached ? "\r\n\r\n" : "\n\n");
            if (item.reached) {
                EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << item.what << ": " << answer;
                UniqueFd served(::accept4(upstream.get(), nullptr, nullptr, SOCK_CLOEXEC));
                EXPECT_TRUE(served) << item.what;
                continue;
            }
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << item.what << ": " << answer;
            EXPECT_NE(answer.find(std::string("resolved to ") + item.refused_address), std::string::npos)
                << item.what << ": " << answer;
            EXPECT_TRUE(nothing_accepted(upstream.get())) << item.what;
        }
        // Each name was asked of the user before it was looked up: a listed one alone
        // passed unasked.
        std::lock_guard lock(mutex);
        // Seven rows make six questions: dev.test was asked about in the row with loopback servers
        // off and passed unasked in the row with them on.
        EXPECT_EQ(asked.size(), cases.size() - 1);
    }

    TEST_F(Proxy, ANameTheUserRefusedIsNeverLookedUp)
    {
        TableNameServer names({ { "secret-in-a-name.test", { LOOPBACK_V4, std::nullopt } } });
        auto proxy = open(false);
        auto client = connect_to(proxy->port());
        send_text(client.get(), "CONNECT secret-in-a-name.test:443 HTTP/1.1\r\n" + credential_header(*proxy) + "\r\n");
        EXPECT_TRUE(receive(client.get(), "\n\n").starts_with("HTTP/1.1 403"));
        // A look-up by itself would carry the name to a name server, so the user's no has to come
        // before it. The 403 has been read by now, so the request is over when the list is
        // checked.
        EXPECT_TRUE(names.asked().empty());
    }

    // A plain HTTP server that takes one connection, reads what comes until the proxy
    // ends it, and answers the first head with a body and a kept-alive connection.
    struct OneAnswerServer {
        UniqueFd served;
        std::string received;

        void serve(int listener, std::string const& answer)
        {
            served = UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            ASSERT_TRUE(served);
            // Stops at the end of the head, though bytes of the body that came in the same read
            // are kept too. The answer goes out without waiting for the body; rest() collects what
            // is still to come.
            received = receive(served.get(), "\r\n\r\n");
            send_text(served.get(), answer);
        }
        // What else reached the server, once the proxy has ended the connection (or a
        // while of nothing has passed).
        std::string rest()
        {
            timeval brief { 1, 0 };
            ::setsockopt(served.get(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
            // None of the texts sent in these tests holds a zero byte, so this reads until the
            // connection ends or one second passes without data.
            auto more = receive(served.get(), std::string(1, '\0'));
            received += more;
            return more;
        }
    };

    TEST_F(Proxy, EachPlainRequestIsARequestOfItsOwnAndNothingPastItsBodyReachesTheHost)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(true);
        auto const credential = credential_header(*proxy);
        auto const base = "http://127.0.0.1:" + std::to_string(upstream_port);
        // What follows each first request on its connection: another request, for
        // another host, carrying the command's credential and a cookie.
        std::string const next
            = "GET http://never-allowed.test/ HTTP/1.1\r\nCookie: session=1\r\n" + credential + "\r\n";
        // The host offers to keep its connection in two headers. The checks below want
        // "Connection: close" and no "keep-alive" at all in what the client gets, so the proxy has
        // to drop both and put in its own.
        std::string const kept_alive
            = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=60\r\nContent-Length: 2\r\n\r\nok";
        struct Case {
            char const* what;
            std::string request;
            std::string body;
            std::string answer;
            std::string answer_body;
        };
        std::vector<Case> const cases {
            { "no body", "GET " + base + "/one HTTP/1.1\r\nHost: elsewhere.test\r\n" + credential + "\r\n", "",
                kept_alive, "ok" },
            { "a body of a length", "POST " + base + "/two HTTP/1.1\r\nContent-Length: 5\r\n" + credential + "\r\n",
                "hello", kept_alive, "ok" },
            { "a chunked body",
                "POST " + base + "/three HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + credential + "\r\n",
                "5\r\nhello\r\n0\r\n\r\n", kept_alive, "ok" },
            { "a chunked answer", "GET " + base + "/four HTTP/1.1\r\n" + credential + "\r\n", "",
                "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "2\r\nok\r\n0\r\n\r\n" },
            { "an empty answer", "GET " + base + "/five HTTP/1.1\r\n" + credential + "\r\n", "",
                "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n", "" },
        };
        for (auto const& item : cases) {
            auto client = connect_to(proxy->port());
            // The request, its body and the next request go out in one send, so the bytes past the
            // body can already be with the proxy while it passes on the first request.
            send_text(client.get(), item.request + item.body + next);
            OneAnswerServer server;
            server.serve(upstream.get(), item.answer);
            // The whole answer, and then the command's side ends: the host kept its
            // connection, the proxy did not.
            auto const answer = receive(client.get(), std::string(1, '\0'));
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 2")) << item.what << ": " << answer;
            EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << item.what << ": " << answer;
            EXPECT_EQ(answer.find("keep-alive"), std::string::npos) << item.what << ": " << answer;
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), item.answer_body) << item.what;
            // Has to run before `received` is looked at: serve() stopped at the end of the head,
            // and a body or a stray second request may come after it.
            server.rest();
            // Compared for equality, so a single byte past the body fails. The chunked body has to
            // arrive with its chunk sizes, "5\r\nhello\r\n0\r\n\r\n", and not unpacked.
            EXPECT_EQ(server.received.substr(server.received.find("\r\n\r\n") + 4), item.body) << item.what;
            // The Host header comes from the request's address: the first row's elsewhere.test is
            // replaced, and rows that sent no Host get one.
            EXPECT_NE(
                server.received.find("Host: 127.0.0.1:" + std::to_string(upstream_port) + "\r\n"), std::string::npos)
                << item.what << ": " << server.received;
            EXPECT_EQ(server.received.find("Proxy-"), std::string::npos) << item.what << ": " << server.received;
            EXPECT_EQ(server.received.find("never-allowed"), std::string::npos) << item.what;
            EXPECT_EQ(server.received.find("elsewhere.test"), std::string::npos) << item.what;
        }
        std::lock_guard lock(mutex);
        // The second request was not merely refused: its host was never put to the user, so the
        // bytes were not taken as a request at all.
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "never-allowed.test"), 0);
    }

    TEST_F(Proxy, AnAnswerThatComesBeforeTheWholeBodyReachesTheCommandWhole)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(true);
        auto client = connect_to(proxy->port());
        // Of the 1000000 bytes announced, 5 come now and 65536 after the answer was sent. The body
        // is never whole, so a proxy that waited for its end before passing on the answer would
        // hang here.
        send_text(client.get(),
            "PUT http://127.0.0.1:" + std::to_string(upstream_port) + "/big HTTP/1.1\r\nContent-Length: 1000000\r\n"
                + credential_header(*proxy) + "\r\nfirst");
        OneAnswerServer server;
        server.serve(upstream.get(), "HTTP/1.1 413 Content Too Large\r\nContent-Length: 4\r\n\r\nnope");
        // The command goes on sending its body meanwhile; the proxy reads and drops it
        // rather than resetting the connection under the answer.
        send_text(client.get(), std::string(64 * 1024, 'x'));
        auto const answer = receive(client.get(), std::string(1, '\0'));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nnope")) << answer;
    }

    TEST_F(Proxy, AFoldedHeaderLineIsRefusedAndNothingReachesTheHost)
    {
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto proxy = open(true);
        auto const credential = credential_header(*proxy);
        auto const target = "127.0.0.1:" + std::to_string(upstream_port);
        // A line that begins with a space or a tab continues the header before it. In the first
        // request the continuation holds the credential, which would go along to the host if
        // headers were dropped by the name at the start of each line.
        for (std::string request :
            { "GET http://" + target + "/ HTTP/1.1\r\n" + credential + "X-Note: a\r\n " + credential + "\r\n",
                "CONNECT " + target + " HTTP/1.1\r\n" + credential + "X-Note: a\r\n\tb\r\n\r\n" }) {
            auto client = connect_to(proxy->port());
            send_text(client.get(), request);
            EXPECT_TRUE(receive(client.get(), "\n\n").starts_with("HTTP/1.1 400")) << request;
        }
        EXPECT_TRUE(nothing_accepted(upstream.get()));
    }

    TEST_F(Proxy, AConnectionWithoutAWholeHeadIsClosedAtTheDeadline)
    {
        // Declared before the proxy, which is given its address, so the clock is destroyed after
        // it.
        ManualClock clock;
        auto proxy = open(true, { .clock = &clock });
        auto silent = connect_to(proxy->port());
        auto partial = connect_to(proxy->port());
        // The blank line that ends a head is left off. Having sent something must not put the
        // deadline off: this connection has to close at the same moment as the one that sent
        // nothing.
        send_text(partial.get(), "CONNECT 127.0.0.1:1 HTTP/1.1\r\n" + credential_header(*proxy));
        // The deadline's timers are started as the connections are taken.
        ASSERT_TRUE(test_support::eventually([&] { return clock.pending() == 2; }));
        // One second short of the deadline both are still open, and the second added below lands
        // exactly on it, so the test pins the moment and not just the fact of closing.
        clock.advance(ProxyListener::HEAD_DEADLINE - std::chrono::seconds(1));
        EXPECT_TRUE(still_open(silent.get()));
        EXPECT_TRUE(still_open(partial.get()));
        clock.advance(std::chrono::seconds(1));
        EXPECT_TRUE(ended(silent.get()));
        EXPECT_TRUE(ended(partial.get()));
        // The client can see its connection end a moment before the place is given back, so the
        // count is polled.
        EXPECT_TRUE(test_support::eventually([] { return ProxyListener::connections_open() == 0; }));
    }

    TEST_F(Proxy, ACommandsConnectionsPastItsShareAreRefusedAtOnceAndLeaveTheOthersTheirs)
    {
        ManualClock clock;
        auto proxy = open(true, { .clock = &clock });
        auto share = ProxyListener::command_share();
        std::vector<UniqueFd> held;
        for (size_t at = 0; at < share; ++at)
            held.push_back(connect_to(proxy->port()));
        // connect returns once the kernel has made the connection, which can be before the proxy
        // has taken it. The share has to be counted as full before the extra ones are tried.
        ASSERT_TRUE(test_support::eventually([&] { return ProxyListener::connections_open() == share; }));
        // Past the share: accepted and closed, without a head or a deadline.
        for (int at = 0; at < 3; ++at) {
            auto extra = connect_to(proxy->port());
            EXPECT_TRUE(ended(extra.get()));
        }
        // The newcomers are turned away and the oldest connection stays; none is dropped to make
        // room.
        EXPECT_TRUE(still_open(held.front().get()));
        EXPECT_EQ(ProxyListener::connections_open(), share);

        // Another command's listener still serves a whole request at once.
        uint16_t upstream_port = 0;
        auto upstream = loopback_listener(upstream_port);
        auto other = open(true, { .clock = &clock });
        auto client = connect_to(other->port());
        send_text(client.get(),
            "CONNECT 127.0.0.1:" + std::to_string(upstream_port) + " HTTP/1.1\r\n" + credential_header(*other)
                + "\r\n");
        EXPECT_TRUE(receive(client.get(), "\r\n\r\n").starts_with("HTTP/1.1 200"));

        // A connection that ends gives its place back.
        held.pop_back();
        // The share and the other listener's tunnel made share + 1 connections, so one closed
        // leaves share. Polled, because the next connection would be refused if it came before the
        // place was free.
        ASSERT_TRUE(test_support::eventually([&] { return ProxyListener::connections_open() == share; }));
        auto again = connect_to(proxy->port());
        EXPECT_TRUE(still_open(again.get()));
    }

    // Connections accepted elsewhere (in a command's network namespace) come to the proxy
    // side by side, each on a strand of its own: no more of them are held than the share.
    TEST_F(Proxy, ConnectionsTakenSideBySideHoldNoMoreThanTheShare)
    {
        // This clock is never moved on, so no connection is closed by its deadline and each one
        // closed was refused.
        ManualClock clock;
        auto proxy = open(true, { .clock = &clock });
        auto const share = ProxyListener::command_share();
        uint16_t port = 0;
        auto listening = loopback_listener(port);
        ASSERT_EQ(::listen(listening.get(), 512), 0);
        std::vector<UniqueFd> clients;
        size_t const given = share + 200;
        for (size_t at = 0; at < given; ++at) {
            clients.push_back(connect_to(port));
            // Each connect is followed by its own accept, so the queue does not fill. The
            // descriptor is moved into take(), and the client's end stays in the list to show what
            // became of it.
            proxy->take(UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        }
        auto closed = [&] {
            size_t count = 0;
            for (auto const& client : clients) {
                pollfd ready { client.get(), POLLIN, 0 };
                // A client whose connection is held has nothing to read, while a closed one is
                // readable, its end being what there is to read. The zero timeout makes this a
                // look and not a wait.
                if (::poll(&ready, 1, 0) == 1)
                    ++count;
            }
            return count;
        };
        // Every connection given is either held or closed once the proxy took them all.
        ASSERT_TRUE(test_support::eventually([&] { return closed() + ProxyListener::connections_open() == given; }));
        EXPECT_EQ(ProxyListener::connections_open(), share);
        EXPECT_EQ(closed(), given - share);
    }

    TEST_F(Proxy, AllCommandsTogetherHoldNoMoreThanTheBudgetOfDescriptors)
    {
        rlimit descriptors {};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
        // A small limit of the test's own, so that a few hundred connections reach the
        // budget; the test's sockets and the proxy's together stay below it.
        struct RestoreLimit {
            // Made before the limit is changed and ahead of the listeners and sockets, so the old
            // limit comes back after they are gone, and also when an assertion leaves the test
            // early.
            rlimit limit;
            ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
        } restore { descriptors };
        rlimit small = descriptors;
        // Just the soft limit is lowered: the hard one is copied as it is, since a process without
        // privileges could not raise it again. The smaller of the two is taken because a soft
        // limit above the hard one would be refused.
        small.rlim_cur = std::min<rlim_t>(descriptors.rlim_max, 400);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
        auto const budget = ProxyListener::connection_budget();
        // Each connection holds two of the process's descriptors at most.
        EXPECT_LE(budget * 2, small.rlim_cur / 2);
        auto const share = ProxyListener::command_share();
        EXPECT_LT(share, budget);
        ManualClock clock;
        std::vector<std::shared_ptr<ProxyListener>> commands;
        std::vector<UniqueFd> held;
        // As many commands as can each hold a full share. If the budget were 100 and the share 30,
        // three commands would hold 90 and leave room for 10.
        size_t const whole_commands = budget / share;
        for (size_t command = 0; command < whole_commands; ++command) {
            commands.push_back(open(true, { .clock = &clock }));
            for (size_t at = 0; at < share; ++at)
                held.push_back(connect_to(commands.back()->port()));
        }
        ASSERT_TRUE(
            test_support::eventually([&] { return ProxyListener::connections_open() == whole_commands * share; }));
        // What the division left over, which is less than a share and may be zero. The last
        // listener therefore stays below its own share, and the refusal that follows can come from
        // the common budget alone.
        auto const room = budget - whole_commands * share;
        auto last = open(true, { .clock = &clock });
        for (size_t at = 0; at < room; ++at)
            held.push_back(connect_to(last->port()));
        ASSERT_TRUE(test_support::eventually([&] { return ProxyListener::connections_open() == budget; }));
        auto refused = connect_to(last->port());
        EXPECT_TRUE(ended(refused.get()));
        EXPECT_EQ(ProxyListener::connections_open(), budget);
    }

} // namespace
} // namespace zephrin::agent::sandbox
