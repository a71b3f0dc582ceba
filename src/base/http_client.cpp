/*
 * Makes blocking HTTP requests with libcurl and lets the caller pull the response body piece by
 * piece. open_request sends one hop at a time and follows redirects until a response is to be
 * kept, then returns it as a stream whose head has arrived and whose body may still be on its way.
 * No thread works in the background: curl advances inside pump, which runs while the caller waits
 * for the head or for the next chunk. The fetch forms are loops over that stream, and a Client
 * adds its shared headers and roots to the same path.
 */
#include "base/http_client.h"

#include "base/http_exchange.h"

#include <curl/curl.h>

#include <stop_token>

namespace zephrin::http {

using namespace detail;

namespace {

    // One hop of a blocking request: the exchange driven by a multi handle of its own,
    // so the body can be pulled piece by piece and a stop request can wake the wait.
    class BlockingTransfer final : public Exchange {
    public:
        BlockingTransfer() = default;

        // The order matters. Resetting m_wake waits for a wake-up callback running on another
        // thread, so none can touch the multi handle once it is freed. The easy handle leaves the
        // multi handle before the cleanup, and both checks allow for a start that failed halfway.
        ~BlockingTransfer() override
        {
            m_wake.reset();
            if (m_multi && easy())
                curl_multi_remove_handle(m_multi, easy());
            if (m_multi)
                curl_multi_cleanup(m_multi);
        }

        ErrorOr<void> start(Setup const& setup)
        {
            TRY(prepare(setup));
            m_multi = curl_multi_init();
            if (!m_multi)
                return std::unexpected(make_http_error(ErrorKind::Protocol, "cannot create an HTTP transfer"));
            m_stop = setup.request->stop;
            m_on_wait = setup.request->on_wait;
            m_idle_timeout = setup.request->idle_timeout;
            m_max_body = setup.request->max_body;
            // Nothing is sent yet: the transfer moves only when pump calls curl_multi_perform.
            curl_multi_add_handle(m_multi, easy());
            // A stop request may come from another thread while pump sleeps in curl_multi_poll.
            // curl_multi_wakeup may be called from there; it only ends the sleep, and pump then
            // sees the stop itself.
            if (m_stop.stop_possible())
                m_wake.emplace(m_stop, [multi = m_multi] { curl_multi_wakeup(multi); });
            return {};
        }

        // Runs the exchange until the head of a final response has arrived (or the end).
        ErrorOr<void> wait_for_head()
        {
            TRY(pump([this] { return head_complete(); }));
            // The refusal goes first: it names the body limit, where curl's result would only tell
            // that the transfer was broken off. A transfer that ended without a complete head is a
            // failure even if curl reports CURLE_OK.
            if (m_refusal)
                return std::unexpected(*m_refusal);
            if (!head_complete())
                return std::unexpected(failure(m_result));
            return {};
        }

        // Takes all the bytes gathered so far as one chunk, and runs curl only when there are
        // none. Bytes that came before a refusal or a failure are handed out first; the error
        // follows on the next call. An empty optional marks the end of a complete body.
        ErrorOr<std::optional<std::string>> next_chunk()
        {
            if (m_pending.empty() && !m_finished)
                TRY(pump([this] { return !m_pending.empty(); }));
            if (!m_pending.empty())
                return std::optional(std::exchange(m_pending, {}));
            if (m_refusal)
                return std::unexpected(*m_refusal);
            if (m_result != CURLE_OK)
                return std::unexpected(failure(m_result));
            return std::optional<std::string>();
        }

    private:
        bool on_head_complete() override
        {
            if (!m_max_body)
                return true;
            // Stays negative when the server announced no length; on_body then enforces the limit
            // by counting. With a limit of 100, an announced 100 passes and 101 is refused before
            // any body is read. A redirect is not judged by its announced length, since its body
            // is normally dropped for the next hop.
            curl_off_t length = -1;
            curl_easy_getinfo(easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length >= 0 && static_cast<uint64_t>(length) > *m_max_body
                && !detail::is_redirect_status(head().status)) {
                m_refusal = body_too_large_error(*m_max_body);
                return false;
            }
            return true;
        }

