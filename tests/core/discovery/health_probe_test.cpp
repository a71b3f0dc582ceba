/*
 * Checks the health probe at two levels: the plain rules it is built from, fed with literal input,
 * and whole probes sent to a small Python server on loopback. For the second kind the fixture
 * starts a server for each test, builds a context that loads authorities from the test's own
 * folders, and blocks on a runtime turned by the test's thread until the probe reports back. Trust
 * is changed through files on disk and through the file of system roots set in the HTTP layer, so
 * the order matters: files are written or removed before the probe that should see the change, and
 * that setting is put back afterwards.
 */
#include "base/async/runtime.h"
#include "base/http/http_client.h"
#include "base/log.h"
#include "core/discovery/health_probe.h"
#include "core/network/trusted_ca_fixture.h"
#include "core/network/trusted_ca_startup.h"
#include "support/http_test_server.h"
#include "support/turned_runtime.h"

#include <gmock/gmock.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::discovery;
using namespace zephrin::network::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Debian's interpreter starts far faster than a version manager's shim.
std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The stand-in appliance of fixtures/probe_server.py, plain or with a certificate.
class ProbeServer {
public:
    // Yields nothing when the script does not start, so callers assert on the result before they
    // use it. Without a certificate the script gets no arguments and the URLs say http.
    static std::optional<ProbeServer> start(std::optional<Issued> const& certificate = std::nullopt)
    {
        std::vector<std::string> arguments;
        if (certificate)
            arguments = { certificate->certificate.string(), certificate->key.string() };
        auto server = test_support::TestHttpServer::start_script(
            ZEPHRIN_SOURCE_DIR "/tests/core/discovery/fixtures/probe_server.py", std::move(arguments));
        if (!server)
            return std::nullopt;
        // The scheme follows from the same optional that filled the arguments, so url() cannot
        // disagree with what the server was told to speak.
        return ProbeServer(std::move(*server), certificate ? "https" : "http");
    }

    // The address is given as a literal, so a probe of this server needs no name lookup.
    std::string url(std::string_view path) const { return m_server.url(std::string(path), "127.0.0.1", m_scheme); }

private:
    ProbeServer(test_support::TestHttpServer server, std::string scheme)
        : m_server(std::move(server))
        , m_scheme(std::move(scheme))
    {
    }

    test_support::TestHttpServer m_server;
    std::string m_scheme;
};

// Collects the application log's records while it lives.
class LogCapture {
public:
    // The forwarder holds a pointer to this object, so the capture has to stay where it was built;
    // its mutex already rules out copying and moving. The level is dropped, and each line is the
    // target, one space and the message.
    LogCapture()
    {
        log::set_forwarder([this](log::Level, std::string_view target, std::string_view message) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(std::string(target) + " " + std::string(message));
        });
    }
    // The destructor's body runs before the members are destroyed, so the forwarder is taken away
    // while the mutex and the vector still exist.
    ~LogCapture() { log::set_forwarder({}); }

    // Returns a copy made under the lock, so a test can look through it freely; records that
    // arrive later are not in it.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    // Guards m_lines between a thread that logs and the one that reads.
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A port on loopback that nothing listens on: bound, never listened to, then closed.
uint16_t closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the kernel to pick a free one.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The length goes in as the room available and comes back as the size used. The call replaces
    // the zero port with the one the kernel chose, so it has to come before the close.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is held in network byte order: 40000 is stored as the bytes 9C 40 and must be
    // turned round before it is printed into a URL.
    return ntohs(address.sin_port);
}

// Gives each test its own folders, server and runtime. Probes within one test share that runtime,
// so whatever one probe leaves behind in it, such as an open connection, is there for the next.
class HealthProbeTest : public TrustedCaEnvironment {
protected:
    void SetUp() override
    {
        TrustedCaEnvironment::SetUp();
        // The shell returns non-zero both when the interpreter is missing and when its ssl module
        // cannot be imported. The skip returns from SetUp with m_server still empty; the test body
        // is then not run, though TearDown is.
        if (std::system((python() + " -c 'import ssl' >/dev/null 2>&1").c_str()) != 0)
            GTEST_SKIP() << "python3 with its ssl module is missing";
        m_server = ProbeServer::start();
        // A fatal failure here also keeps the body from running, which is what lets url()
        // dereference m_server without a check.
        ASSERT_TRUE(m_server) << "python3 could not start the probe server";
    }

