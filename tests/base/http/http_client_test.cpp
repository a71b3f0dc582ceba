/*
 * Sends real requests to a test server on the loopback interface and checks both what the server
 * received and what the caller got back. A test builds a request with request_for, the fixture's
 * fetch runs it to its outcome, and the answer of /echo, a JSON account of the request as it
 * arrived, is taken apart by header_of and base64_decode. Where a request must fail before it is
 * sent, the server's own count from /count is compared before and after. Proxy variables and root
 * certificates are state of the whole process, so the tests that set them also have to take them
 * back.
 */
#include "base/http/http_client.h"
#include "base/text/ascii.h"
#include "support/http_fetch.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zephrin;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

// Decodes up to the first character outside the alphabet, which is normally the padding, and
// returns what it has by then; an empty text gives an empty string. Malformed input is not
// reported, it merely comes out shorter.
std::string base64_decode(std::string const& text)
{
    static std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // bits is how far value must be shifted right to reach the next whole byte, and is negative
    // while too few bits are in. For "aGk=": 'a' is 26 and bits becomes -2; 'G' is 6, value is
    // 1670, bits is 4, and 1670 >> 4 is 104, 'h'; 'k' is 36, bits is 2, and the low byte of the
    // shifted value is 105, 'i'; '=' ends the loop.
    int value = 0, bits = -8;
    for (char c : text) {
        auto index = alphabet.find(c);
        if (index == std::string::npos)
            break;
        value = (value << 6) + static_cast<int>(index);
        bits += 6;
        if (bits >= 0) {
            // The mask is needed because value is never cleared: bits of bytes already written
            // stay above the wanted eight.
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// A request built field by field: designated initializers that leave members out
// draw a warning from g++ 12.
http::Request request_for(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    return request;
}

// The change runs on the finished request before this returns, so a lambda passed here may capture
// the caller's locals by reference.
template<typename Change> http::Request request_for(std::string url, Change change)
{
    auto request = request_for(std::move(url));
    change(request);
    return request;
}

// Every byte outside the unreserved set as %XX, so a query value arrives as it was.
std::string percent_encoded(std::string_view text)
{
    std::string out;
    // The loop variable is unsigned so that a byte from 0x80 up formats as two hex digits; as a
    // negative char it would come out with a minus sign.
    for (unsigned char c : text) {
        if (ascii::is_alphanumeric(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Expects echo["headers"] to be an array of [name, value] pairs and returns the first match, names
// compared without regard to case. An absent header gives nullopt, which a test can tell from a
// header with an empty value.
std::optional<std::string> header_of(nlohmann::json const& echo, std::string const& name)
{
    for (auto const& pair : echo["headers"]) {
        auto key = pair[0].get<std::string>();
        if (ascii::equals_ignoring_case(key, name))
            return pair[1].get<std::string>();
    }
    return std::nullopt;
}

// The rules every request keeps (base/http/http_client.h), checked through the asynchronous
// client on a runtime the test's thread turns; base/http/http_async_test.cpp checks how
// requests wait on the runtime.
struct HttpClientTest : ::testing::Test {
    // Members are built in this order and destroyed in reverse: the proxy settings are dealt with
    // before the runtime exists, and the server goes away before the runtime does.
    NoProxyEnvironment no_proxy;
    TurnedRuntime turned;
    std::optional<TestHttpServer> server;

    void SetUp() override
    {
        server = TestHttpServer::start();
        // A fatal failure in SetUp keeps googletest from running the test body, which is why the
        // tests use server without checking it again.
        ASSERT_TRUE(server) << "the Python test server did not start";
    }

    ErrorOr<http::Response> fetch(http::Request request, http::Handlers handlers = {})
    {
        return fetch_to_end(turned, std::move(request), std::move(handlers));
    }

    // The count includes the request that asks for it, so two calls with nothing between them
    // differ by one. A failed fetch gives -1, and if both calls fail the comparison with before +
    // 1 is -1 against 0, so a dead server cannot pass for an unchanged count.
    int requests_seen()
    {
        auto response = fetch(request_for(server->url("/count")));
        return response ? nlohmann::json::parse(response->body)["count"].get<int>() : -1;
    }
};

} // namespace

TEST(HttpErrors, transport_failures_are_transient_by_kind_or_by_their_words)
{
    EXPECT_TRUE(http::is_transient_transport_error(Error::from("refused", ErrorKind::Connect)));
    EXPECT_TRUE(http::is_transient_transport_error(Error::from("slow", ErrorKind::Timeout)));
    // The kind alone would not make this one transient; the words do, and they are recognised
    // despite the capital letters.
    EXPECT_TRUE(http::is_transient_transport_error(Error::from("Connection Reset by peer", ErrorKind::Protocol)));
    EXPECT_FALSE(http::is_transient_transport_error(Error::from("invalid URL", ErrorKind::InvalidInput)));
    EXPECT_FALSE(http::is_transient_transport_error(Error::from("too many redirects", ErrorKind::Redirect)));
}

TEST_F(HttpClientTest, a_request_carries_its_method_headers_and_body)
{
    http::Request request;
    request.method = http::Method::Put;
    request.url = server->url("/echo?x=1");
    // A tab is a control character that a header value may hold, unlike those refused in the test
    // of split lines below.
    request.headers = { { "X-Token", "abc\tdef" }, { "Content-Type", "text/plain" } };
    // The explicit length, 5 + 1 + 5, keeps the zero byte and what follows it; built from the
    // literal alone, the string would end at "hello".
    request.body = std::string("hello\0world", 11);
    auto response = fetch(request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    // This lookup and the next use different letter cases, as header names are matched without
    // regard to case.
    EXPECT_EQ(response->header("x-test-server"), "yes");
    EXPECT_EQ(response->header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(response->url, server->url("/echo?x=1"));
    auto echo = nlohmann::json::parse(response->body);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["path"], "/echo?x=1");
    EXPECT_EQ(header_of(echo, "X-Token"), "abc\tdef");
    // The echo carries the body as base64 because JSON text cannot hold arbitrary bytes.
    EXPECT_EQ(base64_decode(echo["body"]), std::string("hello\0world", 11));
}

TEST_F(HttpClientTest, error_statuses_are_responses_not_failures)
{
    auto response = fetch(request_for(server->url("/status/503")));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 503);
    auto head = fetch(request_for(server->url("/echo"), [&](http::Request& r) { r.method = http::Method::Head; }));
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
}

TEST_F(HttpClientTest, a_multipart_form_streams_files_and_fields)
{
    // A small file, and files of megabytes, which go out through a larger upload buffer:
    // every byte in its place either way.
    for (size_t size : { size_t { 100000 }, size_t { 3 * 1024 * 1024 + 17 } }) {
        SCOPED_TRACE(size);
        TempDir dir;
        auto file = dir.path / "report.pdf";
        std::string content(size, '\0');
        // The pattern is (i * 7) % 23 added to 'a', so it runs a, h, o, v, f and repeats after 23
        // bytes. That period does not divide a power of two, so a buffer-sized block that is lost,
        // doubled or swapped breaks the pattern. The letters end at 'w', so the content holds no
        // line break or dash that could look like a boundary.
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + i * 7 % 23);
        // The stream is a temporary, destroyed at the end of this statement; that flushes and
        // closes the file before the request reads it.
        std::ofstream(file, std::ios::binary) << content;
        http::Request request;
        request.method = http::Method::Post;
        request.url = server->url("/echo");
        request.form = { http::FormPart::field("collection", "docs"),
            http::FormPart::from_file("files", file, "renamed.pdf", "application/pdf") };
        auto response = fetch(request);
        ASSERT_TRUE(response) << response.error().message;
        auto echo = nlohmann::json::parse(response->body);
        auto body = base64_decode(echo["body"]);
        // With value_or a missing header fails the expectation instead of throwing.
        EXPECT_TRUE(header_of(echo, "Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
        EXPECT_NE(body.find("name=\"collection\"\r\n\r\ndocs\r\n"), std::string::npos);
        // The content must stand unbroken between the part's headers and the line break that opens
        // the next boundary, so one missing, extra or misplaced byte makes the search fail. The
        // name sent is the one given to from_file, not the file's name on disk.
        EXPECT_NE(body.find("name=\"files\"; filename=\"renamed.pdf\"\r\nContent-Type: application/pdf\r\n\r\n"
                      + content + "\r\n--"),
            std::string::npos);
    }
}

TEST_F(HttpClientTest, a_missing_form_file_fails_with_its_os_error_before_anything_is_sent)
{
    int before = requests_seen();
    http::Request request;
    request.method = http::Method::Post;
    request.url = server->url("/echo");
    request.form = { http::FormPart::from_file("files", "/nonexistent/file.bin") };
    auto response = fetch(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Body);
    EXPECT_EQ(response.error().message, "/nonexistent/file.bin: No such file or directory (os error 2)");
    EXPECT_EQ(requests_seen(), before + 1); // only the count itself arrived
}

TEST_F(HttpClientTest, headers_that_could_split_a_line_are_refused_before_sending)
{
    int before = requests_seen();
    // In order: a line break in a value, a zero byte (kept by the explicit length), the DEL
    // character, then names with a space, with a colon, and with nothing in them.
    std::vector<http::Header> const refused[] = {
        { { "X-A", "a\r\nX-Injected: 1" } },
        { { "X-A", std::string("a\0b", 3) } },
        { { "X-A", "a\x7f" } },
        { { "X A", "b" } },
        { { "X-A:", "b" } },
        { { "", "b" } },
    };
    for (auto const& headers : refused) {
        auto response = fetch(request_for(server->url("/echo"), [&](http::Request& r) { r.headers = headers; }));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::InvalidInput) << response.error().message;
    }
    // The difference of one is the second count itself, so none of the refused requests reached
    // the server.
    EXPECT_EQ(requests_seen(), before + 1);
}

TEST_F(HttpClientTest, only_http_and_https_addresses_are_fetched)
{
    for (char const* url : { "ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1/", "data:text/plain,x" }) {
        auto response = fetch(request_for(url));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(response.error().message, "URL scheme is not allowed");
    }
    // An address without a scheme fails as unreadable, with its own message, and not as a scheme
    // that is not allowed.
    auto relative = fetch(request_for("/echo"));
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().message, "invalid URL: relative URL without a base");
}

TEST_F(HttpClientTest, redirects_are_followed_like_a_browser_and_only_to_http)
{
    auto post = [](std::string url) {
        return request_for(std::move(url), [](http::Request& r) {
            r.method = http::Method::Post;
            r.body = "payload";
            r.headers = { { "Authorization", "Bearer secret" } };
        });
    };

    // 303 continues with GET; the same origin keeps the credentials.
    auto response = fetch(post(server->url("/redirect?code=303&to=/echo")));
    ASSERT_TRUE(response) << response.error().message;
    auto echo = nlohmann::json::parse(response->body);
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["body"], "");
    EXPECT_EQ(header_of(echo, "Authorization"), "Bearer secret");
    // The response reports the address that finally answered, not the one first asked for.
    EXPECT_EQ(response->url, server->url("/echo"));

    // 307 keeps the method and the body; another host loses the credentials.
    response = fetch(post(server->url("/redirect?code=307&to=" + server->url("/echo", "localhost"))));
    ASSERT_TRUE(response) << response.error().message;
    echo = nlohmann::json::parse(response->body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(base64_decode(echo["body"]), "payload");
    // The target is the same test server under the name localhost, so a different host name is
    // enough to drop the header, even though the body is sent on.
    EXPECT_EQ(header_of(echo, "Authorization"), std::nullopt);

    auto refused = fetch(request_for(
        server->url("/redirect?to=/echo"), [&](http::Request& r) { r.redirects = http::Redirects::Refuse; }));
    ASSERT_TRUE(refused) << refused.error().message;
    // A refused redirect is no failure: the caller gets the redirect response itself, with its
    // location unfollowed.
    EXPECT_EQ(refused->status, 302);
    EXPECT_EQ(refused->header("location"), "/echo");

    // Each refused target is told by what was wrong with it.
    struct Refusal {
        char const* location;
        char const* text;
    };
    for (auto const& [location, text] : std::vector<Refusal> {
             { "file:///etc/passwd", "redirect to a URL scheme that is not allowed" },
             { "http://[fe80::1%25eth0]/", "redirect to an address that cannot be read: invalid IPv6 address" },
             { "http://[fe80::1%eth0]/", "redirect to an address that cannot be read: invalid IPv6 address" },
         }) {
        // The target travels inside a query value, so its own percent signs need encoding:
        // "%25eth0" is sent as "%2525eth0" and is "%25eth0" again once the server has decoded it.
        // Without this the two spellings of the IPv6 address could not be told apart.
        auto refusal = fetch(request_for(server->url("/redirect?to=" + percent_encoded(location))));
        ASSERT_FALSE(refusal) << location;
        EXPECT_EQ(refusal.error().kind, ErrorKind::Redirect) << location;
        EXPECT_EQ(refusal.error().message, text) << location;
    }

    // The chain is finite: /redirect leads to /redirect?to=/echo, and that leads to /echo. It
    // takes two redirects, one more than the limit of 1, so the second must fail.
    auto loop = fetch(request_for(
        server->url("/redirect?to=/redirect%3Fto%3D/echo"), [&](http::Request& r) { r.max_redirects = 1; }));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().message, "too many redirects");
}

TEST_F(HttpClientTest, a_body_is_handed_over_in_pieces_after_its_head_and_a_consumer_may_end_it)
{
    constexpr size_t SIZE = 5 * 1024 * 1024;
    auto url = server->url("/bytes?n=" + std::to_string(SIZE));
    int heads = 0;
    size_t total = 0, pieces = 0;
    http::Handlers handlers;
    // Counts a head only if its status is 200 and no body byte has come yet. The later check for
    // exactly 1 therefore catches a missing head, a late one and a repeated one.
    handlers.on_head = [&](http::ResponseHead const& head) { heads += head.status == 200 && total == 0; };
    handlers.on_chunk = [&](std::string chunk) {
        total += chunk.size();
        ++pieces;
    };
    auto head = fetch(request_for(url), handlers);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->status, 200);
    // The chunk handler took the bytes, so the returned response holds none of them.
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(total, SIZE);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(heads, 1);

    // The consumer of the first piece has had enough.
    http::RequestHandle handle;
    total = 0;
    http::Handlers stopping;
    // The handle is captured by reference because fetch_to_end receives its address only after
    // this lambda is made. The cancel comes from inside the chunk callback, while the request is
    // still running.
    stopping.on_chunk = [&](std::string chunk) {
        total += chunk.size();
        handle.cancel();
    };
    auto stopped = fetch_to_end(turned, request_for(url), stopping, &handle);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(stopped.error().message, "request cancelled");
    // Fewer bytes than the whole body shows that the cancel ended the transfer, and did not just
    // relabel a finished one.
    EXPECT_LT(total, SIZE);
}

TEST_F(HttpClientTest, a_refused_connection_carries_the_os_error)
{
    auto response = fetch(request_for("http://127.0.0.1:1/"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::Connect);
    // On Linux 111 is ECONNREFUSED; other platforms number it differently.
    EXPECT_EQ(response.error().os_error, 111);
    EXPECT_TRUE(response.error().message.ends_with("Connection refused (os error 111)")) << response.error().message;
}

TEST_F(HttpClientTest, the_proxy_comes_from_either_spelling_of_the_variables)
{
    // The test server answers requests in proxy form, so it stands in for a proxy here.
    auto proxy = "http://127.0.0.1:" + std::to_string(server->port());
    // The request is meant to succeed through the proxy alone. A direct attempt at this address
    // ends in a Connect error, which the bypass checks below rely on.
    auto target = std::string("http://127.0.0.2:9/x");
    for (char const* name : { "HTTP_PROXY", "http_proxy" }) {
        // Set for one round only, so the second spelling is tried without the first.
        ScopedEnv set(name, proxy);
        auto response = fetch(request_for(target));
        ASSERT_TRUE(response) << name << ": " << response.error().message;
        auto echo = nlohmann::json::parse(response->body);
        EXPECT_EQ(echo["proxied"], true) << name;
        EXPECT_EQ(echo["target"], target) << name;
    }
    {
        ScopedEnv upper("HTTP_PROXY", proxy);
        // Port 1 refuses connections, as an earlier test shows, so the fetch can succeed only if
        // the upper-case variable was chosen.
        ScopedEnv lower("http_proxy", "http://127.0.0.1:1");
        EXPECT_TRUE(fetch(request_for(target))) << "the upper-case spelling comes first";
        // Four ways to name the target: the exact address, a network range holding it, the
        // wildcard, and an entry further along a comma-separated list.
        for (char const* list : { "127.0.0.2", "127.0.0.0/8", "*", "other,127.0.0.2" }) {
            ScopedEnv bypass("NO_PROXY", list);
            auto direct = fetch(request_for(target));
            ASSERT_FALSE(direct) << list;
            EXPECT_EQ(direct.error().kind, ErrorKind::Connect) << list;
        }
        ScopedEnv empty("NO_PROXY", "");
        ScopedEnv lower_bypass("no_proxy", "127.0.0.2");
        EXPECT_FALSE(fetch(request_for(target))) << "an empty NO_PROXY gives way to no_proxy";
    }
    ScopedEnv https_only("HTTPS_PROXY", proxy);
    EXPECT_FALSE(fetch(request_for(target))) << "an http address takes no HTTPS_PROXY";
    // Asking for the https scheme finds the proxy, so the fetch above failed because of its scheme
    // and not because the variable went unread.
    EXPECT_EQ(http::proxy_from_environment("https").proxy, proxy);
    EXPECT_EQ(http::proxy_from_environment("http").proxy, "");
}

TEST(HttpClientTls, extra_roots_are_trusted_beside_the_system_roots)
{
    NoProxyEnvironment no_proxy;
    TempDir dir;
    auto ours = TestAuthority::make(dir.path, "ours");
    auto system = TestAuthority::make(dir.path, "system");
    // Without usable certificates there is nothing to check, so the test counts as skipped and not
    // as failed.
    if (!ours || !system)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    // Each server presents a certificate from a different authority, so which of the two can be
    // fetched tells which roots are in force.
    auto ours_server = TestHttpServer::start({ "--cert", ours->cert_file.string(), "--key", ours->key_file.string() });
    auto system_server
        = TestHttpServer::start({ "--cert", system->cert_file.string(), "--key", system->key_file.string() });
    ASSERT_TRUE(ours_server && system_server);
    // A system store of the test's own, holding only the "system" authority.
    http::set_system_root_certificates_file(system->ca_file);
    TurnedRuntime turned;
    auto fetch = [&](http::Request request) { return fetch_to_end(turned, std::move(request)); };

    auto ours_url = ours_server->url("/echo", "127.0.0.1", "https");
    auto system_url = system_server->url("/echo", "127.0.0.1", "https");
    auto refused = fetch(request_for(ours_url));
    ASSERT_FALSE(refused);
    // The kind matters: a server that was down would fail this fetch too, but not with a TLS
    // error.
    EXPECT_EQ(refused.error().kind, ErrorKind::Tls) << refused.error().message;
    EXPECT_TRUE(fetch(request_for(system_url)));

    // For one request only.
    auto once = fetch(request_for(ours_url, [&](http::Request& r) { r.extra_root_certificates = ours->ca_pem; }));
    EXPECT_TRUE(once) << once.error().message;
    // The same address was reached a moment ago with the extra roots. This would succeed if a
    // connection accepted under those roots were reused for a request that does not carry them.
    EXPECT_FALSE(fetch(request_for(ours_url))) << "a request's roots stay with that request";
    {
        // A parse made ahead and shared with the requests that carry the same text
        // stays with those requests too.
        auto parsed = http::parse_root_certificates(ours->ca_pem);
        // The parse reports how many certificates it found, and text without one gives zero. The
        // object lives to the end of this block, so it is held during both fetches below; the
        // request itself is given the text, not the parse.
        EXPECT_EQ(parsed.certificates, 1u);
        EXPECT_EQ(http::parse_root_certificates("no certificate").certificates, 0u);
        auto shared = fetch(request_for(ours_url, [&](http::Request& r) { r.extra_root_certificates = ours->ca_pem; }));
        EXPECT_TRUE(shared) << shared.error().message;
        EXPECT_FALSE(fetch(request_for(ours_url))) << "a parse held ahead is trusted by its requests alone";
    }

    // For every request, and the system's roots stay trusted.
    http::set_extra_root_certificates(ours->ca_pem);
    EXPECT_EQ(http::extra_root_certificates(), ours->ca_pem);
    auto accepted = fetch(request_for(ours_url));
    EXPECT_TRUE(accepted) << accepted.error().message;
    // The extra roots must add to the system store; if they replaced it, this server would now be
    // refused.
    auto still = fetch(request_for(system_url));
    EXPECT_TRUE(still) << still.error().message;

    // Both root settings apply to later requests in the whole process, so they are undone here,
    // and the fetch that follows checks that the first server is refused again.
    http::set_extra_root_certificates("");
    EXPECT_FALSE(fetch(request_for(ours_url)));
    http::set_system_root_certificates_file(std::nullopt);
}
