#pragma once

#include "base/error.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The program's HTTP client, over libcurl. Every request:
// - goes only to http and https addresses (redirects included);
// - takes its proxy from HTTP_PROXY / HTTPS_PROXY and NO_PROXY (or their lower-case
//   spellings), read by us at the start of each request and of each redirect, because
//   libcurl itself ignores the upper-case HTTP_PROXY;
// - trusts the system's root certificates plus any extra roots the program installed
//   (set_extra_root_certificates) or the request carries;
// - refuses header names and values that could split a header line before anything
//   is sent.
// Requests are sent by the asynchronous client (base/http/http_async.h), which drives every
// request of the runtime from one curl multi handle on the runtime's executors, so a
// request in flight holds no thread.
namespace zephrin::http {

enum class Method {
    Get,
    Head,
    Post,
    Put,
    Patch,
    Delete,
    Options,
};

struct Header {
    std::string name;
    std::string value;
};

// One part of a multipart/form-data body: a text, or a file streamed from disk.
struct FormPart {
    std::string name;
    std::optional<std::string> text;
    std::optional<std::filesystem::path> file;
    // The file name the part announces; by default the file's own name.
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    // Further headers of the part (a file's Content-Length, for servers that want it).
    std::vector<Header> headers;

    static FormPart field(std::string name, std::string value)
    {
        FormPart part;
        part.name = std::move(name);
        part.text = std::move(value);
        return part;
    }
    static FormPart from_file(std::string name, std::filesystem::path path, std::optional<std::string> filename = {},
        std::optional<std::string> content_type = {})
    {
        FormPart part;
        part.name = std::move(name);
        part.file = std::move(path);
        part.filename = std::move(filename);
        part.content_type = std::move(content_type);
        return part;
    }
};

// Which schemes every hop of a request may use.
enum class Transport {
    HttpOrHttps,
    // A redirect to plain http is refused before anything is sent to it.
    HttpsOnly,
};

enum class Redirects {
    Follow, // up to `max_redirects`, like a browser: 303 (and 301/302 after POST) become GET
    Refuse, // a redirect response is the answer
};

struct Request {
    Method method = Method::Get;
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    // A body its owner keeps and sends without a copy (a buffer an upload fills again for
    // each chunk once the request that sent it has ended); set instead of `body`.
    std::shared_ptr<std::string const> shared_body;
    // When not empty the body is multipart/form-data made of these parts.
    std::vector<FormPart> form;
    // For the connection (zero: libcurl's own 300 seconds) and for the whole exchange
    // (zero: no limit).
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0);
    // The longest wait for the response head or for the next piece of the body (zero:
    // no limit). Any data restarts it, so it bounds silence, not the whole exchange; it
    // ends the request with ErrorKind::Timeout, the text IDLE_TIMEOUT_TEXT and the
    // detail IDLE_TIMEOUT_DETAIL.
    std::chrono::milliseconds idle_timeout = std::chrono::milliseconds(0);
    Redirects redirects = Redirects::Follow;
    int max_redirects = 10;
    Transport transport = Transport::HttpOrHttps;
    // The most body bytes the request takes: a final response that announces a larger
    // Content-Length is refused before its body is read, and one that sends more ends
    // there; both fail with ErrorKind::Protocol and a text that starts with
    // BODY_TOO_LARGE_TEXT (is_body_too_large). No cap when empty.
    std::optional<uint64_t> max_body;
    // PEM root certificates trusted for this request only, beside the system's and the
    // process-wide extra ones.
    std::string extra_root_certificates;
};

inline constexpr std::string_view IDLE_TIMEOUT_TEXT = "no data arrived within the idle time limit";
// The Error::detail of that time-out, which tells it from the other time-outs whatever
// context a caller adds to its text.
inline constexpr unsigned char IDLE_TIMEOUT_DETAIL = 2;
// The start of the refusal of a response past the request's max_body.
inline constexpr std::string_view BODY_TOO_LARGE_TEXT = "the response body is larger than";
// The Error::detail of that refusal, which is_body_too_large() tests: a context added
// on the way up keeps it, and a peer's text that reads alike has none.
inline constexpr unsigned char BODY_TOO_LARGE_DETAIL = 1;
// The Error::detail of a failed name look-up of the host (ErrorKind::Connect) or of the
// proxy (ErrorKind::Proxy), which is_name_lookup_failure() tests; the client's words for
// it vary with the resolver and are no test.
inline constexpr unsigned char NAME_LOOKUP_DETAIL = 3;
// The Error::detail of a request that waited for a free connection until its time limit
// (ErrorKind::Timeout): no server was asked, and its text says which limit was full.
inline constexpr unsigned char CONNECTION_WAIT_DETAIL = 4;
// The most bytes of header lines a response may send (interim responses and trailers
// included), and the longest single line (libcurl's own bound); past either the request
// fails with ErrorKind::Protocol and a text that says which.
inline constexpr size_t MAX_RESPONSE_HEADER_BYTES = 256 * 1024;
inline constexpr size_t MAX_RESPONSE_HEADER_LINE = 100 * 1024;

