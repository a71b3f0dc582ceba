/*
 * Tests the forwarding of a SOAP request over TLS with a client key held on a PKCS#11 token, and
 * the helpers that read HTTP replies and encode DER. The PctProxy tests share one software token
 * and one loopback server, and are skipped when the token reports something missing. settings()
 * redirects each connection to loopback while the URL keeps its real host name. forward() blocks
 * on a future that the runtime's callback fills, and the server leaves the raw request in
 * request.bin for recorded() to read. The HttpReply tests call the helpers directly, with no token
 * or server.
 */
#include "core/court_filing/http_reply.h"
#include "core/court_filing/pct_proxy.h"
#include "core/smart_card/softhsm_token.h"
#include "core/smart_card/token_listing.h"

#include "base/async/runtime.h"
#include "base/text/base64.h"
#include "support/http_test_server.h"

#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>

using namespace zephrin;
using namespace zephrin::court_filing;
using zephrin::testing::SoftHsmToken;

namespace {

// This name passes the host check; the redirect in settings() keeps the connection on loopback.
constexpr char const* HOST = "court.pst.processotelematico.giustizia.it";
using Steady = std::chrono::steady_clock;

// A server script of this folder on loopback.
std::optional<test_support::TestHttpServer> start_server(std::string const& script, std::vector<std::string> arguments)
{
    return test_support::TestHttpServer::start_script(
        ZEPHRIN_SOURCE_DIR "/tests/core/court_filing/" + script, std::move(arguments));
}

// Whether the server printed `line` `count` times more within 20 s.
bool server_says(process::Child& server, std::string const& line, size_t count = 1)
{
    std::string seen;
    pollfd ready { server.stdout_fd(), POLLIN, 0 };
    // The 20000 ms wait starts again for each byte.
    while (count > 0 && ::poll(&ready, 1, 20000) == 1) {
        // Reading single bytes takes nothing past the last counted line, so later output stays in
        // the pipe for the next call.
        char byte;
        // End of output or a read error means the line can no longer come.
        if (::read(server.stdout_fd(), &byte, 1) != 1)
            return false;
        if (byte != '\n') {
            seen += byte;
            continue;
        }
        // Other lines are skipped, and the text must match in full. A last line without its
        // newline is not counted.
        if (seen == line)
            --count;
        seen.clear();
    }
    return count == 0;
}

// The token, and the stand-in e-filing server on loopback, for the whole suite.
struct PctProxy : ::testing::Test {
    static inline std::unique_ptr<SoftHsmToken> s_token;
    static inline std::optional<test_support::TestHttpServer> s_server;
    // Zero also means "no port given" in settings(), which then falls back to this one.
    static inline uint16_t s_port = 0;
    static inline uint64_t s_slot = 0;

