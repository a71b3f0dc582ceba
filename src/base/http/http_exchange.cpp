/*
 * Carries an HTTP request to libcurl and turns what libcurl reports into a response head, body
 * bytes and errors. Hop::first() checks the request and yields the first address, and
 * Exchange::prepare() sets up an easy handle for that hop. While the transfer runs, libcurl calls
 * ExchangeCallbacks, which gather the head, bound its size and pass body bytes on. A redirect goes
 * through redirect_target() and Hop::follow(), which rewrite the hop. ConnectionPools let handles
 * with equal trust and proxy settings reuse connections. libcurl keeps bare pointers into the
 * Exchange, so the object must stay in place while its handle exists.
 */
#include "base/http/http_exchange.h"

#include <curl/curl.h>

#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/process/process.h"
#include "base/text/ascii.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace zephrin::http {

namespace {

    // A request body from this size on is sent from an upload buffer of the second size.
    constexpr size_t LARGE_BODY = 1024 * 1024;
    // At one buffer a turn, a 2 MiB body goes out in about 4 turns, against 32 with buffers of 64
    // KiB.
    constexpr size_t LARGE_BODY_UPLOAD_BUFFER = 512 * 1024;
    // The most a response's read from its connection takes at once.
    constexpr long RESPONSE_READ_BLOCK = 64 * 1024;

    // The characters HTTP allows in a token. A space, a colon or a line break is not among them,
    // so check_header() refuses a name that would break the header line apart.
    bool is_token_character(char c)
    {
        return ascii::is_alphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    }

    // A variable that is set but empty counts as unset, so proxy_from_environment() goes on to the
    // next spelling. The value is copied out because the pointer getenv() gives may go stale when
    // the environment changes; the caller holds the environment's lock meanwhile.
    std::optional<std::string> non_empty_variable(char const* name)
    {
        char const* value = std::getenv(name);
        if (!value || !*value)
            return std::nullopt;
        return std::string(value);
    }

    // An absent port is compared as the scheme's default. A change from http to https on the same
    // host is a change of origin, since the scheme is compared too.
    bool same_origin(Url const& a, Url const& b)
    {
        return a.scheme() == b.scheme() && a.host_text() == b.host_text() && a.port_or_default() == b.port_or_default();
    }

} // namespace

namespace detail {

    namespace {

        // A file part's bytes, read from the descriptor opened when the form was built.
        // It sends the size the file had then: a file that grows meanwhile sends no
        // more than its part announced, and one that shrinks fails the transfer.
        struct FileStream {
            UniqueFd fd;
            // The invariant 0 <= offset <= size holds throughout: read() never takes more than
            // what is left and seek() refuses anything outside, so the subtraction in read()
            // cannot go below zero before its cast to unsigned.
            curl_off_t size = 0;
            curl_off_t offset = 0;

            static size_t read(char* buffer, size_t size, size_t count, void* self_pointer)
            {
                auto* self = static_cast<FileStream*>(self_pointer);
                // With a size of 10, an offset of 8 and room for 16 bytes, 2 are wanted; the call
                // after that wants 0, which tells libcurl that the part is complete.
                size_t wanted = std::min<uint64_t>(size * count, static_cast<uint64_t>(self->size - self->offset));
                if (wanted == 0)
                    return 0;
                while (true) {
                    ssize_t got = ::pread(self->fd.get(), buffer, wanted, self->offset);
                    if (got < 0 && errno == EINTR)
                        continue;
                    // An end of file here comes before the announced size is reached. Returning 0
                    // would pass for a normal end although the length has been promised to the
                    // server, so the transfer is aborted instead.
                    if (got <= 0)
                        return CURL_READFUNC_ABORT;
                    // pread() leaves the descriptor's own position alone, so this offset is the
                    // only position there is and seek() need not touch the file. A short read is
                    // fine: the next call goes on from here.
                    self->offset += got;
                    return static_cast<size_t>(got);
                }
            }
            // libcurl rewinds a part when it has to send the body again. Only absolute positions
            // are taken; one equal to the size is valid and leaves nothing to read.
            static int seek(void* self_pointer, curl_off_t offset, int origin)
            {
                auto* self = static_cast<FileStream*>(self_pointer);
                if (origin != SEEK_SET || offset < 0 || offset > self->size)
                    return CURL_SEEKFUNC_CANTSEEK;
                self->offset = offset;
                return CURL_SEEKFUNC_OK;
            }
            // libcurl calls this when the mime part is freed. Deleting the stream also closes its
            // descriptor.
            static void free(void* self_pointer) { delete static_cast<FileStream*>(self_pointer); }
        };

    } // namespace