    void TearDown() override
    {
        // This setting outlives the fixture object. Some tests point it at a file under their own
        // root, so it is cleared after every test, or later ones would go on using that path.
        http::set_system_root_certificates_file(std::nullopt);
        TrustedCaEnvironment::TearDown();
    }

    // The loader captures the folders by value and reads the disk only when it is called. A bundle
    // written before a probe is therefore seen by that probe.
    ProbeContext context() const
    {
        // The local variable hides the method of the same name, so this-> is needed: a plain call
        // would name the variable inside its own initializer.
        auto folders = this->folders();
        return { folders, [folders] { return network::load_trusted_ca_certificates(folders, {}); } };
    }

    // The probe as the command runs it, on a runtime this test's thread turns.
    records::HealthProbeResult probe(std::string const& url, std::optional<uint64_t> timeout_ms = std::nullopt,
        std::optional<ProbeContext> given = {})
    {
        // The lambda can capture by reference because wait() does not return until the result is
        // there, so url, timeout_ms and given outlive the probe.
        return m_turned.wait<records::HealthProbeResult>([&](Sequence sequence,
                                                             std::function<void(records::HealthProbeResult)> done) {
            // Unless a test passes its own context, a new one is built for each probe, so no
            // certificates are remembered here from one probe to the next.
            probe_box_health(given ? *given : context(), m_turned.runtime, sequence, url, timeout_ms, std::move(done));
        });
    }

    std::string url(std::string_view path) const { return m_server->url(path); }

    std::optional<ProbeServer> m_server;
    // Declared after the server and so destroyed before it: the runtime ends while the server
    // object still exists.
    test_support::TurnedRuntime m_turned;
};

} // namespace

TEST(HealthProbeRules, the_time_out_is_brought_into_half_a_second_to_thirty_seconds)
{
    struct Case {
        std::optional<uint64_t> given;
        int64_t expected;
    };
    // An absent value gives the default of 5000 ms, while 0 is a given value and is raised to 500.
    // 501 and 30000 pass unchanged, so nothing is rounded. UINT64_MAX shows that the limit is
    // applied before the conversion to a signed count: converted first it would be -1 and end at
    // 500 instead of 30000.
    for (auto [given, expected] : std::initializer_list<Case> { { std::nullopt, 5000 }, { 0, 500 }, { 100, 500 },
             { 500, 500 }, { 501, 501 }, { 30000, 30000 }, { 60000, 30000 }, { UINT64_MAX, 30000 } }) {
        EXPECT_EQ(probe_timeout(given).count(), expected) << (given ? std::to_string(*given) : "absent");
    }
}

TEST(HealthProbeRules, failures_are_classified_in_the_order_of_the_rules)
{
    struct Case {
        char const* description;
        bool timed_out;
        bool while_connecting;
        char const* code;
    };
    // The rules are tried in turn: time-out, name lookup, TLS, then the connecting phase. The flag
    // beats the text, so "dns error: refused" with timed_out set is a timeout. Lookup and TLS
    // wording counts in either phase, but a refusal needs while_connecting, or it is only
    // request_failed. The number alone is enough, 111 on Linux and 61 on macOS, and any other
    // failure while connecting, such as 101, becomes network.
    for (auto const& c : std::initializer_list<Case> {
             { "operation timed out", true, true, "timeout" },
             { "dns error: refused", true, false, "timeout" },
             { "dns error: Could not resolve host: box.invalid", false, true, "dns" },
             { "Name or service not known", false, false, "dns" },
             { "Failed to lookup address information", false, true, "dns" },
             { "SSL certificate problem: unable to get local issuer certificate", false, true, "tls" },
             { "TLS handshake failed", false, false, "tls" },
             { "Connection refused", false, false, "request_failed" },
             { "Connection refused (os error 111)", false, true, "connection_refused" },
             { "Couldn't connect to server: (os error 111)", false, true, "connection_refused" },
             { "Couldn't connect to server: (os error 61)", false, true, "connection_refused" },
             { "Couldn't connect to server: (os error 61)", false, false, "request_failed" },
             { "Network is unreachable (os error 101)", false, true, "network" },
             { "too many redirects", false, false, "request_failed" },
             { "URL scheme is not allowed", false, false, "request_failed" },
         }) {
        EXPECT_EQ(classify_probe_error({ c.description, c.timed_out, c.while_connecting }), c.code) << c.description;
    }
}