        size_t on_body(char const* data, size_t size) override
        {
            // Counts the whole hop's body, as m_pending is emptied with each chunk taken.
            m_received += size;
            if (m_max_body && m_received > *m_max_body) {
                m_refusal = body_too_large_error(*m_max_body);
                return 0;
            }
            m_pending.append(data, size);
            return size;
        }

        // Drives curl until done() holds or the transfer ends; success therefore means either, and
        // the callers check which. The idle deadline is set once per call, so next_chunk gets a
        // fresh one each time it has to wait.
        template<typename Done> ErrorOr<void> pump(Done done)
        {
            using Clock = std::chrono::steady_clock;
            std::optional<Clock::time_point> idle_deadline;
            if (m_idle_timeout.count() > 0)
                idle_deadline = Clock::now() + m_idle_timeout;
            while (!done() && !m_finished) {
                if (m_stop.stop_requested())
                    return std::unexpected(cancelled_error());
                int running = 0;
                CURLMcode code = curl_multi_perform(m_multi, &running);
                if (code != CURLM_OK)
                    return std::unexpected(make_http_error(ErrorKind::Protocol, curl_multi_strerror(code)));
                int left = 0;
                // The multi handle holds a single transfer, so a DONE message can only be about
                // this one.
                while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
                    if (message->msg == CURLMSG_DONE) {
                        m_finished = true;
                        m_result = message->data.result;
                    }
                }
                // Checked again after the turn, so that a goal just reached does not first sit
                // through a poll.
                if (done() || m_finished)
                    break;
                // Called after each turn that leaves the goal unmet, so at least about once a
                // second while nothing happens. It gets the bytes uploaded so far, and returning
                // false cancels the request.
                if (m_on_wait) {
                    curl_off_t sent = 0;
                    curl_easy_getinfo(easy(), CURLINFO_SIZE_UPLOAD_T, &sent);
                    if (!m_on_wait(static_cast<uint64_t>(sent)))
                        return std::unexpected(cancelled_error());
                }
                int wait_ms = 1000;
                if (idle_deadline) {
                    // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired. With
                    // 5000 ms left the poll lasts at most 1000 ms, with 250 ms left at most 250.
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*idle_deadline - Clock::now()).count();
                    if (left <= 0) {
                        auto error = make_http_error(ErrorKind::Timeout, std::string(IDLE_TIMEOUT_TEXT));
                        error.detail = IDLE_TIMEOUT_DETAIL;
                        return std::unexpected(std::move(error));
                    }
                    wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
                }
                curl_multi_poll(m_multi, nullptr, 0, wait_ms, nullptr);
            }
            // A stop that came during the last turn still counts, unless that turn reached the
            // goal: what has arrived is then handed over.
            if (m_stop.stop_requested() && !done())
                return std::unexpected(cancelled_error());
            return {};
        }

        CURLM* m_multi = nullptr;
        std::stop_token m_stop;
        std::function<bool(uint64_t)> m_on_wait;
        std::chrono::milliseconds m_idle_timeout { 0 };
        std::optional<uint64_t> m_max_body;
        std::optional<std::stop_callback<std::function<void()>>> m_wake;