    // Runs curl_global_init() once for the process, whichever thread comes first. A failure leaves
    // the flag unset, so a later call tries again instead of repeating an old error.
    ErrorOr<void> initialise_curl()
    {
        static std::atomic<bool> s_initialised { false };
        static std::mutex s_initialising;
        // The quick way for calls after the first success, without the mutex. The acquire pairs
        // with the release store below, so a thread that sees true also sees everything the
        // initialisation wrote.
        if (s_initialised.load(std::memory_order_acquire))
            return {};
        std::lock_guard lock(s_initialising);
        // Another thread may have finished while this one waited for the lock. The mutex already
        // orders the two, so a relaxed load is enough.
        if (s_initialised.load(std::memory_order_relaxed))
            return {};
        if (CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT); result != CURLE_OK) {
            auto failure = curl_library_failure();
            return std::unexpected(make_http_error(ErrorKind::Failed,
                "the HTTP client is unavailable: " + (failure.empty() ? curl_easy_strerror(result) : failure)));
        }
        s_initialised.store(true, std::memory_order_release);
        return {};
    }

    Error make_http_error(ErrorKind kind, std::string message, int os_error)
    {
        return Error { std::move(message), kind, os_error };
    }

    Error cancelled_error() { return make_http_error(ErrorKind::Cancelled, "request cancelled"); }

    // The detail is what is_body_too_large() tests. Without it, this error could not be told from
    // the other Protocol errors.
    Error body_too_large_error(uint64_t limit)
    {
        Error error = make_http_error(ErrorKind::Protocol, fmt::format("{} {} bytes", BODY_TOO_LARGE_TEXT, limit));
        error.detail = BODY_TOO_LARGE_DETAIL;
        return error;
    }

    // Returns the reason a header is refused, or nothing when it can be sent. It serves the
    // request's headers in Hop::first() and those of form parts in build_form().
    std::optional<Error> check_header(Header const& header)
    {
        if (header.name.empty())
            return make_http_error(ErrorKind::InvalidInput, "empty header name");
        for (char c : header.name) {
            if (!is_token_character(c))
                return make_http_error(ErrorKind::InvalidInput, fmt::format("invalid header name `{}`", header.name));
        }
        // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, pass; as a signed char they
        // would be negative and fall under 0x20. A tab is allowed, but a carriage return or line
        // feed is not, since it would end the line and start another header.
        for (unsigned char c : header.value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return make_http_error(ErrorKind::InvalidInput,
                    fmt::format("invalid value of header `{}`: control character", header.name));
        }
        return std::nullopt;
    }

    // libcurl writes up to CURL_ERROR_SIZE bytes into the error buffer, and ConnectionShare
    // indexes its locks by curl_lock_data. A libcurl with other bounds stops the build here
    // instead of writing or indexing past an end.
    static_assert(CURL_ERROR_SIZE == 256);
    static_assert(CURL_LOCK_DATA_LAST <= 16);

    // failure() names MAX_RESPONSE_HEADER_LINE as the bound when libcurl itself refuses a line, so
    // the message is true only while the two are equal.
    static_assert(MAX_RESPONSE_HEADER_LINE == CURL_MAX_HTTP_HEADER);

    // The functions libcurl calls back during a transfer. The last argument of each, or the first
    // for the socket, is the Exchange that prepare() registered.
    struct ExchangeCallbacks {
        static curl_socket_t open_socket_callback(void* self, curlsocktype, curl_sockaddr*);
        static size_t header_callback(char* data, size_t size, size_t count, void* self);
        static size_t body_callback(char* data, size_t size, size_t count, void* self);
        static CURLcode ssl_context_callback(CURL*, void* ssl_context, void* self);
    };

    // The kind has consequences beyond the message: is_transient_transport_error() accepts
    // Timeout, Connect and Io whatever the text says. Moving a code into or out of those groups
    // changes which failures it calls transient. Codes not listed become Protocol.
    ErrorKind kind_of(CURLcode code)
    {
        switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            return ErrorKind::Connect;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return ErrorKind::Proxy;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
            return ErrorKind::Tls;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return ErrorKind::Io;
        case CURLE_READ_ERROR:
            return ErrorKind::Body;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::Cancelled;
        default:
            return ErrorKind::Protocol;
        }
    }

    // Other 3xx answers are no redirects here: 304, for instance, answers a conditional request
    // and names no new place to go.
    bool is_redirect_status(long status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    ErrorOr<Url> parse_http_url(std::string_view text)
    {
        auto url = Url::parse(text);
        if (!url)
            return std::unexpected(make_http_error(ErrorKind::InvalidInput, "invalid URL: " + url.error().message));
        if (url->scheme() != "http" && url->scheme() != "https")
            return std::unexpected(make_http_error(ErrorKind::InvalidInput, "URL scheme is not allowed"));
        return std::move(*url);
    }

    // Builds the starting hop as a copy the redirects can change, leaving the request as it was.
    // All checks come before that copy, and at most one of body, shared body and form gets
    // through, which prepare() relies on when it picks the form first and the body only otherwise.
    ErrorOr<Hop> Hop::first(Request const& request, std::vector<Header> const* default_headers)
    {
        TRY(initialise_curl());
        for (auto const& header : request.headers) {
            if (auto refused = check_header(header))
                return std::unexpected(*refused);
        }
        if ((request.body || request.shared_body) && !request.form.empty())
            return std::unexpected(make_http_error(ErrorKind::InvalidInput, "a request has either a body or a form"));
        if (request.body && request.shared_body)
            return std::unexpected(
                make_http_error(ErrorKind::InvalidInput, "a request has either a body or a shared body"));
        auto url = TRY(parse_http_url(request.url));
        // A shared body is used as it is, by reference count. A plain one is copied once into a
        // shared string, so later copies of the hop do not copy its bytes again.
        auto body = request.shared_body;
        if (request.body)
            body = std::make_shared<std::string const>(*request.body);
        Hop hop { request.method, std::move(url), request.headers, std::move(body), request.form };
        if (default_headers) {
            for (auto const& header : *default_headers) {
                // Names are compared without case, so a request's "user-agent" keeps out a default
                // "User-Agent". The search covers the defaults added so far too: of two defaults
                // with one name, the first is kept.
                bool const set = std::any_of(hop.headers.begin(), hop.headers.end(),
                    [&](Header const& own) { return ascii::equals_ignoring_case(own.name, header.name); });
                if (!set)
                    hop.headers.push_back(header);
            }
        }
        return hop;
    }

    // Moves this hop to the redirect's target, which should be absolute, as redirect_target()
    // makes it. Every refusal comes before the first change, so a failed call leaves the hop, its
    // redirect count included, as it was.
    ErrorOr<void> Hop::follow(Request const& request, int status, std::string const& target)
    {
        // The count is of redirects already followed: with a limit of 2, the third is refused, and
        // with 0 the first is.
        if (redirects >= request.max_redirects)
            return std::unexpected(make_http_error(ErrorKind::Redirect, "too many redirects"));
        // The target's own words are left out: a redirect may carry a token.
        auto next = Url::parse(target);
        if (!next)
            return std::unexpected(make_http_error(
                ErrorKind::Redirect, "redirect to an address that cannot be read: " + next.error().message));
        if (next->scheme() != "http" && next->scheme() != "https")
            return std::unexpected(
                make_http_error(ErrorKind::Redirect, "redirect to a URL scheme that is not allowed"));
        // The rule of the first address holds on every hop: a request that must stay
        // on https is not carried to plain http by a redirect.
        if (request.transport == Transport::HttpsOnly && next->scheme() != "https")
            return std::unexpected(
                make_http_error(ErrorKind::Redirect, "redirect to an address that does not use https"));
        ++redirects;

        // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
        if ((status == 303 && method != Method::Head) || ((status == 301 || status == 302) && method == Method::Post)) {
            // The body and form go with the method, and so do the two headers that described them;
            // a GET announcing the old length would leave the server waiting for bytes. With 307
            // and 308, or a 301 after a PUT, method and body stay. A HEAD stays a HEAD on every
            // status.
            method = Method::Get;
            body.reset();
            form.clear();
            std::erase_if(headers, [](Header const& header) {
                return ascii::equals_ignoring_case(header.name, "content-type")
                    || ascii::equals_ignoring_case(header.name, "content-length");
            });
        }
        // Credentials meant for one server are not handed to another.
        if (!same_origin(url, *next)) {
            // This must run before the address is replaced below, as it compares old with new. The
            // headers leave the hop for good: a chain that goes from one server to a second and
            // back does not get them again.
            std::erase_if(headers, [](Header const& header) {
                return ascii::equals_ignoring_case(header.name, "authorization")
                    || ascii::equals_ignoring_case(header.name, "cookie")
                    || ascii::equals_ignoring_case(header.name, "proxy-authorization");
            });
        }
        url = std::move(*next);
        return {};
    }

    // Sets up what several easy handles have in common. If libcurl or the share cannot be had, the
    // handle stays null and prepare() lets the transfer run without sharing.
    ConnectionShare::ConnectionShare(TrustSet trust)
        : m_trust(std::move(trust))
    {
        (void)initialise_curl();
        m_share = curl_share_init();
        if (!m_share)
            return;
        // The plus sign turns the lambda into a plain function pointer, which the variadic
        // curl_share_setopt() needs. The access mode is ignored, so readers exclude each other as
        // well.
        auto lock = +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
            static_cast<ConnectionShare*>(self)->m_locks[data].lock();
        };
        auto unlock = +[](CURL*, curl_lock_data data, void* self) {
            static_cast<ConnectionShare*>(self)->m_locks[data].unlock();
        };
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, unlock);
        // The lock functions find their mutexes through this pointer, so the object must not move
        // after construction.
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        // Three things are shared: open connections, looked-up names and TLS sessions. Each has a
        // lock of its own, chosen by its curl_lock_data value.
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // libcurl refuses to free a share that an easy handle still uses. Each Exchange therefore
    // holds the share by shared pointer and frees its easy handle in its destructor's body, before
    // that pointer is released.
    ConnectionShare::~ConnectionShare()
    {
        if (m_share)
            curl_share_cleanup(m_share);
    }

    // Finds or makes the share for a trust set, and keeps the list ordered from least to most
    // recently used. If KEPT were 3 and the list A, B, C, asking for A would give B, C, A, and
    // asking for D next would drop B.
    std::shared_ptr<ConnectionShare> ConnectionPools::share_for(TrustSet trust)
    {
        std::lock_guard lock(m_mutex);
        auto found = std::find_if(
            m_shares.begin(), m_shares.end(), [&](auto const& share) { return share->trust() == trust; });
        std::shared_ptr<ConnectionShare> share;
        if (found != m_shares.end()) {
            // Taken out here and put back at the end below, which is what marks it as just used.
            // No place is needed for it, so nothing is dropped on this path.
            share = std::move(*found);
            m_shares.erase(found);
        } else {
            share = std::make_shared<ConnectionShare>(std::move(trust));
            // The least recently used set lets go of its idle connections; requests
            // still using its share keep it until they end.
            if (m_shares.size() == KEPT)
                m_shares.erase(m_shares.begin());
        }
        m_shares.push_back(share);
        return share;
    }

    ClientShared::ClientShared(std::vector<Header> headers, std::string extra_root_certificates)
        : default_headers(std::move(headers))
    {
        (void)initialise_curl();
        // Without extra certificates the roots stay null, which prepare() and
        // ssl_context_callback() both check for.
        if (!extra_root_certificates.empty())
            roots = shared_root_certificates(extra_root_certificates);
    }

    namespace {

        // Roots that hold no certificate add nothing to a connection's trust.
        std::shared_ptr<RootCertificates const> roots_with_certificates(
            std::shared_ptr<RootCertificates const> const& roots)
        {
            // An empty set becomes null, so a request with no roots and one whose roots hold no
            // certificate put the same value in their TrustSet and are not kept apart for nothing.
            return roots && !roots->empty() ? roots : nullptr;
        }

    } // namespace

    // The easy handle goes first because it still points at the lists and the form freed after it.
    // It also goes before the members, among them the body, the error buffer and the share. Each
    // pointer may be null, since prepare() can fail at any step and leaves the tidying to this.
    Exchange::~Exchange()
    {
        if (m_easy)
            curl_easy_cleanup(m_easy);
        if (m_headers)
            curl_slist_free_all(m_headers);
        if (m_answers)
            curl_slist_free_all(m_answers);
        if (m_mime)
            curl_mime_free(m_mime);
    }

    // Configures a new easy handle for one hop but sends nothing. It is for one call per Exchange:
    // a second would overwrite the handle and add to the header list of the first. After a failure
    // the Exchange can only be destroyed.
    ErrorOr<void> Exchange::prepare(Setup const& setup)
    {
        m_easy = curl_easy_init();
        if (!m_easy)
            return std::unexpected(make_http_error(ErrorKind::Protocol, "cannot create an HTTP transfer"));
        Hop const& hop = *setup.hop;
        // Kept in members because ssl_context_callback() reads them during the TLS handshake, long
        // after this method has returned.
        m_extra_roots = setup.extra_roots;
        m_request_roots = setup.request_roots;
        m_client = setup.client;

        // A local string is enough: libcurl copies string options. The exceptions below are the
        // body, the lists and the error buffer, which it uses in place.
        auto href = hop.url.serialize();
        curl_easy_setopt(m_easy, CURLOPT_URL, href.c_str());
        curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are left to Hop::follow(), which applies the request's limit, its https rule
        // and the removal of credentials. libcurl following them itself would skip all three.
        curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which act on the whole process and do
        // not suit a program with several threads.
        curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
        // The client looks names up itself and hands libcurl the answers, so libcurl's
        // resolver thread runs only for a name that escaped that (none should). Were one
        // to run, a transfer that ends meanwhile would otherwise wait for it inside the
        // call that ends it, on the strand that drives every asynchronous request.
        curl_easy_setopt(m_easy, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_error_buffer);
        // Without this, a proxy's answer to CONNECT would run through header_callback(), and its
        // "200" would complete the head before the server had said anything.
        curl_easy_setopt(m_easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // A body that has arrived is read in a few reads instead of one for every 16 KiB
        // (libcurl's default): a page's 100 KB piece in two reads, not seven, most often
        // in the same turn that reads the head.
        curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, RESPONSE_READ_BLOCK);
        curl_easy_setopt(m_easy, CURLOPT_OPENSOCKETFUNCTION, &ExchangeCallbacks::open_socket_callback);
        curl_easy_setopt(m_easy, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &ExchangeCallbacks::header_callback);
        curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &ExchangeCallbacks::body_callback);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.request->connect_timeout.count()));
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.request->timeout.count()));

        // libcurl reads only the lower-case http_proxy; the choice is ours, explicitly,
        // for every address.
        auto proxy = setup.proxy ? *setup.proxy : proxy_from_environment(hop.url.scheme());
        m_proxy = proxy.proxy;
        m_no_proxy = proxy.no_proxy;
        // Set even when no proxy was chosen; left unset, libcurl would consult the environment by
        // its own rules.
        curl_easy_setopt(m_easy, CURLOPT_PROXY, m_proxy.c_str());
        curl_easy_setopt(m_easy, CURLOPT_NOPROXY, m_no_proxy.c_str());

        if (auto roots_file = system_roots_file()) {
            m_roots_file = roots_file->string();
            curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_roots_file.c_str());
            // Clears libcurl's built-in certificate directory, so the file found above is the one
            // source of system roots.
            curl_easy_setopt(m_easy, CURLOPT_CAPATH, nullptr);
        }
        // A client's own pools come first, then those of the setup. With neither, the transfer has
        // no share and its connections are not reused through one.
        if (auto* pools = m_client ? &m_client->pools : setup.pools) {
            // Everything that decides whom a connection trusts and which way it goes is part of
            // the key. A connection is checked when it is opened, not when it is reused, so one
            // made under other roots must never be found by this request.
            m_share = pools->share_for({
                .system_roots_file = m_roots_file,
                .extra_roots = roots_with_certificates(m_extra_roots),
                .client_roots = m_client ? roots_with_certificates(m_client->roots) : nullptr,
                .request_roots = roots_with_certificates(m_request_roots),
                .proxy = m_proxy,
                .no_proxy = m_no_proxy,
            });
            if (m_share->handle())
                curl_easy_setopt(m_easy, CURLOPT_SHARE, m_share->handle());
        }
        if ((m_extra_roots && !m_extra_roots->empty()) || (m_request_roots && !m_request_roots->empty())
            || (m_client && m_client->roots && !m_client->roots->empty())) {
            // Installed only when there are certificates to add, so other transfers can keep
            // libcurl's cached certificate store, which the next option turns off.
            curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_FUNCTION, &ExchangeCallbacks::ssl_context_callback);
            curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_DATA, this);
            // A cached store would carry this request's roots over to later requests.
            curl_easy_setopt(m_easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        }

        // libcurl waits a second for "100 Continue" before large bodies; servers that
        // never send it would slow every upload.
        m_headers = curl_slist_append(m_headers, "Expect:");
        for (auto const& header : hop.headers) {
            // libcurl takes "Name:" with nothing after it as an order to leave that header out, as
            // "Expect:" above does. A header that is really empty has to be written "Name;", so
            // X-Flag with no value becomes "X-Flag;".
            auto line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
            m_headers = curl_slist_append(m_headers, line.c_str());
        }
        // libcurl does not copy this list. It lives in m_headers until the destructor has freed
        // the easy handle.
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);

        if (!hop.form.empty()) {
            TRY(build_form(hop.form));
            curl_easy_setopt(m_easy, CURLOPT_MIMEPOST, m_mime);
        } else if (hop.body) {
            // CURLOPT_POSTFIELDS keeps the pointer without copying the bytes, so the Exchange
            // holds a share in the body for as long as the transfer may read it.
            m_body = hop.body;
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_body->data());
            // With the size given, libcurl does not look for a terminating zero, so a body may
            // contain zero bytes. The LARGE option takes sizes past 2 GiB.
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body->size()));
            // libcurl copies a body into its upload buffer and sends one buffer a turn; a
            // body of megabytes in 64 KiB turns takes a round through the reactor per turn.
            if (m_body->size() >= LARGE_BODY)
                curl_easy_setopt(m_easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(LARGE_BODY_UPLOAD_BUFFER));
        }
        // Comes after the body and form options because those turn the request into a POST.
        // CURLOPT_CUSTOMREQUEST then replaces only the method's word and leaves how the body is
        // sent as it was set.
        switch (hop.method) {
        case Method::Get:
            // A GET with a body would go out as POST otherwise. Without one, GET is what libcurl
            // does by itself.
            if (!hop.form.empty() || hop.body)
                curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "GET");
            break;
        case Method::Head:
            // A mere change of the word to HEAD would leave libcurl waiting for the body that
            // Content-Length announces.
            curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
            break;
        case Method::Post:
            // With a body or form the request is a POST already. Without either, an empty body of
            // size 0 makes it one and sends "Content-Length: 0".
            if (hop.form.empty() && !hop.body) {
                curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, "");
                curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
            }
            break;
        case Method::Put:
            curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case Method::Patch:
            curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "PATCH");
            break;
        case Method::Delete:
            curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case Method::Options:
            curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "OPTIONS");
            break;
        }
        return {};
    }

    std::optional<std::string> Exchange::redirect_target(Url const& base) const
    {
        // Read from the head itself: curl works out its own redirect address only once
        // the transfer has ended, and a hop is judged as soon as its head is in.
        auto location = m_head.header("location");
        if (!location)
            return std::nullopt;
        CURLU* resolver = curl_url();
        if (!resolver)
            return location;
        // The fallback is the value as received. If libcurl cannot resolve it, Hop::follow() gets
        // it unchanged and decides whether it can be read.
        std::optional<std::string> target = location;
        auto href = base.serialize();
        // Setting a second URL on a handle that has one resolves it against the first, hence the
        // order. The flag lets unknown schemes through, so they are refused by Hop::follow() with
        // its own message rather than lost here.
        if (curl_url_set(resolver, CURLUPART_URL, href.c_str(), 0) == CURLUE_OK
            && curl_url_set(resolver, CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            char* resolved = nullptr;
            if (curl_url_get(resolver, CURLUPART_URL, &resolved, 0) == CURLUE_OK && resolved) {
                // Copied first, since the buffer is libcurl's and is freed on the next line.
                target = std::string(resolved);
                curl_free(resolved);
            }
        }
        curl_url_cleanup(resolver);
        return target;
    }

    // Gives libcurl the addresses looked up beforehand. It needs the easy handle, so it comes
    // after prepare() and before the transfer starts. libcurl does not copy the list, which is why
    // it stays in m_answers.
    void Exchange::use_answers(std::vector<std::string> const& entries)
    {
        for (auto const& entry : entries)
            m_answers = curl_slist_append(m_answers, entry.c_str());
        curl_easy_setopt(m_easy, CURLOPT_RESOLVE, m_answers);
    }

    namespace {

        bool is_numeric_host(std::string_view host)
        {
            // Sixteen bytes, enough for either family; an IPv4 address fills only the first four.
            // The value itself is not used.
            in6_addr address {};
            if (host.starts_with('[') && host.ends_with(']'))
                host = host.substr(1, host.size() - 2);
            std::string text(host);
            return ::inet_pton(AF_INET, text.c_str(), &address) == 1
                || ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
        }

        // libcurl resolves these itself, to loopback, without asking the system.
        bool is_localhost(std::string_view host)
        {
            // A final dot only marks the name as complete, so "localhost." and "api.localhost."
            // count too.
            if (host.ends_with('.'))
                host.remove_suffix(1);
            return ascii::equals_ignoring_case(host, "localhost") || ascii::ends_with_ignoring_case(host, ".localhost");
        }

        // An address and a prefix length ("10.0.0.0/8", "::1") against a numeric host.
        bool address_matches(std::string_view pattern, std::string_view host)
        {
            if (host.starts_with('[') && host.ends_with(']'))
                host = host.substr(1, host.size() - 2);
            std::string network(pattern.substr(0, pattern.find('/')));
            if (network.size() > 1 && network.front() == '[' && network.back() == ']')
                network = network.substr(1, network.size() - 2);
            std::optional<int> bits;
            if (auto slash = pattern.find('/'); slash != std::string_view::npos) {
                int value = 0;
                auto digits = pattern.substr(slash + 1);
                // At most three digits keep the value at 999 or less, so the sum below cannot
                // overflow; what is too long for the address family is refused further down.
                if (digits.empty() || digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), ascii::is_digit))
                    return false;
                for (char c : digits)
                    value = value * 10 + (c - '0');
                bits = value;
            }
            unsigned char want[16] {}, have[16] {};
            std::string target(host);
            size_t length = 4;
            // Both sides must be of one family. If they are not both IPv4, both are read again as
            // IPv6, which overwrites all 16 bytes, so nothing of the first attempt remains. An
            // IPv4 pattern never matches an IPv6 host.
            if (::inet_pton(AF_INET, network.c_str(), want) != 1 || ::inet_pton(AF_INET, target.c_str(), have) != 1) {
                length = 16;
                if (::inet_pton(AF_INET6, network.c_str(), want) != 1
                    || ::inet_pton(AF_INET6, target.c_str(), have) != 1)
                    return false;
            }
            int const all = static_cast<int>(length * 8);
            // Without a slash the whole address must match: 32 bits or 128. A length of 0 compares
            // nothing and so matches every address of the family.
            int const prefix = bits.value_or(all);
            if (prefix > all)
                return false;
            for (int bit = 0; bit < prefix; ++bit) {
                unsigned char const mask = static_cast<unsigned char>(0x80 >> (bit % 8));
                if ((want[bit / 8] & mask) != (have[bit / 8] & mask))
                    return false;
            }
            return true;
        }

    } // namespace

    // Tells whether the list sends this address past the proxy. libcurl gets the same list and
    // makes the real choice for the connection; this answer decides which names names_to_look_up()
    // asks for, so the two need to agree.
    bool bypasses_proxy(std::string_view no_proxy, Url const& url)
    {
        no_proxy = ascii::trim(no_proxy);
        if (no_proxy.empty())
            return false;
        if (no_proxy == "*")
            return true;
        std::string host = url.host_text();
        bool const numeric = url.host() && url.host()->kind != UrlHost::Kind::Domain;
        std::string_view name = host;
        if (name.ends_with('.'))
            name.remove_suffix(1);
        size_t at = 0;
        while (at < no_proxy.size()) {
            // Commas, spaces and tabs all separate entries. Several in a row, as in "a, b", give
            // empty tokens, which are skipped.
            auto end = no_proxy.find_first_of(", \t", at);
            if (end == std::string_view::npos)
                end = no_proxy.size();
            std::string_view token = no_proxy.substr(at, end - at);
            at = end + 1;
            if (token.empty())
                continue;
            // A numeric host is compared as an address only. The suffix rule for names would make
            // no sense for it, since an address has its general part in front.
            if (numeric) {
                if (address_matches(token, host))
                    return true;
                continue;
            }
            // A leading dot makes no difference: ".example.com" and "example.com" both cover the
            // domain and its subdomains.
            if (token.starts_with('.'))
                token.remove_prefix(1);
            if (token.ends_with('.'))
                token.remove_suffix(1);
            if (token.empty())
                continue;
            if (ascii::equals_ignoring_case(token, name))
                return true;
            if (token.size() < name.size() && name[name.size() - token.size() - 1] == '.'
                && ascii::equals_ignoring_case(token, name.substr(name.size() - token.size())))
                return true;
        }
        return false;
    }

    // Lists the names that must be resolved before the transfer can start: the proxy's, the
    // target's, both or none. The result is empty when only numeric addresses or localhost are
    // involved.
    std::vector<LookUp> names_to_look_up(Url const& url, std::string const& proxy, std::string const& no_proxy)
    {
        std::vector<LookUp> names;
        auto add = [&](std::string host, uint16_t port, bool is_proxy) {
            if (host.ends_with('.'))
                host.pop_back();
            if (host.empty() || is_numeric_host(host) || is_localhost(host))
                return;
            names.push_back({ std::move(host), port, is_proxy });
        };
        bool through_proxy = !proxy.empty() && !bypasses_proxy(no_proxy, url);
        // A request through a proxy normally leaves the target's name to the proxy, so only the
        // proxy's is looked up. The SOCKS kinds that want an address turn this on again below.
        bool target_too = !through_proxy;
        if (through_proxy) {
            // libcurl's reading of a proxy: http:// when it names no scheme, port 1080
            // when it names none (443 for an https proxy).
            std::string text = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
            CURLU* parsed = curl_url();
            if (parsed && curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
                char* scheme = nullptr;
                char* host = nullptr;
                char* port = nullptr;
                curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
                curl_url_get(parsed, CURLUPART_HOST, &host, 0);
                curl_url_get(parsed, CURLUPART_PORT, &port, 0);
                std::string kind = scheme ? ascii::to_lower(scheme) : "http";
                uint16_t number = kind == "https" ? 443 : 1080;
                if (port)
                    number = static_cast<uint16_t>(std::atoi(port));
                if (host)
                    add(host, number, true);
                // These two take the address from the client, which looks it up itself.
                target_too = kind == "socks4" || kind == "socks5";
                curl_free(scheme);
                curl_free(host);
                curl_free(port);
            }
            if (parsed)
                curl_url_cleanup(parsed);
        }
        if (target_too && url.host() && url.host()->kind == UrlHost::Kind::Domain)
            add(url.host_text(), url.port_or_default().value_or(0), false);
        return names;
    }

    // Turns the result of an ended transfer into an Error. The specific causes are tested first,
    // because libcurl's own words for them are general or absent. It reads from the easy handle,
    // so it must be called while that still exists.
    Error Exchange::failure(int code) const
    {
        auto const result = static_cast<CURLcode>(code);
        if (result == CURLE_OK)
            return make_http_error(ErrorKind::Protocol, "the connection ended before a response");
        // header_callback() ended this transfer by returning 0, which libcurl reports only as a
        // failed write. The flag keeps the real cause.
        if (m_headers_too_large)
            return make_http_error(ErrorKind::Protocol,
                fmt::format("the response's header lines are larger than {} bytes", MAX_RESPONSE_HEADER_BYTES));
        // libcurl ends a header line past its bound with an allocation failure and no
        // words of its own; a head still being read is the one place it does so.
        if (result == CURLE_OUT_OF_MEMORY && !*m_error_buffer && !m_head_complete)
            return make_http_error(ErrorKind::Protocol,
                fmt::format("a response header line is longer than {} bytes", MAX_RESPONSE_HEADER_LINE));
        std::string message = *m_error_buffer ? std::string(m_error_buffer) : std::string(curl_easy_strerror(result));
        long os_error = 0;
        curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &os_error);
        // When open_socket_callback() cannot make a socket, libcurl sees a failed connection. The
        // errno saved there tells, for example, that the process is out of descriptors.
        if (os_error == 0 && result == CURLE_COULDNT_CONNECT)
            os_error = m_socket_error;
        if (os_error != 0)
            message += ": " + os_error_text(static_cast<int>(os_error));
        auto error = make_http_error(kind_of(result), std::move(message), static_cast<int>(os_error));
        // The mark that is_name_lookup_failure() looks for; the kind alone would not tell a failed
        // look-up from a refused connection.
        if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY)
            error.detail = NAME_LOOKUP_DETAIL;
        return error;
    }

    // Builds the multipart body in the order of the parts. On failure the parts made so far stay
    // in m_mime, and the destructor frees them with their streams and header lists.
    ErrorOr<void> Exchange::build_form(std::vector<FormPart> const& form)
    {
        m_mime = curl_mime_init(m_easy);
        curl_off_t file_bytes = 0;
        for (auto const& part : form) {
            curl_mimepart* field = curl_mime_addpart(m_mime);
            curl_mime_name(field, part.name.c_str());
            if (part.file) {
                // Opened here, so a missing or unreadable file fails with its OS error
                // before anything is sent, and without waiting, so a FIFO or a device
                // put in a file's place is refused instead of holding the transfer.
                auto opened = open_regular_file(*part.file);
                if (!opened) {
                    // The OS error and message are kept, but the kind becomes Body: the trouble
                    // lies with what was to be sent, not with the connection.
                    auto error = std::move(opened.error());
                    error.kind = ErrorKind::Body;
                    return std::unexpected(std::move(error));
                }
                auto* stream = new FileStream { std::move(*opened) };
                struct stat info { };
                // Asked of the open descriptor, not the path, so the size belongs to the very file
                // that will be read even if the path is replaced meanwhile.
                if (::fstat(stream->fd.get(), &info) != 0) {
                    // Built before the delete, which closes the descriptor and may change errno.
                    // The stream is not yet the part's, so it has to be freed by hand.
                    auto error = Error::from_errno(part.file->string(), errno);
                    error.kind = ErrorKind::Body;
                    delete stream;
                    return std::unexpected(std::move(error));
                }
                stream->size = info.st_size;
                file_bytes += info.st_size;
                // The part owns the stream from here on.
                curl_mime_data_cb(field, stream->size, FileStream::read, FileStream::seek, FileStream::free, stream);
                curl_mime_filename(field, part.filename.value_or(part.file->filename().string()).c_str());
            } else {
                auto const& text = part.text.value_or("");
                // libcurl copies the text, so the temporary may go at the end of this block. The
                // explicit size keeps zero bytes in the text. A part with neither file nor text is
                // sent empty.
                curl_mime_data(field, text.data(), text.size());
                if (part.filename)
                    curl_mime_filename(field, part.filename->c_str());
            }
            if (part.content_type)
                curl_mime_type(field, part.content_type->c_str());
            if (!part.headers.empty()) {
                curl_slist* lines = nullptr;
                for (auto const& header : part.headers) {
                    if (auto refused = check_header(header)) {
                        // The list belongs to this loop until the part takes it below, so a
                        // refused header has to free the lines gathered before it.
                        curl_slist_free_all(lines);
                        return std::unexpected(std::move(*refused));
                    }
                    lines = curl_slist_append(lines, (header.name + ": " + header.value).c_str());
                }
                // The part owns the list from here on.
                curl_mime_headers(field, lines, 1);
            }
        }
        // Files of megabytes go out as a large body does: a few large turns of curl.
        if (file_bytes >= static_cast<curl_off_t>(LARGE_BODY))
            curl_easy_setopt(m_easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(LARGE_BODY_UPLOAD_BUFFER));
        return {};
    }

    curl_socket_t ExchangeCallbacks::open_socket_callback(void* self_pointer, curlsocktype, curl_sockaddr* address)
    {
        auto* self = static_cast<Exchange*>(self_pointer);
        // Close-on-exec, so no child the program starts holds a connection open.
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) {
            // Saved for failure(), since by the time the transfer is reported errno may have
            // changed.
            self->m_socket_error = errno;
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    // Called once for each header line, the blank one that ends a block included. Any result other
    // than the full byte count makes libcurl end the transfer.
    size_t ExchangeCallbacks::header_callback(char* data, size_t size, size_t count, void* self_pointer)
    {
        auto* self = static_cast<Exchange*>(self_pointer);
        std::string_view line(data, size * count);
        // A peer that sends header lines without end would otherwise fill the memory
        // with them, and never trip an idle limit.
        self->m_header_bytes += line.size();
        // The count covers the whole transfer and is not reset by a new status line, so a long run
        // of interim responses reaches the bound as well.
        if (self->m_header_bytes > MAX_RESPONSE_HEADER_BYTES) {
            self->m_headers_too_large = true;
            return 0;
        }
        if (line.starts_with("HTTP/")) {
            // A new response: an interim 1xx one or the final one.
            self->m_head.headers.clear();
            auto first_blank = line.find(' ');
            // For "HTTP/1.1 200 OK" the blank is at index 8 and the three characters from 9 give
            // 200. A line without a blank gives 0, which is treated as final below.
            self->m_status_of_block = first_blank == std::string_view::npos
                ? 0
                : std::atoi(std::string(line.substr(first_blank + 1, 3)).c_str());
        } else if (ascii::trim(line).empty()) {
            // The blank line after an interim block such as 103 does not complete the head; the
            // next status line clears what it brought. The flag makes sure on_head_complete() runs
            // once, even if more blank lines follow.
            if ((self->m_status_of_block >= 200 || self->m_status_of_block == 0) && !self->m_head_complete) {
                self->m_head_complete = true;
                long status = 0;
                curl_easy_getinfo(self->m_easy, CURLINFO_RESPONSE_CODE, &status);
                self->m_head.status = static_cast<int>(status);
                if (!self->on_head_complete())
                    return 0;
            }
        } else if ((line.front() == ' ' || line.front() == '\t') && !self->m_head.headers.empty()) {
            // A line that starts with a blank continues the one before it, an old way of folding.
            // The value "a" followed by a line "  b" becomes "a b".
            self->m_head.headers.back().value += " " + std::string(ascii::trim(line));
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Split at the first colon, so a value with colons of its own, such as an address with
            // a port, stays whole. Lines without a colon are dropped.
            self->m_head.headers.push_back(
                { std::string(ascii::trim(line.substr(0, colon))), std::string(ascii::trim(line.substr(colon + 1))) });
        }
        return size * count;
    }

    size_t ExchangeCallbacks::body_callback(char* data, size_t size, size_t count, void* self_pointer)
    {
        auto* self = static_cast<Exchange*>(self_pointer);
        if (!self->m_head_complete) {
            // A response without a blank line after its head (HTTP/0.9 style).
            self->m_head_complete = true;
            long status = 0;
            curl_easy_getinfo(self->m_easy, CURLINFO_RESPONSE_CODE, &status);
            self->m_head.status = static_cast<int>(status);
            if (!self->on_head_complete())
                return 0;
        }
        // The result goes to libcurl unchanged: anything but the number of bytes given ends the
        // transfer, except libcurl's own value for a pause.
        return self->on_body(data, size * count);
    }

    // Adds the setup's, the request's and the client's roots to the store of a new TLS context, on
    // top of the system roots. The store belongs to the context, so it is not freed here.
    CURLcode ExchangeCallbacks::ssl_context_callback(CURL*, void* ssl_context, void* self_pointer)
    {
        auto* self = static_cast<Exchange*>(self_pointer);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
        if (self->m_extra_roots)
            self->m_extra_roots->add_to(store);
        if (self->m_request_roots)
            self->m_request_roots->add_to(store);
        if (self->m_client && self->m_client->roots)
            self->m_client->roots->add_to(store);
        return CURLE_OK;
    }

} // namespace detail

