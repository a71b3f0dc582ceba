#include "core/court_filing/http_reply.h"
#include "core/court_filing/pct_proxy.h"
#include "core/smart_card/softhsm_token.h"
#include "core/smart_card/token_listing.h"

#include "base/base64.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

using namespace zephrin;
using namespace zephrin::court_filing;
using zephrin::testing::read_binary;
using zephrin::testing::SoftHsmToken;

namespace {

constexpr char const* HOST = "court.pst.processotelematico.giustizia.it";

// The token, and the stand-in e-filing server on loopback, for the whole suite.
struct PctProxy : ::testing::Test {
    static inline std::unique_ptr<SoftHsmToken> s_token;
    static inline std::optional<process::Child> s_server;
    static inline uint16_t s_port = 0;
    static inline uint64_t s_slot = 0;

    static void SetUpTestSuite()
    {
        s_token = std::make_unique<SoftHsmToken>();
        if (!s_token->missing.empty())
            return;
        ::setenv("SSL_CERT_FILE", s_token->file("ca.pem").c_str(), 1);
        process::SpawnOptions options;
        options.program = "/usr/bin/python3";
        options.arguments = { ZEPHRIN_SOURCE_DIR "/tests/core/court_filing/efiling_server.py",
            s_token->file("server.pem").string(), s_token->file("server-key.pem").string(),
            s_token->file("ca.pem").string(), s_token->file("request.bin").string() };
        options.stderr_stream = process::Stream::Inherit;
        auto child = process::Child::spawn(options);
        ASSERT_TRUE(child) << child.error().message;
        s_server = std::move(*child);
        std::string line;
        pollfd ready { s_server->stdout_fd(), POLLIN, 0 };
        while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 20000) == 1) {
            char buffer[64];
            auto count = ::read(s_server->stdout_fd(), buffer, sizeof(buffer));
            if (count <= 0)
                break;
            line.append(buffer, static_cast<size_t>(count));
        }
        s_port = static_cast<uint16_t>(std::stoi(line));
        auto tokens = smart_card::list_pkcs11_tokens(s_token->module, {});
        ASSERT_FALSE(tokens.empty());
        s_slot = tokens[0].slot;
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        s_token.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    void SetUp() override
    {
        if (!s_token->missing.empty())
            GTEST_SKIP() << "needs " << s_token->missing;
    }

    SoftHsmToken const& token() const { return *s_token; }

    // Every connection goes to the server, whatever the URL's port; the port asked for
    // is kept for the test to see.
    PctSettings settings()
    {
        PctSettings settings;
        settings.connect = [this](std::string const&, uint16_t port, PctLimits const&) -> ErrorOr<UniqueFd> {
            m_asked_port = port;
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(s_port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                return make_error("error: connect " + os_error_text(errno));
            return fd;
        };
        settings.limits.read_timeout = std::chrono::seconds(10);
        return settings;
    }

    PctRequest request(std::string path, std::string key_id = "0aff", char const* certificate = "rsa.der")
    {
        return { token().module, s_slot, std::move(key_id), base64_encode(read_binary(token().file(certificate))),
            token().pin, "https://" + std::string(HOST) + std::move(path), "urn:ping", "<Envelope/>" };
    }

    std::string recorded() const { return read_binary(token().file("request.bin")); }

    uint16_t m_asked_port = 0;
};

} // namespace

TEST_F(PctProxy, the_request_head_goes_out_byte_for_byte_and_a_chunked_reply_is_read_whole)
{
    for (auto [key_id, certificate] : { std::pair { "0aff", "rsa.der" }, std::pair { "02", "ec.der" } }) {
        auto response = forward_pct_request(request("/chunked?a=1&b#frag", key_id, certificate), settings());
        ASSERT_TRUE(response) << certificate << ": " << response.error().message;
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
        EXPECT_EQ(m_asked_port, 443);
    }
}

TEST_F(PctProxy, an_explicit_port_is_dialled_and_left_out_of_the_host_line_and_no_action_is_an_empty_one)
{
    auto sent = request("/fault");
    sent.url = "HTTPS://" + std::string(HOST) + ":8443/fault";
    sent.soap_action.reset();
    sent.body = "è";
    auto response = forward_pct_request(sent, settings());
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "<soap:Fault>è</soap:Fault>");
    EXPECT_EQ(m_asked_port, 8443);
    auto head = recorded();
    EXPECT_NE(head.find("\r\nHost: court.pst.processotelematico.giustizia.it\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nSOAPAction: \"\"\r\n\r\n"), std::string::npos) << head;
}

