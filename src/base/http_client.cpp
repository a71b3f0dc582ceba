#include "base/http_client.h"

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/url.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace zephrin::http {

namespace {

    // Root certificates parsed once, shared by every request that trusts them.
    class RootCertificates {
    public:
        explicit RootCertificates(std::string pem)
            : m_pem(std::move(pem))
        {
            BIO* bio = BIO_new_mem_buf(m_pem.data(), static_cast<int>(m_pem.size()));
            if (!bio)
                return;
            while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
                m_certificates.push_back(certificate);
            BIO_free(bio);
            // The end of the text reads as an error; nothing else may see it.
            ERR_clear_error();
        }
        ~RootCertificates()
        {
            for (X509* certificate : m_certificates)
                X509_free(certificate);
        }
        RootCertificates(RootCertificates const&) = delete;
        RootCertificates& operator=(RootCertificates const&) = delete;

        std::string const& pem() const { return m_pem; }
        bool empty() const { return m_certificates.empty(); }
        size_t size() const { return m_certificates.size(); }

        // Adds to the store the connection already loaded with the system's roots.
        void add_to(X509_STORE* store) const
        {
            for (X509* certificate : m_certificates)
                X509_STORE_add_cert(store, certificate); // a root already there is no failure
            ERR_clear_error();
        }

    private:
        std::string m_pem;
        std::vector<X509*> m_certificates;
    };

    std::mutex s_roots_lock;
    std::shared_ptr<RootCertificates const> s_extra_roots;
    std::optional<std::filesystem::path> s_system_roots_file;

    std::shared_ptr<RootCertificates const> process_extra_roots()
    {
        std::lock_guard lock(s_roots_lock);
        return s_extra_roots;
    }

    std::optional<std::filesystem::path> system_roots_file()
    {
        std::lock_guard lock(s_roots_lock);
        return s_system_roots_file;
    }

    void initialise_curl_once()
    {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    Error make_http_error(ErrorKind kind, std::string message, int os_error = 0)
    {
        return Error { std::move(message), kind, os_error };
    }

    bool is_token_character(char c)
    {
        return ascii::is_alphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    }

    // A header is sent only when it cannot end its line early or start another one.
    std::optional<Error> check_header(Header const& header)
    {
        if (header.name.empty())
            return make_http_error(ErrorKind::InvalidInput, "empty header name");
        for (char c : header.name) {
            if (!is_token_character(c))
                return make_http_error(ErrorKind::InvalidInput, fmt::format("invalid header name `{}`", header.name));
        }
        for (unsigned char c : header.value) {
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                return make_http_error(ErrorKind::InvalidInput,
                    fmt::format("invalid value of header `{}`: control character", header.name));
        }
        return std::nullopt;
    }

    std::optional<std::string> non_empty_variable(char const* name)
    {
        char const* value = std::getenv(name);
        if (!value || !*value)
            return std::nullopt;
        return std::string(value);
    }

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

    bool is_redirect_status(long status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

} // namespace

// A curl share of connections, DNS answers and TLS sessions. libcurl calls the lock
// functions around every use, from whichever thread runs a transfer.
struct Client::Shared {
    std::vector<Header> default_headers;
    std::shared_ptr<RootCertificates const> roots;
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    explicit Shared(Options options)
        : default_headers(std::move(options.default_headers))
    {
        if (!options.extra_root_certificates.empty())
            roots = std::make_shared<RootCertificates>(std::move(options.extra_root_certificates));
        share = curl_share_init();
        if (!share)
            return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Shared()
    {
        if (share)
            curl_share_cleanup(share);
    }
    Shared(Shared const&) = delete;
    Shared& operator=(Shared const&) = delete;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
    {
        static_cast<Shared*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

namespace {

    // One exchange with one address: a curl easy handle driven by its own multi handle,
    // so the body can be pulled piece by piece and a stop request can wake the wait.
    class Transfer {
    public:
        Transfer() = default;
        Transfer(Transfer const&) = delete;
        Transfer& operator=(Transfer const&) = delete;

        ~Transfer()
        {
            m_wake.reset();
            if (m_multi && m_easy)
                curl_multi_remove_handle(m_multi, m_easy);
            if (m_easy)
                curl_easy_cleanup(m_easy);
            if (m_multi)
                curl_multi_cleanup(m_multi);
            if (m_headers)
                curl_slist_free_all(m_headers);
            if (m_mime)
                curl_mime_free(m_mime);
        }

        struct Setup {
            Method method;
            Url const* url;
            std::vector<Header> const* headers;
            std::optional<std::string> const* body;
            std::vector<FormPart> const* form;
            Request const* request;
            std::shared_ptr<RootCertificates const> extra_roots;
            std::shared_ptr<RootCertificates const> request_roots;
            std::shared_ptr<Client::Shared const> client;
        };

        Result<void> start(Setup const& setup)
        {
            m_easy = curl_easy_init();
            m_multi = curl_multi_init();
            if (!m_easy || !m_multi)
                return std::unexpected(make_http_error(ErrorKind::Protocol, "cannot create an HTTP transfer"));
            m_extra_roots = setup.extra_roots;
            m_request_roots = setup.request_roots;
            m_client = setup.client;
            m_stop = setup.request->stop;
            m_on_wait = setup.request->on_wait;
            m_idle_timeout = setup.request->idle_timeout;

            auto href = setup.url->serialize();
            curl_easy_setopt(m_easy, CURLOPT_URL, href.c_str());
            curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(m_easy, CURLOPT_ERRORBUFFER, m_error_buffer);
            curl_easy_setopt(m_easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
            curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
            curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
            curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
            curl_easy_setopt(
                m_easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.request->connect_timeout.count()));
            curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.request->timeout.count()));

            // libcurl reads only the lower-case http_proxy; the choice is ours, explicitly,
            // for every address.
            auto proxy = proxy_from_environment(setup.url->scheme());
            m_proxy = proxy.proxy;
            m_no_proxy = proxy.no_proxy;
            curl_easy_setopt(m_easy, CURLOPT_PROXY, m_proxy.c_str());
            curl_easy_setopt(m_easy, CURLOPT_NOPROXY, m_no_proxy.c_str());

            if (auto roots_file = system_roots_file()) {
                m_roots_file = roots_file->string();
                curl_easy_setopt(m_easy, CURLOPT_CAINFO, m_roots_file.c_str());
                curl_easy_setopt(m_easy, CURLOPT_CAPATH, nullptr);
            }
            if (m_client)
                curl_easy_setopt(m_easy, CURLOPT_SHARE, m_client->share);
            if ((m_extra_roots && !m_extra_roots->empty()) || (m_request_roots && !m_request_roots->empty())
                || (m_client && m_client->roots && !m_client->roots->empty())) {
                curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
                curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_DATA, this);
                // A cached store would carry this request's roots over to later requests.
                curl_easy_setopt(m_easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
            }

            // libcurl waits a second for "100 Continue" before large bodies; servers that
            // never send it would slow every upload.
            m_headers = curl_slist_append(m_headers, "Expect:");
            for (auto const& header : *setup.headers) {
                auto line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
                m_headers = curl_slist_append(m_headers, line.c_str());
            }
            curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);

            if (!setup.form->empty()) {
                TRY(build_form(*setup.form));
                curl_easy_setopt(m_easy, CURLOPT_MIMEPOST, m_mime);
            } else if (*setup.body) {
                m_body = **setup.body;
                curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_body.data());
                curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size()));
            }
            switch (setup.method) {
            case Method::Get:
                if (!setup.form->empty() || *setup.body)
                    curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, "GET");
                break;
            case Method::Head:
                curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
                break;
            case Method::Post:
                if (setup.form->empty() && !*setup.body) {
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

            curl_multi_add_handle(m_multi, m_easy);
            if (m_stop.stop_possible())
                m_wake.emplace(m_stop, [multi = m_multi] { curl_multi_wakeup(multi); });
            return {};
        }

        // Runs the exchange until the head of a final response has arrived (or the end).
        Result<void> wait_for_head()
        {
            TRY(pump([this] { return m_head_complete; }));
            if (!m_head_complete)
                return std::unexpected(failure());
            long status = 0;
            curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
            m_head.status = static_cast<int>(status);
            return {};
        }

        Result<std::optional<std::string>> next_chunk()
        {
            if (m_pending.empty() && !m_finished)
                TRY(pump([this] { return !m_pending.empty(); }));
            if (!m_pending.empty())
                return std::optional(std::exchange(m_pending, {}));
            if (m_result != CURLE_OK)
                return std::unexpected(failure());
            return std::optional<std::string>();
        }

        ResponseHead& head() { return m_head; }

        std::optional<std::string> redirect_target() const
        {
            char* target = nullptr;
            curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_URL, &target);
            if (!target)
                return std::nullopt;
            return std::string(target);
        }

    private:
        Result<void> build_form(std::vector<FormPart> const& form)
        {
            m_mime = curl_mime_init(m_easy);
            for (auto const& part : form) {
                curl_mimepart* field = curl_mime_addpart(m_mime);
                curl_mime_name(field, part.name.c_str());
                if (part.file) {
                    // Opened here first so a missing or unreadable file fails with its OS
                    // error before anything is sent.
                    if (UniqueFd probe(::open(part.file->c_str(), O_RDONLY | O_CLOEXEC)); !probe) {
                        int const saved = errno;
                        auto error = Error::from_errno(part.file->string(), saved);
                        error.kind = ErrorKind::Body;
                        return std::unexpected(std::move(error));
                    }
                    curl_mime_filedata(field, part.file->c_str());
                    curl_mime_filename(field, part.filename.value_or(part.file->filename().string()).c_str());
                } else {
                    auto const& text = part.text.value_or("");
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
                            curl_slist_free_all(lines);
                            return std::unexpected(std::move(*refused));
                        }
                        lines = curl_slist_append(lines, (header.name + ": " + header.value).c_str());
                    }
                    // The part owns the list from here on.
                    curl_mime_headers(field, lines, 1);
                }
            }
            return {};
        }

        template<typename Done> Result<void> pump(Done done)
        {
            using Clock = std::chrono::steady_clock;
            std::optional<Clock::time_point> idle_deadline;
            if (m_idle_timeout.count() > 0)
                idle_deadline = Clock::now() + m_idle_timeout;
            while (!done() && !m_finished) {
                if (m_stop.stop_requested())
                    return std::unexpected(make_http_error(ErrorKind::Cancelled, "request cancelled"));
                int running = 0;
                CURLMcode code = curl_multi_perform(m_multi, &running);
                if (code != CURLM_OK)
                    return std::unexpected(make_http_error(ErrorKind::Protocol, curl_multi_strerror(code)));
                int left = 0;
                while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
                    if (message->msg == CURLMSG_DONE) {
                        m_finished = true;
                        m_result = message->data.result;
                    }
                }
                if (done() || m_finished)
                    break;
                if (m_on_wait) {
                    curl_off_t sent = 0;
                    curl_easy_getinfo(m_easy, CURLINFO_SIZE_UPLOAD_T, &sent);
                    if (!m_on_wait(static_cast<uint64_t>(sent)))
                        return std::unexpected(make_http_error(ErrorKind::Cancelled, "request cancelled"));
                }
                int wait_ms = 1000;
                if (idle_deadline) {
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*idle_deadline - Clock::now()).count();
                    if (left <= 0)
                        return std::unexpected(make_http_error(ErrorKind::Timeout, std::string(IDLE_TIMEOUT_TEXT)));
                    wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
                }
                curl_multi_poll(m_multi, nullptr, 0, wait_ms, nullptr);
            }
            if (m_stop.stop_requested() && !done())
                return std::unexpected(make_http_error(ErrorKind::Cancelled, "request cancelled"));
            return {};
        }

        Error failure() const
        {
            if (m_result == CURLE_OK)
                return make_http_error(ErrorKind::Protocol, "the connection ended before a response");
            std::string message
                = *m_error_buffer ? std::string(m_error_buffer) : std::string(curl_easy_strerror(m_result));
            long os_error = 0;
            curl_easy_getinfo(m_easy, CURLINFO_OS_ERRNO, &os_error);
            if (os_error != 0)
                message += ": " + os_error_text(static_cast<int>(os_error));
            return make_http_error(kind_of(m_result), std::move(message), static_cast<int>(os_error));
        }

        static size_t on_header(char* data, size_t size, size_t count, void* self_pointer)
        {
            auto* self = static_cast<Transfer*>(self_pointer);
            std::string_view line(data, size * count);
            if (line.starts_with("HTTP/")) {
                // A new response: an interim 1xx one or the final one.
                self->m_head.headers.clear();
                auto first_blank = line.find(' ');
                self->m_status_of_block = first_blank == std::string_view::npos
                    ? 0
                    : std::atoi(std::string(line.substr(first_blank + 1, 3)).c_str());
            } else if (ascii::trim(line).empty()) {
                if (self->m_status_of_block >= 200 || self->m_status_of_block == 0)
                    self->m_head_complete = true;
            } else if ((line.front() == ' ' || line.front() == '\t') && !self->m_head.headers.empty()) {
                self->m_head.headers.back().value += " " + std::string(ascii::trim(line));
            } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
                self->m_head.headers.push_back({ std::string(ascii::trim(line.substr(0, colon))),
                    std::string(ascii::trim(line.substr(colon + 1))) });
            }
            return size * count;
        }

        static size_t on_body(char* data, size_t size, size_t count, void* self_pointer)
        {
            auto* self = static_cast<Transfer*>(self_pointer);
            self->m_head_complete = true;
            self->m_pending.append(data, size * count);
            return size * count;
        }

        static CURLcode on_ssl_context(CURL*, void* ssl_context, void* self_pointer)
        {
            auto* self = static_cast<Transfer*>(self_pointer);
            X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
            if (self->m_extra_roots)
                self->m_extra_roots->add_to(store);
            if (self->m_request_roots)
                self->m_request_roots->add_to(store);
            if (self->m_client && self->m_client->roots)
                self->m_client->roots->add_to(store);
            return CURLE_OK;
        }

        CURL* m_easy = nullptr;
        CURLM* m_multi = nullptr;
        curl_slist* m_headers = nullptr;
        curl_mime* m_mime = nullptr;
        std::string m_body;
        std::string m_proxy;
        std::string m_no_proxy;
        std::string m_roots_file;
        std::shared_ptr<RootCertificates const> m_extra_roots;
        std::shared_ptr<RootCertificates const> m_request_roots;
        // The easy handle gives its connection back to the client's pool when the
        // destructor cleans it up, so the pool is held until then.
        std::shared_ptr<Client::Shared const> m_client;
        char m_error_buffer[CURL_ERROR_SIZE] {};
        std::stop_token m_stop;
        std::function<bool(uint64_t)> m_on_wait;
        std::chrono::milliseconds m_idle_timeout { 0 };
        std::optional<std::stop_callback<std::function<void()>>> m_wake;

        ResponseHead m_head;
        int m_status_of_block = 0;
        bool m_head_complete = false;
        bool m_finished = false;
        CURLcode m_result = CURLE_OK;
        std::string m_pending;
    };

    class CurlResponseStream final : public ResponseStream {
    public:
        explicit CurlResponseStream(std::unique_ptr<Transfer> transfer)
            : m_transfer(std::move(transfer))
        {
        }
        ResponseHead const& head() const override { return m_transfer->head(); }
        Result<std::optional<std::string>> next_chunk() override { return m_transfer->next_chunk(); }

    private:
        std::unique_ptr<Transfer> m_transfer;
    };

    Result<Url> parse_http_url(std::string_view text)
    {
        auto url = Url::parse(text);
        if (!url)
            return std::unexpected(make_http_error(ErrorKind::InvalidInput, "invalid URL: " + url.error().message));
        if (url->scheme() != "http" && url->scheme() != "https")
            return std::unexpected(make_http_error(ErrorKind::InvalidInput, "URL scheme is not allowed"));
        return std::move(*url);
    }

    bool same_origin(Url const& a, Url const& b)
    {
        return a.scheme() == b.scheme() && a.host_text() == b.host_text() && a.port_or_default() == b.port_or_default();
    }

} // namespace