TEST(HealthProbeRules, the_client_errors_say_what_the_classification_needs)
{
    // Either the error's kind or its system error number is enough to mark a time-out: the next
    // case has kind Io and is recognised by 110, Linux's ETIMEDOUT.
    auto timeout = probe_failure_of(Error { "Operation timed out after 500 milliseconds", ErrorKind::Timeout });
    EXPECT_TRUE(timeout.timed_out);
    auto os_timeout = probe_failure_of(Error { "Connection timed out (os error 110)", ErrorKind::Io, 110 });
    EXPECT_TRUE(os_timeout.timed_out);

    // The detail marks a failed lookup and puts "dns error: " in front of the message. The
    // classification later works from that description, so the prefix is what carries the finding
    // across.
    auto resolve = probe_failure_of(
        Error { "Could not resolve host: box.invalid", ErrorKind::Connect, 0, http::NAME_LOOKUP_DETAIL });
    EXPECT_EQ(resolve.description, "dns error: Could not resolve host: box.invalid");
    EXPECT_TRUE(resolve.while_connecting);
    EXPECT_EQ(classify_probe_error(resolve), "dns");
    // A proxy's name that cannot be resolved counts as dns too, although the error's kind is Proxy
    // and not Connect.
    auto proxy_name = probe_failure_of(
        Error { "Could not resolve proxy: proxy.invalid", ErrorKind::Proxy, 0, http::NAME_LOOKUP_DETAIL });
    EXPECT_EQ(classify_probe_error(proxy_name), "dns");
    // A host whose name holds the word is reached or refused like any other.
    auto resolver_host = probe_failure_of(Error {
        "Failed to connect to resolver.box port 443: Connection refused (os error 111)", ErrorKind::Connect, 111 });
    // The description is unchanged because the prefix depends on the detail, not on a search for
    // "resolve" in the message.
    EXPECT_EQ(
        resolver_host.description, "Failed to connect to resolver.box port 443: Connection refused (os error 111)");
    EXPECT_EQ(classify_probe_error(resolver_host), "connection_refused");

    auto refused
        = probe_failure_of(Error { "Failed to connect: Connection refused (os error 111)", ErrorKind::Connect, 111 });
    EXPECT_EQ(refused.description, "Failed to connect: Connection refused (os error 111)");
    EXPECT_EQ(classify_probe_error(refused), "connection_refused");

    // Same number and nearly the same words as the case before, but kind Io means that the
    // connection was already past its set-up. while_connecting stays false, and the result is
    // request_failed instead of connection_refused.
    auto reset = probe_failure_of(Error { "Recv failure: Connection refused (os error 111)", ErrorKind::Io, 111 });
    EXPECT_FALSE(reset.while_connecting);
    EXPECT_EQ(classify_probe_error(reset), "request_failed");
}

TEST(HealthProbeRules, the_request_id_comes_from_the_correlation_header_first)
{
    using Headers = std::map<std::string, std::string>;
    struct Case {
        Headers headers;
        std::optional<std::string> expected;
    };
    // An empty header is still an id and is returned as an empty string, not as absent. Tab and
    // the range from space to "~" are accepted; 0x7F and bytes above it make the whole id absent
    // rather than being cut out of it.
    for (auto const& c : std::initializer_list<Case> {
             { { { "x-correlation-id", "corr" }, { "x-request-id", "req" } }, "corr" },
             { { { "x-request-id", "req" } }, "req" },
             { { { "x-request-id", "" } }, "" },
             { { { "x-request-id", "a\tb ~" } }, "a\tb ~" },
             // A correlation id with another byte gives none, and the other is not asked.
             { { { "x-correlation-id", "caf\xC3\xA9" }, { "x-request-id", "req" } }, std::nullopt },
             { { { "x-request-id", "a\x7F" } }, std::nullopt },
             { {}, std::nullopt },
         }) {
        // Plays the part of the response's header lookup. The map compares names exactly, so the
        // rule has to ask in lower case to find anything.
        auto id = request_id_of([&](std::string_view name) -> std::optional<std::string> {
            auto found = c.headers.find(std::string(name));
            return found == c.headers.end() ? std::nullopt : std::optional(found->second);
        });
        EXPECT_EQ(id, c.expected);
    }
}