TEST_F(PctProxy, replies_that_are_cut_short_too_large_or_not_http_fail_with_their_texts)
{
    auto limited = settings();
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
        auto response = forward_pct_request(request(each.path), limited);
        ASSERT_FALSE(response) << each.path;
        EXPECT_EQ(response.error().message, each.expected) << each.path;
    }
    auto exact = forward_pct_request(request("/exact/1000"), limited);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->body.size(), 1000u - std::string("HTTP/1.1 200 OK\r\n\r\n").size());
}

TEST_F(PctProxy, a_close_without_notify_after_the_reply_is_a_reply_and_before_it_a_tls_error)
{
    auto abrupt = forward_pct_request(request("/abrupt"), settings());
    ASSERT_TRUE(abrupt) << abrupt.error().message;
    EXPECT_EQ(json::write_text(*abrupt), R"({"status":200,"body":"done"})");

    auto silent = forward_pct_request(request("/silent"), settings());
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().message.starts_with("error: tls ")) << silent.error().message;

    auto odd = forward_pct_request(request("/badstatus"), settings());
    ASSERT_TRUE(odd) << odd.error().message;
    EXPECT_EQ(odd->status, 0);
}

TEST_F(PctProxy, an_untrusted_server_or_a_wrong_pin_fails_before_anything_is_sent)
{
    auto wrong_pin = request("/chunked");
    wrong_pin.pin = "0000";
    auto response = forward_pct_request(wrong_pin, settings());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "pin_incorrect");

    ::setenv("SSL_CERT_FILE", "/nonexistent/ca.pem", 1);
    response = forward_pct_request(request("/chunked"), settings());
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
    std::string good_certificate = base64_encode("x");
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
        PctRequest sent { "/nonexistent/module.so", 0, each.key_id, each.certificate, "1234", each.url, std::nullopt,
            "" };
        auto response = forward_pct_request(sent, settings());
        ASSERT_FALSE(response) << each.url;
        EXPECT_EQ(response.error().message, each.expected) << each.url;
    }
    PctRequest relative { "/nonexistent/module.so", 0, "0aff", good_certificate, "1234", "/x", std::nullopt, "" };
    auto response = forward_pct_request(relative, settings());
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message.starts_with("error: url ")) << response.error().message;
}

TEST_F(PctProxy, a_request_waiting_on_a_dripping_server_holds_no_card_lock)
{
    auto started = std::chrono::steady_clock::now();
    auto forwarded = std::async(std::launch::async, [&] { return forward_pct_request(request("/drip"), settings()); });
    // The server says when it has the request and starts to drip.
    std::string line;
    pollfd ready { s_server->stdout_fd(), POLLIN, 0 };
    while (line.find("dripping\n") == std::string::npos && ::poll(&ready, 1, 20000) == 1) {
        char byte;
        if (::read(s_server->stdout_fd(), &byte, 1) != 1)
            break;
        line += byte;
    }
    ASSERT_NE(line.find("dripping\n"), std::string::npos);

    auto listing_started = std::chrono::steady_clock::now();
    auto tokens = smart_card::list_pkcs11_tokens(s_token->module, {});
    auto listing_took = std::chrono::steady_clock::now() - listing_started;
    EXPECT_FALSE(tokens.empty());
    // The drip lasts six seconds; a listing that waited for it would take most of them.
    EXPECT_LT(listing_took, std::chrono::seconds(3));

    // What the cut reply makes of it does not matter here; that it took its time does.
    (void)forwarded.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpReply, chunked_bodies_are_read_in_any_case_with_extensions_and_must_be_complete)
{
    EXPECT_TRUE(is_chunked("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, Chunked\r\n"));
    EXPECT_FALSE(is_chunked("HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n"));
    EXPECT_EQ(*dechunk("5\r\nhello\r\nA;x=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n"), "hello0123456789");
    EXPECT_EQ(*dechunk("+3 \r\nabc\r\n0\r\n\r\n"), "abc");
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
    EXPECT_EQ(der_integer(std::string("\x00\x00\x7f", 3)), std::string("\x02\x01\x7f", 3));
    EXPECT_EQ(der_integer(std::string("\x80", 1)), std::string("\x02\x02\x00\x80", 4));
    EXPECT_EQ(der_integer(std::string("\x00\x00", 2)), std::string("\x02\x01\x00", 3));
    EXPECT_EQ(ecdsa_raw_to_der(std::string("\x01\x80", 2)), std::string("\x30\x07\x02\x01\x01\x02\x02\x00\x80", 9));
}