    static void SetUpTestSuite()
    {
        s_token = std::make_unique<SoftHsmToken>();
        // Returning here leaves the server unset; SetUp() then skips each test before its body can
        // use it.
        if (!s_token->missing.empty())
            return;
        ::setenv("SSL_CERT_FILE", s_token->file("ca.pem").c_str(), 1);
        // SSL_CERT_FILE, set just above, makes the client accept the server certificate issued by
        // the test CA. The last argument is the file the server records requests in.
        s_server = start_server("efiling_server.py",
            { s_token->file("server.pem").string(), s_token->file("server-key.pem").string(),
                s_token->file("ca.pem").string(), s_token->file("request.bin").string() });
        ASSERT_TRUE(s_server);
        s_port = static_cast<uint16_t>(s_server->port());
        auto tokens = smart_card::list_pkcs11_tokens(s_token->module, {});
        ASSERT_FALSE(tokens.empty());
        // The slot is taken from the listing because the number is not known beforehand.
        s_slot = tokens[0].slot;
    }
    static void TearDownTestSuite()
    {
        // The server goes first, since it was started with files that belong to the token.
        s_server.reset();
        s_token.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    void SetUp() override
    {
        if (!s_token->missing.empty())
            GTEST_SKIP() << "needs " << s_token->missing;
    }
    // A running exchange may still call the redirect, which writes m_asked_port. That member is
    // destroyed before m_runtime, so the runtime is shut down while both exist.
    void TearDown() override { m_runtime.shutdown(); }

    SoftHsmToken const& token() const { return *s_token; }

    // Every connection goes to the server (`port`, the e-filing stand-in's by default),
    // whatever the URL's port; the port asked for is kept for the test to see.
    PctSettings settings(uint16_t port = 0)
    {
        PctSettings settings;
        settings.redirect = [this, port](std::string const&, uint16_t asked) {
            m_asked_port = asked;
            return Endpoint { "127.0.0.1", port ? port : s_port };
        };
        settings.limits.read_timeout = std::chrono::seconds(10);
        return settings;
    }

    // The key id and the certificate have to belong together: "0aff" goes with rsa.der and "02"
    // with ec.der. The certificate file is sent on as base64.
    PctRequest request(std::string path, std::string key_id = "0aff", char const* certificate = "rsa.der")
    {
        return { token().module, s_slot, std::move(key_id),
            base64_encode(test_support::read_file_text(token().file(certificate))), token().pin,
            "https://" + std::string(HOST) + std::move(path), "urn:ping", "<Envelope/>" };
    }

    using Outcome = ErrorOr<records::PctProxyResponse>;

    // Starts the exchange on the runtime; the future has its outcome.
    std::future<Outcome> start(PctRequest sent, PctSettings settings)
    {
        // The lambda shares ownership, so the promise lives until the callback has run, and the
        // lambda stays copyable although a promise is not.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        forward_pct_request(m_runtime, std::move(sent), std::move(settings), m_runtime.make_sequence(),
            [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
        return future;
    }
    Outcome forward(PctRequest sent, PctSettings settings) { return start(std::move(sent), std::move(settings)).get(); }

    std::string recorded() const { return test_support::read_file_text(token().file("request.bin")); }

    // The program's own pool sizes.
    Runtime m_runtime { RuntimeOptions { 2, 16, 32 } };
    // Atomic because the redirect runs on a runtime thread while the test thread waits and later
    // reads it.
    std::atomic<uint16_t> m_asked_port = 0;
};

} // namespace

TEST_F(PctProxy, the_request_head_goes_out_byte_for_byte_and_a_chunked_reply_is_read_whole)
{
    // Both an RSA and an EC key are tried, since their signatures take different forms.
    for (auto [key_id, certificate] : { std::pair { "0aff", "rsa.der" }, std::pair { "02", "ec.der" } }) {
        // The query goes into the request line, but the fragment is dropped.
        auto response = forward(request("/chunked?a=1&b#frag", key_id, certificate), settings());
        ASSERT_TRUE(response) << certificate << ": " << response.error().message;
        // An HTTP status of 500 is still a reply, not an error. The body is the two chunks joined.
        EXPECT_EQ(json::write_text(*response), R"({"status":500,"body":"hello0123456789"})");
        EXPECT_EQ(recorded(),
            "POST /chunked?a=1&b HTTP/1.1\r\n"
            "Host: court.pst.processotelematico.giustizia.it\r\n"
            "User-Agent: Veltrix-PCT/1.0\r\n"
            "Content-Type: text/xml; charset=utf-8\r\n"
            "Content-Length: 11\r\n"
            "Connection: close\r\n"
            "SOAPAction: \"urn:ping\"\r\n"
            "\r\n"
            "<Envelope/>");
        // No port in the URL means the https default.
        EXPECT_EQ(m_asked_port.load(), 443);
    }
}

TEST_F(PctProxy, an_explicit_port_is_dialled_and_left_out_of_the_host_line_and_no_action_is_an_empty_one)
{
    auto sent = request("/fault");
    // The scheme is accepted in capitals. Port 8443 must reach the redirect without showing up in
    // the Host line.
    sent.url = "HTTPS://" + std::string(HOST) + ":8443/fault";
    sent.soap_action.reset();
    // One character but two bytes in UTF-8, so the length below has to be 2.
    sent.body = "è";
    auto response = forward(sent, settings());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "<soap:Fault>è</soap:Fault>");
    EXPECT_EQ(m_asked_port.load(), 8443);
    auto head = recorded();
    EXPECT_NE(head.find("\r\nHost: court.pst.processotelematico.giustizia.it\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSOAPAction: \"\"\r\n\r\n"), std::string::npos) << head;
}

TEST_F(PctProxy, replies_that_are_cut_short_too_large_or_not_http_fail_with_their_texts)
{
    auto limited = settings();
    // The limit covers the whole reply, head included, as the /exact/1000 case at the end shows.
    limited.limits.max_reply = 1000;
    struct Case {
        char const* path;
        char const* expected;
    };
    Case const cases[] = {
        { "/plain/1001", "error: risposta troppo grande" },
        { "/noheader", "error: risposta HTTP non valida" },
        { "/cut-chunk", "error: risposta HTTP incompleta" },
        { "/short-length", "error: risposta HTTP incompleta" },
        // A chunk size that is not a number is not read as the end of the body.
        { "/bad-chunk-size", "error: risposta HTTP non valida" },
    };
    for (auto const& each : cases) {
        auto response = forward(request(each.path), limited);
        ASSERT_FALSE(response) << each.path;
        EXPECT_EQ(response.error().message, each.expected) << each.path;
    }
    // Exactly 1000 bytes still pass. The head takes 19 of them, which leaves a body of 981.
    auto exact = forward(request("/exact/1000"), limited);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->body.size(), 1000u - std::string("HTTP/1.1 200 OK\r\n\r\n").size());
}