// Finds a header by name without regard to case. When the name occurs more than once, the first
// one received is returned.
std::optional<std::string> ResponseHead::header(std::string_view name) const
{
    for (auto const& header : headers) {
        if (ascii::equals_ignoring_case(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

bool is_body_too_large(Error const& error)
{
    return error.kind == ErrorKind::Protocol && error.detail == BODY_TOO_LARGE_DETAIL;
}

// Tells whether a failure came from the transport rather than from the request or the answer. The
// kind settles the plain cases; for the others the message is searched, so a Tls error that ends
// in "Connection reset by peer" counts too.
bool is_transient_transport_error(Error const& error)
{
    switch (error.kind) {
    case ErrorKind::Timeout:
    case ErrorKind::Connect:
    case ErrorKind::Io:
        return true;
    default:
        break;
    }
    // The phrases below are compared with the lower-case message, so a new one must be written in
    // lower case to be found.
    auto text = ascii::to_lower(error.message);
    for (auto const* needle : { "body write aborted", "early end", "connection reset", "broken pipe",
             "connection closed", "incomplete message" }) {
        if (text.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

bool is_name_lookup_failure(Error const& error)
{
    // Both kinds are needed: kind_of() gives Connect when the target's name cannot be resolved and
    // Proxy when the proxy's cannot.
    return (error.kind == ErrorKind::Connect || error.kind == ErrorKind::Proxy) && error.detail == NAME_LOOKUP_DETAIL;
}

// Chooses the proxy settings for a scheme. The upper-case variable wins over the lower-case one,
// and schemes other than https use the http pair.
ProxyChoice proxy_from_environment(std::string_view scheme)
{
    // Held until the return, so the variables are read as one consistent set and none is replaced
    // while its text is being copied.
    auto lock = process::lock_environment();
    bool secure = scheme == "https";
    auto proxy = non_empty_variable(secure ? "HTTPS_PROXY" : "HTTP_PROXY");
    if (!proxy)
        proxy = non_empty_variable(secure ? "https_proxy" : "http_proxy");
    auto no_proxy = non_empty_variable("NO_PROXY");
    if (!no_proxy)
        no_proxy = non_empty_variable("no_proxy");
    return { proxy.value_or(""), no_proxy.value_or("") };
}

} // namespace zephrin::http
