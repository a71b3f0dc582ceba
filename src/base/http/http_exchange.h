#pragma once

// The parts of the HTTP client below its asynchronous form: the rules every hop of a
// request follows and one curl easy handle set up by them. Only the client's own .cpp
// files (and its tests, for the rules alone) include this header; they include libcurl
// themselves.

#include "base/http/http_client.h"
#include "base/text/url.h"

#include <array>
#include <mutex>

// libcurl's and OpenSSL's own declarations of the handles used here.
typedef void CURL;
typedef void CURLSH;
struct curl_slist;
typedef struct curl_mime curl_mime;
typedef struct x509_store_st X509_STORE;
typedef struct x509_st X509;

namespace zephrin::http::detail {

// Root certificates parsed once, shared by every request that trusts them.
class RootCertificates {
public:
    explicit RootCertificates(std::string pem);
    ~RootCertificates();
    RootCertificates(RootCertificates const&) = delete;
    RootCertificates& operator=(RootCertificates const&) = delete;

    std::string const& pem() const { return m_pem; }
    bool empty() const { return m_certificates.empty(); }
    size_t size() const { return m_certificates.size(); }

    // Adds to the store the connection already loaded with the system's roots.
    void add_to(X509_STORE*) const;

private:
    std::string m_pem;
    std::vector<X509*> m_certificates;
};

std::shared_ptr<RootCertificates const> process_extra_roots();
// The parse of the text, shared with every other holder of the same text: a bundle of
// a hundred and more roots costs milliseconds of CPU to parse, and callers hand the
// same system bundle to request after request.
std::shared_ptr<RootCertificates const> shared_root_certificates(std::string const& pem);
std::optional<std::filesystem::path> system_roots_file();
// Readies libcurl for the process, once it can: a library that could not be opened
// fails with the loader's reason, and the next call tries again.
[[nodiscard]] ErrorOr<void> initialise_curl();
// Why libcurl could not be opened, empty when it is open (http_curl_library.cpp).
std::string curl_library_failure();

Error make_http_error(ErrorKind, std::string message, int os_error = 0);
Error cancelled_error();
// A header is sent only when it cannot end its line early or start another one.
std::optional<Error> check_header(Header const&);
bool is_redirect_status(long status);
ErrorOr<Url> parse_http_url(std::string_view text);
// The refusal of a response whose body would pass the request's cap.
Error body_too_large_error(uint64_t limit);

// Where a request stands between its hops: what the next hop sends, and to where.
struct Hop {
    Method method;
    Url url;
    std::vector<Header> headers;
    // Shared with the request and with every hop that sends it again, never copied.
    std::shared_ptr<std::string const> body;
    std::vector<FormPart> form;
    int redirects = 0;

    // Checks the request and builds its first hop, with the client's default headers
    // added (none without a client).
    static ErrorOr<Hop> first(Request const&, std::vector<Header> const* default_headers);
    // Moves on to the redirect's target, as a browser would, or refuses it.
    ErrorOr<void> follow(Request const&, int status, std::string const& target);
};

// Everything that decides whether a connection, or a TLS session, set up for one
// request may serve another: the roots its server was verified with (the system's file,
// the process-wide extra roots, the client's and the request's own) and the proxy it
// goes through. libcurl compares none of the roots added to its TLS store, so a
// connection verified with roots that another request does not have would otherwise be
// handed to that request, verified in its place.
struct TrustSet {
    std::string system_roots_file;
    std::shared_ptr<RootCertificates const> extra_roots;
    std::shared_ptr<RootCertificates const> client_roots;
    std::shared_ptr<RootCertificates const> request_roots;
    std::string proxy;
    std::string no_proxy;

    // Roots compare by their parse: one text is parsed once while any holder lives
    // (shared_root_certificates), and a share holds the parses of its set.
    bool operator==(TrustSet const&) const = default;
};

// A curl share of connections, DNS answers and TLS sessions for the requests of one
// trust set. libcurl calls the lock functions around every use, from whichever thread
// runs a transfer.
class ConnectionShare {
public:
    explicit ConnectionShare(TrustSet);
    ~ConnectionShare();
    ConnectionShare(ConnectionShare const&) = delete;
    ConnectionShare& operator=(ConnectionShare const&) = delete;

    CURLSH* handle() const { return m_share; }
    TrustSet const& trust() const { return m_trust; }

private:
    TrustSet m_trust;
    CURLSH* m_share = nullptr;
    // One per kind of shared data (curl_lock_data), more than curl has.
    std::array<std::mutex, 16> m_locks;
};

// The shares of a family of requests, one per trust set, so that what was set up under
// one set never serves a request of another. Thread-safe. The most recently used sets
// keep their shares between requests; a share in use lives on with its requests.
class ConnectionPools {
public:
    std::shared_ptr<ConnectionShare> share_for(TrustSet);

private:
    static constexpr size_t KEPT = 8;
    std::mutex m_mutex;
    // The most recently used last.
    std::vector<std::shared_ptr<ConnectionShare>> m_shares;
};

// What the requests of one Client share: its default headers and roots, and its pools.
struct ClientShared {
    std::vector<Header> default_headers;
    std::shared_ptr<RootCertificates const> roots;
    mutable ConnectionPools pools;