TEST(HealthProbeRules, the_body_is_decoded_by_its_charset)
{
    // The byte E9 is é in ISO-8859-1 and becomes the two bytes C3 A9 in UTF-8. The next line shows
    // that a quoted charset and the alias latin1 lead to the same decoder.
    EXPECT_EQ(decode_body_text("caf\xE9", "application/json; charset=ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_body_text("caf\xE9", "application/json; charset=\"latin1\""), "caf\xC3\xA9");
    EXPECT_EQ(decode_body_text("caf\xC3\xA9", "application/json; charset=utf-8"), "caf\xC3\xA9");
    // Without a charset the body is read as UTF-8, where a lone E9 is malformed. It is replaced by
    // U+FFFD, the bytes EF BF BD, and the decoding does not fail.
    EXPECT_EQ(decode_body_text("caf\xE9", "application/json"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(decode_body_text("caf\xE9", std::nullopt), "caf\xEF\xBF\xBD");
    EXPECT_EQ(decode_body_text("x", "text/plain; charset=no-such-charset"), "x");
    // A byte order mark is consumed, not passed on; left in the text it would stand in front of
    // the JSON.
    EXPECT_EQ(decode_body_text("\xEF\xBB\xBFnull", std::nullopt), "null");
    // FF FE marks little-endian UTF-16 and decides the decoding when no charset is given. The
    // length 6 must be written out, because a view made from the plain literal would end at the
    // first zero byte, after "n".
    EXPECT_EQ(decode_body_text(std::string_view("\xFF\xFEn\0u\0", 6), std::nullopt), "nu");
}

TEST(HealthProbeRules, the_result_has_all_eleven_keys_in_order)
{
    records::HealthProbeResult empty;
    empty.url = "http://box.local/health";
    // Fields without a value are written as null and never left out, so a reader finds the same
    // keys after a failure as after a success. The comparison is on text, so key order and the
    // lack of spaces count as well.
    EXPECT_EQ(serialize_health_probe_result(empty),
        R"({"ok":false,"url":"http://box.local/health","status":null,"durationMs":0,"body":null,"errorCode":null,)"
        R"("errorMessage":null,"requestId":null,"caBundlePath":null,"caCertificatesLoaded":0,"caBundleErrors":[]})");

    records::HealthProbeResult full;
    full.ok = true;
    full.url = "https://b/\"x\"";
    full.status = 200;
    full.duration_ms = 17;
    // The object's keys are given as z, a and come out as a, z: the eleven outer keys have a fixed
    // order, while those inside the body are sorted.
    full.body = Json::parse(R"({"z":1,"a":[true,null]})");
    full.request_id = "r-1";
    full.ca_bundle_path = "/home/u/.veltrix/agent/trusted-ca-bundle.pem";
    full.ca_certificates_loaded = 2;
    full.ca_bundle_errors = { "a: x", "b: y" };
    EXPECT_EQ(serialize_health_probe_result(full),
        R"({"ok":true,"url":"https://b/\"x\"","status":200,"durationMs":17,"body":{"a":[true,null],"z":1},)"
        R"("errorCode":null,"errorMessage":null,"requestId":"r-1",)"
        R"("caBundlePath":"/home/u/.veltrix/agent/trusted-ca-bundle.pem","caCertificatesLoaded":2,)"
        R"("caBundleErrors":["a: x","b: y"]})");
}

TEST(HealthProbeRules, the_certificate_summary_names_bundle_count_and_errors)
{
    network::TrustedCaLoad none;
    EXPECT_EQ(certificate_summary(none), "ca_bundle=none ca_certificates_loaded=0 ca_bundle_errors=none");
    network::TrustedCaLoad some;
    some.ca_bundle_path = "/b.pem";
    some.ca_certificates = 3;
    EXPECT_EQ(certificate_summary(some), "ca_bundle=/b.pem ca_certificates_loaded=3 ca_bundle_errors=none");
    // Several errors are joined with " | ", and an empty list is written as "none", so the field
    // always has a value in a log line.
    some.ca_bundle_errors = { "x: bad", "y: worse" };
    EXPECT_EQ(
        certificate_summary(some), "ca_bundle=/b.pem ca_certificates_loaded=3 ca_bundle_errors=x: bad | y: worse");
}

TEST_F(HealthProbeTest, a_json_answer_is_ok_with_its_body_and_request_id)
{
    auto result = probe(url("/json"));
    EXPECT_TRUE(result.ok) << result.error_message.value_or("");
    EXPECT_EQ(result.url, url("/json"));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, Json::parse(R"({"status":"up","version":3})"));
    EXPECT_EQ(result.request_id, "req-42");
    EXPECT_FALSE(result.error_code);
    EXPECT_FALSE(result.error_message);
    // No bundle was written for this test. That is a normal state: the path is absent, the count
    // is zero and no error is listed.
    EXPECT_FALSE(result.ca_bundle_path);
    EXPECT_EQ(result.ca_certificates_loaded, 0u);
    EXPECT_TRUE(result.ca_bundle_errors.empty());
}

TEST_F(HealthProbeTest, responses_are_judged_by_status_and_body)
{
    struct Case {
        char const* path;
        bool ok;
        uint16_t status;
        // Two kinds of nothing are kept apart: Json(nullptr) is a body that was the JSON value
        // null, which is a success, and nullopt means that no JSON could be read.
        std::optional<Json> body;
        std::optional<std::string> code;
        std::optional<std::string> message;
        std::optional<std::string> request_id;
    };
    // Shared by the /html and /cut rows, which must both fail with exactly this text while still
    // reporting status 200.
    std::string const not_json = "La risposta non contiene JSON valido: potrebbe non essere vad-erived";
    for (auto const& c :
        std::initializer_list<Case> {
            { "/null", true, 200, Json(nullptr), std::nullopt, std::nullopt, std::nullopt },
            { "/both", true, 200, Json::parse(R"({"status":"up","version":3})"), std::nullopt, std::nullopt, "corr-1" },
            { "/bad-id", true, 200, Json::parse(R"({"status":"up","version":3})"), std::nullopt, std::nullopt,
                std::nullopt },
            { "/latin1", true, 200, Json::parse("{\"name\":\"caf\xC3\xA9\"}"), std::nullopt, std::nullopt,
                std::nullopt },
            { "/html", false, 200, std::nullopt, "invalid_response", not_json, std::nullopt },
            { "/cut", false, 200, std::nullopt, "invalid_response", not_json, std::nullopt },
            { "/status/503", false, 503, Json::parse(R"({"error":"busy"})"), "http_status",
                "Il server ha risposto con HTTP 503", std::nullopt },
            { "/status/404", false, 404, Json::parse(R"({"error":"busy"})"), "http_status",
                "Il server ha risposto con HTTP 404", std::nullopt },
            { "/redirect/3", true, 200, Json::parse(R"({"status":"up","version":3})"), std::nullopt, std::nullopt,
                "req-42" },
        }) {
        // The status is judged before the body: /status/503 answers with valid JSON and is still
        // http_status, yet its body is kept in the result. After /redirect/3 the status, body and
        // request id are those of the final answer.
        auto result = probe(url(c.path));
        EXPECT_EQ(result.ok, c.ok) << c.path;
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(result.body, c.body) << c.path;
        EXPECT_EQ(result.error_code, c.code) << c.path;
        EXPECT_EQ(result.error_message, c.message) << c.path;
        EXPECT_EQ(result.request_id, c.request_id) << c.path;
    }
}

TEST_F(HealthProbeTest, failed_requests_carry_a_code_and_no_response_fields)
{
    struct Case {
        std::string url;
        char const* code;
    };
    // With /redirect/3 succeeding in the test before, /redirect/4 fixes the limit: three hops are
    // followed and a fourth fails the request. The rows after it show that schemes other than http
    // and https, and text that is no URL, end as a result with a code and not as an exception.
    for (auto const& c : std::initializer_list<Case> {
             { "http://127.0.0.1:" + std::to_string(closed_port()) + "/health", "connection_refused" },
             { url("/redirect/4"), "request_failed" },
             { "file:///etc/hostname", "request_failed" },
             { "ftp://127.0.0.1/health", "request_failed" },
             { "not a url", "request_failed" },
         }) {
        auto result = probe(c.url);
        EXPECT_FALSE(result.ok) << c.url;
        EXPECT_EQ(result.error_code, c.code) << c.url << ": " << result.error_message.value_or("");
        EXPECT_TRUE(result.error_message && !result.error_message->empty()) << c.url;
        // These stay empty even for /redirect/4, where the server did answer: a redirect that is
        // not followed leaves none of its own status or headers in the result.
        EXPECT_FALSE(result.status) << c.url;
        EXPECT_FALSE(result.body) << c.url;
        EXPECT_FALSE(result.request_id) << c.url;
    }
}

TEST_F(HealthProbeTest, a_refused_connection_carries_the_os_error)
{
    auto result = probe("http://127.0.0.1:" + std::to_string(closed_port()) + "/");
    EXPECT_EQ(result.error_code, "connection_refused");
    // 111 is Linux's number for a refused connection, and the classification can rest on this part
    // of the text alone.
    EXPECT_THAT(*result.error_message, HasSubstr("(os error 111)"));
}

TEST_F(HealthProbeTest, a_time_out_below_half_a_second_is_raised_to_it)
{
    // 200 ms of silence outlasts 100 ms but not the 500 ms the probe really waits.
    auto result = probe(url("/slow/200"), 100);
    EXPECT_TRUE(result.ok) << result.error_message.value_or("");

    // Three seconds of silence lie far beyond the 500 ms limit, so a slow machine does not turn
    // this into a success.
    auto silent = probe(url("/slow/3000"), 100);
    EXPECT_EQ(silent.error_code, "timeout") << silent.error_message.value_or("");
    EXPECT_FALSE(silent.status);
    // The lower bound tells the raised limit from the requested one: a probe that gave up after
    // 100 ms would also report a timeout, but with a smaller duration.
    EXPECT_GE(silent.duration_ms, 500u);
}

TEST_F(HealthProbeTest, the_log_lines_follow_each_step_and_the_result_is_measured_after_them)
{
    // Has to exist before the first probe, since records logged earlier are not collected.
    LogCapture capture;
    auto result = probe(url("/status/503"));
    auto failed = probe("http://127.0.0.1:" + std::to_string(closed_port()) + "/x");
    auto lines = capture.lines();
    // Debug lines are below the log's level; the warnings reach it.
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // Only the text up to the duration is compared, because the measured number differs from run
    // to run.
    EXPECT_THAT(lines[0],
        StartsWith("app_core health_probe finish url=" + url("/status/503") + " status=503 ok=false duration_ms="));
    EXPECT_THAT(lines[0], HasSubstr(" request_id=- tls ca_bundle=none ca_certificates_loaded=0 ca_bundle_errors=none"));
    EXPECT_THAT(lines[1], HasSubstr("health_probe failed url=http://127.0.0.1:"));
    EXPECT_THAT(lines[1], HasSubstr(" code=connection_refused duration_ms="));
    EXPECT_THAT(lines[1], HasSubstr(" tls ca_bundle=none"));

    auto logged_ms = [](std::string const& line) {
        // The label is 12 characters long, so the position moves to the first digit and the number
        // runs up to the next space: "duration_ms=17 request_id=-" gives 17.
        auto at = line.find("duration_ms=") + 12;
        return std::stoull(line.substr(at, line.find(' ', at) - at));
    };
    // The result's duration is taken after the line was logged, so it may equal the logged number
    // or exceed it, but never be smaller.
    EXPECT_GE(result.duration_ms, logged_ms(lines[0]));
    EXPECT_GE(failed.duration_ms, logged_ms(lines[1]));
}

TEST_F(HealthProbeTest, bundle_problems_are_reported_and_the_probe_goes_on)
{
    // The file exists but holds no certificate, which is a different case from having no bundle at
    // all: it yields an error entry.
    write_file(shared_bundle(), "not a certificate");
    LogCapture capture;
    auto result = probe(url("/json"));
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.ca_bundle_path);
    ASSERT_EQ(result.ca_bundle_errors.size(), 1u);
    EXPECT_THAT(result.ca_bundle_errors[0], StartsWith(shared_bundle().string() + ": "));
    auto lines = capture.lines();
    // A successful probe adds no line at the log's level, so the single line here is the warning
    // about the bundle.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "app_core health_probe tls ca_bundle=none ca_certificates_loaded=0 ca_bundle_errors="
            + result.ca_bundle_errors[0]);
}