TEST_F(PctProxy, a_close_without_notify_after_the_reply_is_a_reply_and_before_it_a_tls_error)
{
    // Some servers close the socket without the TLS close_notify. That is accepted once a reply
    // has arrived, while a close with no reply remains a TLS error.
    auto abrupt = forward(request("/abrupt"), settings());
    ASSERT_TRUE(abrupt) << abrupt.error().message;
    EXPECT_EQ(json::write_text(*abrupt), R"({"status":200,"body":"done"})");

    auto silent = forward(request("/silent"), settings());
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message.starts_with("error: tls ")) << silent.error().message;

    // A status that cannot be read gives 0 and does not fail the exchange.
    auto odd = forward(request("/badstatus"), settings());
    ASSERT_TRUE(odd) << odd.error().message;
    EXPECT_EQ(odd->status, 0);
}

TEST_F(PctProxy, an_untrusted_server_or_a_wrong_pin_fails_before_anything_is_sent)
{
    auto wrong_pin = request("/chunked");
    wrong_pin.pin = "0000";
    auto response = forward(wrong_pin, settings());
    ASSERT_FALSE(response);
    // This text has no "error: " in front, unlike the other failures.
    EXPECT_EQ(response.error().message, "pin_incorrect");

    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    // The CA file is missing for this one exchange, so the server's certificate cannot be
    // verified. The variable is put back before the assertions, so that a failure here does not
    // upset the tests that follow.
    response = forward(request("/chunked"), settings());
    ::setenv("SSL_CERT_FILE", token().file("ca.pem").c_str(), 1);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("error: tls ")) << response.error().message;
}

TEST_F(PctProxy, urls_certificates_and_key_ids_are_checked_before_the_card)
{
    struct Case {
        std::string url;
        std::string certificate;
        std::string key_id;
        std::string expected;
    };
    // Only the base64 has to be valid here; the decoded "x" is no certificate at all.
    std::string good_certificate = base64_encode("x");
    // The scheme must be https and the host a real subdomain: the bare domain, the domain followed
    // by ".evil" and an IP address are refused. "0xff" fails because x is not a hex digit.
    Case const cases[] = {
        { "http://court.pst.processotelematico.giustizia.it/x", good_certificate, "0aff", "error: host non ammesso" },
        { "https://processotelematico.giustizia.it/x", good_certificate, "0aff", "error: host non ammesso" },
        { "https://processotelematico.giustizia.it.evil/x", good_certificate, "0aff", "error: host non ammesso" },
        { "https://127.0.0.1/x", good_certificate, "0aff", "error: host non ammesso" },
        { "mailto:a@processotelematico.giustizia.it", good_certificate, "0aff", "error: host non ammesso" },
        { "https://a.processotelematico.giustizia.it/x", "not base64", "0aff", "error: bad certificate" },
        { "https://a.processotelematico.giustizia.it/x", good_certificate, "0xff", "error: bad key id" },
    };
    for (auto const& each : cases) {
        // The module does not exist, so a check made after opening it would give another message
        // than the one expected.
        PctRequest sent { "/nonexistent/module.so", 0, each.key_id, each.certificate, "1234", each.url, std::nullopt,
            "" };
        auto response = forward(sent, settings());
        ASSERT_FALSE(response) << each.url;
        EXPECT_EQ(response.error().message, each.expected) << each.url;
    }
    // A relative URL fails while it is parsed, before the host check, and so has its own prefix.
    PctRequest relative { "/nonexistent/module.so", 0, "0aff", good_certificate, "1234", "/x", std::nullopt, "" };
    auto response = forward(relative, settings());
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("error: url ")) << response.error().message;
}