    ClientShared(std::vector<Header> default_headers, std::string extra_root_certificates);
    ClientShared(ClientShared const&) = delete;
    ClientShared& operator=(ClientShared const&) = delete;
};

// A name libcurl would look up for a hop, which the client looks up itself
// (base/http/http_resolver.h) and hands over as an answer, so libcurl starts no look-up of
// its own.
struct LookUp {
    std::string host;
    uint16_t port = 0;
    // The proxy's name rather than the address's.
    bool proxy = false;
};

// The names a hop to `url` through `proxy` ("" for none; NO_PROXY's `no_proxy`) needs
// looked up, as libcurl would look them up: the proxy's when the address goes through
// it (and the address's too for SOCKS4 and SOCKS5, which take addresses), else the
// address's; none for a numeric host, or for "localhost" and its subdomains, which
// libcurl answers itself.
std::vector<LookUp> names_to_look_up(Url const& url, std::string const& proxy, std::string const& no_proxy);
// Whether NO_PROXY's list sends a request to `url` around the proxy, by libcurl's rules.
bool bypasses_proxy(std::string_view no_proxy, Url const& url);

// One hop of a request: a curl easy handle set up by the client's rules, and the head
// of the response as it arrives. Subclasses say where the body goes and when the head
// is complete. Used by one thread (or strand) at a time.
class Exchange {
public:
    Exchange() = default;
    virtual ~Exchange();
    Exchange(Exchange const&) = delete;
    Exchange& operator=(Exchange const&) = delete;

    struct Setup {
        Hop const* hop;
        Request const* request;
        std::shared_ptr<RootCertificates const> extra_roots;
        std::shared_ptr<RootCertificates const> request_roots;
        std::shared_ptr<ClientShared const> client;
        // Where a request without a client keeps its connections between requests;
        // none: it keeps nothing.
        ConnectionPools* pools = nullptr;
        // The proxy the hop goes through; none: read from the environment now.
        ProxyChoice const* proxy = nullptr;
    };
    // Makes and sets up the easy handle; nothing is sent until it joins a multi handle.
    ErrorOr<void> prepare(Setup const&);

    CURL* easy() const { return m_easy; }
    ResponseHead& head() { return m_head; }
    bool head_complete() const { return m_head_complete; }
    // The address a redirect response points to, resolved against the hop's own.
    std::optional<std::string> redirect_target(Url const& base) const;
    // The error of a transfer that curl ended with `result` (a CURLcode).
    Error failure(int result) const;
    // The answers of its look-ups: "+host:port:address,address" (IPv6 addresses in brackets), used by
    // libcurl in place of a look-up of its own.
    void use_answers(std::vector<std::string> const& entries);

protected:
    // Called when the head of the final response (or of a response whose status is
    // not informational) has been read. Returning false aborts the transfer.
    virtual bool on_head_complete() { return true; }
    // A piece of the body: curl's own return convention (the size taken, 0 to abort,
    // CURL_WRITEFUNC_PAUSE to keep it for later).
    virtual size_t on_body(char const* data, size_t size) = 0;

private:
    friend struct ExchangeCallbacks;
    ErrorOr<void> build_form(std::vector<FormPart> const&);

    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    curl_slist* m_answers = nullptr;
    curl_mime* m_mime = nullptr;
    std::shared_ptr<std::string const> m_body;
    std::string m_proxy;
    std::string m_no_proxy;
    std::string m_roots_file;
    std::shared_ptr<RootCertificates const> m_extra_roots;
    std::shared_ptr<RootCertificates const> m_request_roots;
    std::shared_ptr<ClientShared const> m_client;
    // The easy handle gives its connection back to the share when it is cleaned up, so
    // the share is held until then.
    std::shared_ptr<ConnectionShare> m_share;
    // CURL_ERROR_SIZE bytes.
    char m_error_buffer[256] {};

    ResponseHead m_head;
    int m_status_of_block = 0;
    bool m_head_complete = false;
    // Bytes of header lines read, interim heads and trailers included.
    size_t m_header_bytes = 0;
    bool m_headers_too_large = false;
    // The last failure to make a socket: libcurl reports none of its own when it
    // could not make one, so a connect failure would otherwise carry no OS error.
    int m_socket_error = 0;
};

} // namespace zephrin::http::detail

namespace zephrin::http {

struct Client::Shared : detail::ClientShared {
    using ClientShared::ClientShared;
};

} // namespace zephrin::http