TEST_F(HealthProbeTest, a_client_that_cannot_be_built_is_a_client_error)
{
    auto folders = this->folders();
    // The loader reports one certificate, but the base64 text AAAA decodes to three zero bytes and
    // not to a certificate. The failure thus appears only when the HTTP client is built from the
    // text, after loading seemed to succeed.
    ProbeContext context { folders, [] {
                              network::TrustedCaLoad load;
                              load.ca_bundle_path = "/broken.pem";
                              load.ca_certificates = 1;
                              load.root_certificates_pem
                                  = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
                              return load;
                          } };
    auto result = probe(url("/json"), std::nullopt, context);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error_code, "client_error");
    EXPECT_FALSE(result.status);
    // The certificate fields are taken from the load itself, so they are reported although no
    // request was sent.
    EXPECT_EQ(result.ca_bundle_path, "/broken.pem");
    EXPECT_EQ(result.ca_certificates_loaded, 1u);
}

TEST_F(HealthProbeTest, a_private_authority_is_trusted_only_once_imported)
{
    auto& pki = factory();
    // The system's store of this test holds an unrelated root only.
    write_file(root() / "system-store.pem", pki.root("/CN=Unrelated System Root").pem());
    // Replaces the machine's own roots for the probes that follow, so the outcome does not depend
    // on what is installed there.
    http::set_system_root_certificates_file(root() / "system-store.pem");
    auto authority = pki.root("/CN=Appliance Private Root");
    auto server_certificate = pki.issue(authority, "/CN=box-1.local", Kind::Server);
    auto server = ProbeServer::start(server_certificate);
    ASSERT_TRUE(server);

    // The authority is so far in neither the system file nor the bundle, so the handshake fails
    // and there is no status to report.
    auto refused = probe(server->url("/json"));
    EXPECT_EQ(refused.error_code, "tls") << refused.error_message.value_or("");
    EXPECT_FALSE(refused.status);

    // Nothing is restarted between the two probes: the next one loads the bundle again and finds
    // the new authority.
    write_file(shared_bundle(), authority.pem());
    auto accepted = probe(server->url("/json"));
    EXPECT_TRUE(accepted.ok) << accepted.error_message.value_or("");
    EXPECT_EQ(accepted.ca_bundle_path, shared_bundle().string());
    // Counts the certificates from the bundle only; the unrelated system root is not included.
    EXPECT_EQ(accepted.ca_certificates_loaded, 1u);
}