TEST_F(PctProxy, a_request_waiting_on_a_dripping_server_holds_no_card_lock)
{
    auto started = Steady::now();
    auto forwarded = start(request("/drip"), settings());
    // The server says when it has the request and starts to drip.
    ASSERT_TRUE(server_says(s_server->child(), "dripping"));

    auto listing_started = Steady::now();
    // Uses the same module as the running exchange, so a lock held for the whole exchange would
    // delay it.
    auto tokens = smart_card::list_pkcs11_tokens(s_token->module, {});
    auto listing_took = Steady::now() - listing_started;
    EXPECT_FALSE(tokens.empty());
    // The drip lasts six seconds; a listing that waited for it would take most of them.
    EXPECT_LT(listing_took, std::chrono::seconds(3));

    // What the cut reply makes of it does not matter here; that it took its time does.
    (void)forwarded.get();
    // The bound is one second under the drip's length to leave room for timing.
    EXPECT_GE(Steady::now() - started, std::chrono::seconds(5));
}

TEST_F(PctProxy, exchanges_with_servers_that_drip_hold_no_thread_and_each_ends_within_its_bound)
{
    // A byte every half second keeps each read well within its limit; only the bound
    // on the whole exchange ends it.
    auto server = start_server("dripping_server.py", { "0.5" });
    ASSERT_TRUE(server);
    auto port = static_cast<uint16_t>(server->port());
    auto dripping = settings(port);
    dripping.limits.read_timeout = std::chrono::seconds(2);
    dripping.limits.exchange_timeout = std::chrono::seconds(6);

    // More exchanges than the blocking pool has threads.
    constexpr size_t EXCHANGES = 20;
    auto started = Steady::now();
    std::vector<std::future<std::pair<Outcome, Steady::duration>>> exchanges;
    for (size_t i = 0; i < EXCHANGES; ++i) {
        auto promise = std::make_shared<std::promise<std::pair<Outcome, Steady::duration>>>();
        exchanges.push_back(promise->get_future());
        // Called directly and not through start(), so that the time is taken when the exchange
        // ends and not when the loop below reaches it.
        forward_pct_request(
            m_runtime, request("/"), dripping, m_runtime.make_sequence(), [promise, started](Outcome outcome) {
                promise->set_value({ std::move(outcome), Steady::now() - started });
            });
    }
    // Waits until all 20 exchanges are connected, so the work below runs while each is open.
    ASSERT_TRUE(server_says(server->child(), "connected", EXCHANGES));

    // The card listing and a file check, blocking-pool work as their commands are,
    // answer while every exchange waits on its server.
    auto asked = Steady::now();
    auto answered = std::make_shared<std::promise<std::pair<size_t, bool>>>();
    // The first function runs on the blocking pool, and its result is handed to the second on the
    // given sequence.
    m_runtime.run_blocking(
        [module = s_token->module] {
            return std::pair { smart_card::list_pkcs11_tokens(module, {}).size(),
                std::filesystem::exists(ZEPHRIN_SOURCE_DIR) };
        },
        m_runtime.make_sequence(), [answered](std::pair<size_t, bool> answer) { answered->set_value(answer); });
    auto answer = answered->get_future();
    // The bounded wait turns a blocked pool into a failed test; get() alone could hang.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The exchanges stay open for about six seconds, so work that had to wait for one of them
    // would miss this limit.
    EXPECT_LT(Steady::now() - asked, std::chrono::seconds(1));
    auto [tokens, exists] = answer.get();
    EXPECT_GE(tokens, 1u);
    EXPECT_TRUE(exists);

    for (auto& exchange : exchanges) {
        ASSERT_EQ(exchange.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto [outcome, took] = exchange.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "error: tls the exchange timed out");
        // Times count from before the first exchange began, so each must be at least 6 s. The
        // upper bound of 10 s also shows that they ran side by side, since 20 in a row would take
        // about two minutes.
        EXPECT_GE(took, dripping.limits.exchange_timeout);
        EXPECT_LT(took, dripping.limits.exchange_timeout + std::chrono::seconds(4));
    }
}