struct ResponseHead {
    int status = 0;
    std::vector<Header> headers;
    // The address that answered, after redirects.
    std::string url;

    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response : ResponseHead {
    std::string body;
};

// Failures carry the shared error kinds (ErrorKind, base/error.h): InvalidInput when refused before anything was
// sent, Connect, Timeout, Tls, Proxy, Redirect, Io, Body (a file of the request could not be
// read), Cancelled and Protocol (a response past its cap among them). A
// message is for a person, an OS failure ends with "(os error N)", and it never holds
// the request's address, which may carry a token.
//
// A client for a family of requests: each request it sends carries its default headers
// (unless the request has one of that name), trusts its extra roots beside the system's
// and the process-wide ones, and draws on its pool of connections, so a server that
// keeps connections alive is not dialled again for every request. The pool keeps one
// set of connections per trust (roots and proxy), so a request never rides on a
// connection verified with roots it does not have. Thread-safe: share one client
// between threads; responses may outlive it.
class Client {
public:
    struct Options {
        std::vector<Header> default_headers;
        // PEM; certificates that cannot be read are skipped.
        std::string extra_root_certificates;
    };
    explicit Client(Options);
    ~Client();
    Client(Client const&) = delete;
    Client& operator=(Client const&) = delete;

    std::vector<Header> const& default_headers() const;
    // How many certificates its extra roots hold.
    size_t extra_root_count() const;

    struct Shared;
    // For the asynchronous form (base/http/http_async.h), whose requests share the pool.
    std::shared_ptr<Shared const> shared() const { return m_shared; }

private:
    std::shared_ptr<Shared> m_shared;
};

// When set_extra_root_certificates decodes the text it is given.
enum class RootsDecoding : unsigned char {
    Now,
    // When a request first needs them, or decode_extra_root_certificates() asks: for a
    // start-up that has checked the text (at an earlier start, or without decoding the
    // keys) and need not wait for the decoding (tens of milliseconds of CPU for a system
    // bundle).
    OnFirstUse,
};

// Extra root certificates (PEM) trusted by every request from now on, in addition to
// the system's roots, which stay trusted. An empty text removes them. Certificates
// that cannot be read are skipped.
void set_extra_root_certificates(std::string pem, RootsDecoding = RootsDecoding::Now);
// Decodes extra roots that were set for their first use, so that the first request
// does not wait for it. Blocks for the decoding: call it where blocking is allowed.
void decode_extra_root_certificates();
std::string extra_root_certificates();

// Root certificates (PEM) parsed ahead of the requests whose extra_root_certificates
// carry the same text: while `hold` lives, those requests share this parse instead of
// each parsing the text again where it starts (for an asynchronous request, on a
// worker of the runtime). The parse is CPU work of milliseconds for a system bundle, so
// call it where blocking is allowed.
struct ParsedRootCertificates {
    std::shared_ptr<void const> hold;
    // The certificates the text holds that the TLS library can read.
    size_t certificates = 0;
};
[[nodiscard]] ParsedRootCertificates parse_root_certificates(std::string const& pem);

// The file the system's root certificates are read from; by default libcurl's own
// (Debian's /etc/ssl/certs bundle). Tests point it at a system store of their own.
void set_system_root_certificates_file(std::optional<std::filesystem::path>);

// The name servers every name look-up asks from now on ("127.0.0.1:5353", several
// separated by commas), in place of those of /etc/resolv.conf; none: the system's.
// /etc/hosts is read first either way. Read when a runtime makes its resolver channels,
// so set it before the runtime's first request: for tests, whose name server is a socket
// of their own on loopback.
void set_name_servers(std::optional<std::string> servers);

// The proxy of a request to an address of the scheme, as read from the environment
// now: the proxy address ("" for none) and the no-proxy list ("" for none).
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
};
ProxyChoice proxy_from_environment(std::string_view scheme);

// Whether the error is the refusal of a response past its request's max_body.
bool is_body_too_large(Error const&);
// Whether the error is a failed name look-up of the request's host or proxy.
bool is_name_lookup_failure(Error const&);

// Whether a request that got no response failed on the way (a time-out, no connection,
// a send or body transfer that broke, or words of a connection that went away) and so
// deserves another attempt.
bool is_transient_transport_error(Error const&);

} // namespace zephrin::http