        bool m_finished = false;
        // Has a meaning only once m_finished is set.
        CURLcode m_result = CURLE_OK;
        std::string m_pending;
        uint64_t m_received = 0;
        std::optional<Error> m_refusal;
    };

    // Owns the transfer, so dropping the stream before its end breaks the transfer off.
    class CurlResponseStream final : public ResponseStream {
    public:
        explicit CurlResponseStream(std::unique_ptr<BlockingTransfer> transfer)
            : m_transfer(std::move(transfer))
        {
        }
        ResponseHead const& head() const override { return m_transfer->head(); }
        ErrorOr<std::optional<std::string>> next_chunk() override { return m_transfer->next_chunk(); }

    private:
        std::unique_ptr<BlockingTransfer> m_transfer;
    };

    ErrorOr<std::unique_ptr<ResponseStream>> open_request(
        Request const& request, std::shared_ptr<Client::Shared const> client)
    {
        auto hop = TRY(Hop::first(request, client ? &client->default_headers : nullptr));
        auto extra_roots = process_extra_roots();
        std::shared_ptr<RootCertificates const> request_roots;
        if (!request.extra_root_certificates.empty())
            request_roots = shared_root_certificates(request.extra_root_certificates);

        while (true) {
            // Each hop has a transfer of its own; a redirect's is destroyed, its body unread,
            // before the next one is made.
            auto transfer = std::make_unique<BlockingTransfer>();
            TRY(transfer->start({ &hop, &request, extra_roots, request_roots, client }));
            TRY(transfer->wait_for_head());
            // The address of this hop, so after redirects the caller sees where the response
            // really came from.
            transfer->head().url = hop.url.serialize();

            int status = transfer->head().status;
            auto target = transfer->redirect_target(hop.url);
            // A redirect status without a usable target is returned as an ordinary response, as is
            // any redirect when the request refuses to follow them.
            if (request.redirects == Redirects::Refuse || !is_redirect_status(status) || !target)
                return std::make_unique<CurlResponseStream>(std::move(transfer));
            TRY(hop.follow(request, status, *target));
        }
    }

    // on_head runs once, before the first chunk. When on_chunk returns false the result is the
    // Cancelled error, not a partial success; the stream goes on return, and the transfer with it.
    ErrorOr<ResponseHead> read_through(std::unique_ptr<ResponseStream> stream,
        std::function<bool(std::string_view)> const& on_chunk, std::function<void(ResponseHead const&)> const& on_head)
    {
        if (on_head)
            on_head(stream->head());
        while (true) {
            auto chunk = TRY(stream->next_chunk());
            if (!chunk)
                return stream->head();
            if (!on_chunk(*chunk))
                return std::unexpected(cancelled_error());
        }
    }

    ErrorOr<Response> read_whole(std::unique_ptr<ResponseStream> stream)
    {
        Response response;
        auto head = TRY(read_through(std::move(stream),
            [&](std::string_view chunk) {
                response.body.append(chunk);
                return true;
            },
            {}));
        // Assigns only the head's part of the response; the body gathered above stays.
        static_cast<ResponseHead&>(response) = std::move(head);
        return response;
    }

} // namespace

ErrorOr<std::unique_ptr<ResponseStream>> open(Request const& request) { return open_request(request, nullptr); }

ErrorOr<ResponseHead> fetch(Request const& request, std::function<bool(std::string_view)> const& on_chunk,
    std::function<void(ResponseHead const&)> const& on_head)
{
    return read_through(TRY(open(request)), on_chunk, on_head);
}

ErrorOr<Response> fetch(Request const& request) { return read_whole(TRY(open(request))); }

ErrorOr<std::optional<Response>> fetch_at_most(Request const& request, size_t limit)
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
    // Looked at before the result, because stopping the read made fetch return a Cancelled error.
    // With a limit of 10, chunks of 6 and 4 bytes fit, and one more byte gives the empty optional.
    // Other errors, a real cancellation among them, are passed on.
    if (too_large)
        return std::optional<Response>();
    static_cast<ResponseHead&>(response) = TRY(std::move(head));
    return std::optional(std::move(response));
}

Client::Client(Options options)
    : m_shared(std::make_shared<Shared>(std::move(options.default_headers), std::move(options.extra_root_certificates)))
{
}

Client::~Client() = default;

ErrorOr<std::unique_ptr<ResponseStream>> Client::open(Request const& request) const
{
    return open_request(request, m_shared);
}

ErrorOr<Response> Client::fetch(Request const& request) const { return read_whole(TRY(open(request))); }

ErrorOr<ResponseHead> Client::fetch(Request const& request, std::function<bool(std::string_view)> const& on_chunk,
    std::function<void(ResponseHead const&)> const& on_head) const
{
    return read_through(TRY(open(request)), on_chunk, on_head);
}

std::vector<Header> const& Client::default_headers() const { return m_shared->default_headers; }

size_t Client::extra_root_count() const { return m_shared->roots ? m_shared->roots->size() : 0; }

} // namespace zephrin::http