TEST(HttpReply, chunked_bodies_are_read_in_any_case_with_extensions_and_must_be_complete)
{
    // The header name and the coding are matched in any case, and chunked may follow other
    // codings. The whole name has to match, so the X- header below does not count.
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, Chunked\r\n"));
    EXPECT_FALSE(is_chunked("HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n"));
    // Sizes are hexadecimal: A is 10, for the ten digits. The extension after the semicolon and
    // the trailer are dropped, leaving 5 + 10 = 15 bytes.
    EXPECT_EQ(*dechunk("5\r\nhello\r\nA;x=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n"), "hello0123456789");
    // A plus sign and a blank around the size are accepted.
    EXPECT_EQ(*dechunk("+3 \r\nabc\r\n0\r\n\r\n"), "abc");
    // Without the closing chunk of size 0 the body is incomplete, even though its only chunk is
    // whole. The next line is cut inside the data, with 3 of 5 bytes.
    EXPECT_EQ(dechunk("5\r\nhello\r\n").error().message, "error: risposta HTTP incompleta");
    EXPECT_EQ(dechunk("5\r\nhel").error().message, "error: risposta HTTP incompleta");
    EXPECT_EQ(dechunk("").error().message, "error: risposta HTTP incompleta");
    EXPECT_EQ(dechunk("zz\r\nhello\r\n0\r\n\r\n").error().message, "error: risposta HTTP non valida");
}

TEST(HttpReply, the_status_is_the_second_field_of_the_first_line_or_zero)
{
    struct Case {
        char const* reply;
        uint16_t status;
    };
    // Repeated blanks count as one separator and a plus sign is accepted, so "   +201" gives 201.
    // 70000 does not fit in 16 bits, and a missing or negative number is not a status; these give
    // 0.
    Case const cases[] = { { "HTTP/1.1 404 Not Found\r\n\r\n", 404 }, { "HTTP/1.1   +201\r\n\r\n", 201 },
        { "HTTP/1.1 70000 Big\r\n\r\n", 0 }, { "HTTP/1.1\r\n\r\n", 0 }, { "HTTP/1.1 -1\r\n\r\n", 0 } };
    for (auto const& each : cases) {
        auto response = parse_reply(each.reply);
        ASSERT_TRUE(response) << each.reply;
        EXPECT_EQ(response->status, each.status) << each.reply;
    }
}

TEST(HttpReply, der_integers_drop_leading_zeros_and_keep_the_sign_bit_clear)
{
    // The lengths are given because the strings contain zero bytes, at which a plain C string
    // would end. The result is tag 02, length 1 and the value 7f.
    EXPECT_EQ(der_integer(std::string("\x00\x00\x7f", 3)), std::string("\x02\x01\x7f", 3));
    // 0x80 has its top bit set and would read as negative, so a zero byte goes in front and the
    // length becomes 2.
    EXPECT_EQ(der_integer(std::string("\x80", 1)), std::string("\x02\x02\x00\x80", 4));
    // One zero byte must remain, as an integer cannot be empty.
    EXPECT_EQ(der_integer(std::string("\x00\x00", 2)), std::string("\x02\x01\x00", 3));
    // The raw signature is two halves of equal size, here 01 and 80. They become 02 01 01 (3
    // bytes) and 02 02 00 80 (4 bytes), so the sequence after tag 30 has length 7.
    EXPECT_EQ(ecdsa_raw_to_der(std::string("\x01\x80", 2)), std::string("\x30\x07\x02\x01\x01\x02\x02\x00\x80", 9));
}