std::optional<std::string> ResponseHead::header(std::string_view name) const
{
    for (auto const& header : headers) {
        if (ascii::equals_ignoring_case(header.name, name))
            return header.value;
    }
    return std::nullopt;
}

ProxyChoice proxy_from_environment(std::string_view scheme)
{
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

namespace {

    Result<std::unique_ptr<ResponseStream>> open_request(
        Request const& request, std::shared_ptr<Client::Shared const> client)
    {
        initialise_curl_once();
        for (auto const& header : request.headers) {
            if (auto refused = check_header(header))
                return std::unexpected(*refused);
        }
        if (request.body && !request.form.empty())
            return std::unexpected(make_http_error(ErrorKind::InvalidInput, "a request has either a body or a form"));
        auto url = TRY(parse_http_url(request.url));

        auto extra_roots = process_extra_roots();
        std::shared_ptr<RootCertificates const> request_roots;
        if (!request.extra_root_certificates.empty())
            request_roots = std::make_shared<RootCertificates>(request.extra_root_certificates);

        Method method = request.method;
        std::vector<Header> headers = request.headers;
        if (client) {
            for (auto const& header : client->default_headers) {
                bool const set = std::any_of(headers.begin(), headers.end(),
                    [&](Header const& own) { return ascii::equals_ignoring_case(own.name, header.name); });
                if (!set)
                    headers.push_back(header);
            }
        }
        std::optional<std::string> body = request.body;
        std::vector<FormPart> form = request.form;
        for (int redirects = 0;; ++redirects) {
            auto transfer = std::make_unique<Transfer>();
            TRY(transfer->start(
                { method, &url, &headers, &body, &form, &request, extra_roots, request_roots, client }));
            TRY(transfer->wait_for_head());
            transfer->head().url = url.serialize();

            int status = transfer->head().status;
            auto target = transfer->redirect_target();
            if (request.redirects == Redirects::Refuse || !is_redirect_status(status) || !target)
                return std::make_unique<CurlResponseStream>(std::move(transfer));
            if (redirects >= request.max_redirects)
                return std::unexpected(make_http_error(ErrorKind::Redirect, "too many redirects"));
            auto next = Url::parse(*target);
            if (!next || (next->scheme() != "http" && next->scheme() != "https"))
                return std::unexpected(
                    make_http_error(ErrorKind::Redirect, "redirect to a URL scheme that is not allowed"));

            // As browsers do: 303 always, and 301/302 after a POST, continue with GET.
            if ((status == 303 && method != Method::Head)
                || ((status == 301 || status == 302) && method == Method::Post)) {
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
                std::erase_if(headers, [](Header const& header) {
                    return ascii::equals_ignoring_case(header.name, "authorization")
                        || ascii::equals_ignoring_case(header.name, "cookie")
                        || ascii::equals_ignoring_case(header.name, "proxy-authorization");
                });
            }
            url = std::move(*next);
        }
    }

    Result<ResponseHead> read_through(std::unique_ptr<ResponseStream> stream,
        std::function<bool(std::string_view)> const& on_chunk, std::function<void(ResponseHead const&)> const& on_head)
    {
        if (on_head)
            on_head(stream->head());
        while (true) {
            auto chunk = TRY(stream->next_chunk());
            if (!chunk)
                return stream->head();
            if (!on_chunk(*chunk))
                return std::unexpected(make_http_error(ErrorKind::Cancelled, "request cancelled"));
        }
    }

    Result<Response> read_whole(std::unique_ptr<ResponseStream> stream)
    {
        Response response;
        auto head = TRY(read_through(std::move(stream),
            [&](std::string_view chunk) {
                response.body.append(chunk);
                return true;
            },
            {}));
        static_cast<ResponseHead&>(response) = std::move(head);
        return response;
    }

} // namespace

Result<std::unique_ptr<ResponseStream>> open(Request const& request) { return open_request(request, nullptr); }

Result<ResponseHead> fetch(Request const& request, std::function<bool(std::string_view)> const& on_chunk,
    std::function<void(ResponseHead const&)> const& on_head)
{
    return read_through(TRY(open(request)), on_chunk, on_head);
}

Result<Response> fetch(Request const& request) { return read_whole(TRY(open(request))); }

Result<std::optional<Response>> fetch_at_most(Request const& request, size_t limit)
{
    Response response;
    bool too_large = false;
    auto head = fetch(request, [&](std::string_view chunk) {
        if (response.body.size() + chunk.size() > limit) {
            too_large = true;
            return false;
        }
        response.body.append(chunk);
        return true;
    });
    if (too_large)
        return std::optional<Response>();
    static_cast<ResponseHead&>(response) = TRY(std::move(head));
    return std::optional(std::move(response));
}

Client::Client(Options options)
    : m_shared(std::make_shared<Shared>(std::move(options)))
{
    initialise_curl_once();
}

Client::~Client() = default;

Result<std::unique_ptr<ResponseStream>> Client::open(Request const& request) const
{
    return open_request(request, m_shared);
}

Result<Response> Client::fetch(Request const& request) const { return read_whole(TRY(open(request))); }

Result<ResponseHead> Client::fetch(Request const& request, std::function<bool(std::string_view)> const& on_chunk,
    std::function<void(ResponseHead const&)> const& on_head) const
{
    return read_through(TRY(open(request)), on_chunk, on_head);
}

std::vector<Header> const& Client::default_headers() const { return m_shared->default_headers; }

size_t Client::extra_root_count() const { return m_shared->roots ? m_shared->roots->size() : 0; }

void set_extra_root_certificates(std::string pem)
{
    auto roots = pem.empty() ? nullptr : std::make_shared<RootCertificates const>(std::move(pem));
    std::lock_guard lock(s_roots_lock);
    s_extra_roots = std::move(roots);
}

std::string extra_root_certificates()
{
    auto roots = process_extra_roots();
    return roots ? roots->pem() : std::string();
}

void set_system_root_certificates_file(std::optional<std::filesystem::path> file)
{
    std::lock_guard lock(s_roots_lock);
    s_system_roots_file = std::move(file);
}

} // namespace zephrin::http