// An appliance that keeps its connections alive must not carry a removed authority's
// trust over to the next probe on the same runtime.
TEST_F(HealthProbeTest, a_removed_authority_is_not_trusted_by_the_next_probe_over_a_kept_connection)
{
    auto& pki = factory();
    write_file(root() / "system-store.pem", pki.root("/CN=Unrelated System Root").pem());
    http::set_system_root_certificates_file(root() / "system-store.pem");
    auto authority = pki.root("/CN=Appliance Private Root");
    auto server = ProbeServer::start(pki.issue(authority, "/CN=box-1.local", Kind::Server));
    ASSERT_TRUE(server);

    write_file(shared_bundle(), authority.pem());
    // This probe must succeed for the test to mean anything, as it is the one that can leave a
    // trusted connection open on the runtime.
    auto trusted = probe(server->url("/json"));
    EXPECT_TRUE(trusted.ok) << trusted.error_message.value_or("");
    fs::remove(shared_bundle());
    // Takes a new handshake against the reduced set of authorities. A status of 200 here would
    // mean that the earlier connection or client was used again, which is why the status is added
    // to the failure text.
    auto removed = probe(server->url("/json"));
    EXPECT_EQ(removed.error_code, "tls") << removed.error_message.value_or("") << ", status "
                                         << removed.status.value_or(0);
    EXPECT_FALSE(removed.status);
}
