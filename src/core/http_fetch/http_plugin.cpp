#include "core/http_fetch/http_plugin.h"

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/async/thread_checker.h"
#include "base/http/http_async.h"
#include "base/http/http_status.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/log.h"
#include "base/text/base64.h"
#include "core/webview_resources/webview_resources.h"
#include "shell/acl_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/serve.h"

#include <atomic>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zephrin::http_fetch {

using shell::CommandResult;
using webview_resources::Resource;
using webview_resources::WebviewResources;

namespace {

    constexpr std::string_view LOG_TARGET = "http_fetch";

    using HeadResult = ErrorOr<http::ResponseHead>;

    // What one fetch_read_body answers: the piece's bytes and the end byte after them, as
    // the JSON text of their numbers or in Base64, and whether the body has ended with it.
    struct BodyRead {
        std::string text;
        bool ended = false;
        bool base64 = false;
    };
    using ReadReply = std::function<void(ErrorOr<BodyRead>)>;
    // The head of a response for fetch_send, or why there is none.
    using HeadReply = std::function<void(shell::TextResult)>;

    // A body that waits here beyond this holds the server back until the page reads.
    constexpr size_t MAX_QUEUED_BODY = 1024 * 1024;
    // One read hands over what is waiting, up to about this much: a page that reads
    // seldom gets large pieces, yet no answer grows without bound.
    constexpr size_t MAX_READ_PIECE = 1024 * 1024;
    // The first bytes of a queue up to this much are written as the answer's text as they
    // arrive, while the page's read is still on its way; beyond it they wait as bytes,
    // four times smaller.
    constexpr size_t EARLY_TEXT_LIMIT = 256 * 1024;
    // What of a body that has arrived by the time its head is answered goes with the
    // head to a page that keeps it, at most: the page reads it next, so its reads are
    // answered there without a crossing each, and a page that never reads holds little.
    constexpr size_t MAX_HELD_BODY = 256 * 1024;

    // Buffers for the answers' texts, handed back by the harness once it has written
    // them. A page reading body after body gets each answer written into pages already
    // in place: a new buffer of a few hundred kilobytes is faulted in page by page, and
    // the allocator hands such a buffer's pages back to the system as soon as it is
    // freed, so without these every answer paid for its pages again (a third of the
    // time a page's fetch of 100 KB took). Only a few buffers of a bounded size are
    // kept, so what stays is small beside what a page's reads move. Any thread.
    class TextBuffers {
    public:
        static std::shared_ptr<TextBuffers> const& shared()
        {
            static auto const buffers = std::make_shared<TextBuffers>();
            return buffers;
        }

        // An empty text with room for `size` characters.
        std::string take(size_t size)
        {
            {
                std::lock_guard lock(m_mutex);
                // The buffer given back last first: its pages are the likeliest to be in a
                // cache still (taking them in turn made every answer write to memory that
                // two answers' copies through the pipe had pushed out).
                for (auto it = m_free.rbegin(); it != m_free.rend(); ++it) {
                    if (it->capacity() >= size) {
                        std::string text = std::move(*it);
                        m_free.erase(std::next(it).base());
                        text.clear();
                        return text;
                    }
                }
            }
            std::string text;
            text.reserve(size);
            return text;
        }

        void give_back(std::string&& text)
        {
            if (text.capacity() < MIN_KEPT || text.capacity() > MAX_KEPT)
                return;
            std::lock_guard lock(m_mutex);
            if (m_free.size() < KEPT_BUFFERS)
                m_free.push_back(std::move(text));
        }

        // What an answer of this text carries so that its buffer comes back here.
        static std::function<void(std::string&&)> returner()
        {
            return [buffers = shared()](std::string&& text) { buffers->give_back(std::move(text)); };
        }

    private:
        // Smaller buffers come from the allocator's free lists without faults; larger
        // ones (pieces of a megabyte) are rare enough to be made each time.
        static constexpr size_t MIN_KEPT = 64 * 1024;
        static constexpr size_t MAX_KEPT = 1024 * 1024 + 4096;
        static constexpr size_t KEPT_BUFFERS = 2;

        std::mutex m_mutex;
        std::vector<std::string> m_free;
    };

    // A piece of the body as it waits for the page: its bytes, or the start of an answer
    // made of them ("[" and a number with a comma per byte, with room for the end), or
    // for a page that takes Base64, whole groups of it.
    struct Piece {
        std::string data;
        size_t bytes = 0;
        bool text = false;
    };

    // The whole groups of Base64 of `carried` and then `bytes`; `carried` is left with
    // the one or two bytes after them, which wait for the next piece.
    std::string base64_of_groups(std::string& carried, std::string_view bytes)
    {
        std::string text = TextBuffers::shared()->take((carried.size() + bytes.size()) / 3 * 4 + 8);
        size_t from = 0;
        if (!carried.empty()) {
            while (carried.size() < 3 && from < bytes.size())
                carried.push_back(bytes[from++]);
            if (carried.size() < 3)
                return text;
            append_base64(text, carried);
        }
        size_t const whole = (bytes.size() - from) / 3 * 3;
        append_base64(text, bytes.substr(from, whole));
        carried.assign(bytes.substr(from + whole));
        return text;
    }

    // What a request and the response it becomes share: the transfer, the time-out the
    // page gave, and the body as it arrives. The transfer's handlers run on `replies`;
    // the page's reads, a close and the handle may come from any thread. The body's state
    // is under `m_mutex`, the handle's pause and resume are asked under it too (so they
    // reach the transfer in the order they were decided), and replies run outside it: a
    // read of what has arrived is answered on the reading thread, without a hop to
    // another.
    class Exchange {
    public:
        Exchange(Sequence sequence, std::optional<std::chrono::milliseconds> limit, shell::BytesForm form)
            : time_limit(limit)
            , replies(std::move(sequence))
            , bytes_form(form)
        {
        }

        std::optional<std::chrono::milliseconds> const time_limit;
        Sequence const replies;
        // How the page that asked for the body takes its pieces.
        shell::BytesForm const bytes_form;

        bool closed() const { return m_closed; }

        // The transfer's handle, once it has started: a pause or a close decided before
        // is applied to it now.
        void set_handle(http::RequestHandle handle)
        {
            std::lock_guard lock(m_mutex);
            m_handle = std::move(handle);
            if (m_paused)
                m_handle.pause();
            if (m_closed)
                m_handle.cancel();
        }

        void close()
        {
            std::optional<Delivery> delivery;
            {
                std::lock_guard lock(m_mutex);
                m_closed = true;
                m_handle.cancel();
                delivery = deliver_locked();
            }
            if (delivery)
                std::move(*delivery).send(bytes_form);
        }

        std::string text_of(Error const& error) const
        {
            // The wait for a free connection is the program's own limit, not the server's.
            if (error.kind == ErrorKind::Timeout && error.detail == http::CONNECTION_WAIT_DETAIL)
                return time_limit ? fmt::format("Request timed out after {} ms {}", time_limit->count(), error.message)
                                  : fmt::format("Request timed out {}", error.message);
            if (error.kind == ErrorKind::Timeout && time_limit)
                return fmt::format("Request timed out: the server did not answer within {} ms", time_limit->count());
            if (error.kind == ErrorKind::Cancelled)
                return "Request cancelled";
            return error.message;
        }

        // On `replies`: a piece of the body, or its end.
        void arrived(std::string bytes)
        {
            ASSERT_ON_SEQUENCE(replies);
            Piece piece { std::move(bytes), 0, false };
            piece.bytes = piece.data.size();
            std::string carried;
            if (bytes_form == shell::BytesForm::Base64) {
                {
                    std::lock_guard lock(m_mutex);
                    carried = std::move(m_carried);
                    m_carried.clear();
                }
                piece.data = base64_of_groups(carried, piece.data);
                piece.text = true;
            } else if (m_queued + piece.bytes <= EARLY_TEXT_LIMIT) {
                // Only this sequence adds to the queue, so it can only have shrunk since.
                std::string text = TextBuffers::shared()->take(4 * piece.bytes + 3);
                text.push_back('[');
                json::append_byte_numbers(text, piece.data);
                piece.data = std::move(text);
                piece.text = true;
            }
            std::optional<Delivery> delivery;
            {
                std::lock_guard lock(m_mutex);
                m_carried = std::move(carried);
                m_queued += piece.bytes;
                m_pieces.push_back(std::move(piece));
                if (m_queued > MAX_QUEUED_BODY && !m_paused) {
                    m_paused = true;
                    m_handle.pause();
                }
                delivery = deliver_locked();
            }
            if (delivery)
                std::move(*delivery).send(bytes_form);
        }
        void ended(std::optional<Error> failure)
        {
            ASSERT_ON_SEQUENCE(replies);
            std::optional<Delivery> delivery;
            {
                std::lock_guard lock(m_mutex);
                m_end = std::move(failure);
                delivery = deliver_locked();
            }
            if (delivery)
                std::move(*delivery).send(bytes_form);
        }

        // The next piece for the page, now or once it comes.
        void read(ReadReply reply)
        {
            std::optional<Delivery> delivery;
            {
                std::lock_guard lock(m_mutex);
                if (m_waiting) {
                    delivery = Delivery { std::move(reply), {}, make_error("the body is already being read"), {} };
                } else {
                    m_waiting = std::move(reply);
                    delivery = deliver_locked();
                }
            }
            if (delivery)
                std::move(*delivery).send(bytes_form);
        }

        // Asked by fetch_send before the transfer starts, for a page whose side keeps the
        // reads answered ahead: the head then waits for the rest of the network's turn
        // that brought it, and goes with the body that turn brought.
        void hold_reads() { m_holds_reads = true; }
        bool holds_reads() const { return m_holds_reads; }

        // With the head: what has arrived of the body, within MAX_HELD_BODY, as the
        // answer of the read that would take it, and the end when it has come after
        // it. Nothing when no read would be answered at once, or a read waits already.
        std::optional<shell::JsonText::HeldReads> take_held()
        {
            std::vector<Piece> pieces;
            std::string carried;
            shell::JsonText::HeldReads held;
            {
                std::lock_guard lock(m_mutex);
                if (m_waiting || m_closed)
                    return std::nullopt;
                size_t size = 0;
                while (!m_pieces.empty() && size + m_pieces.front().bytes <= MAX_HELD_BODY) {
                    size += m_pieces.front().bytes;
                    pieces.push_back(std::move(m_pieces.front()));
                    m_pieces.pop_front();
                }
                m_queued -= size;
                if (m_pieces.empty()) {
                    carried = std::exchange(m_carried, {});
                    if (m_end) {
                        held.ended = true;
                        if (*m_end)
                            held.failure = Error { text_of(**m_end), (*m_end)->kind, (*m_end)->os_error };
                    }
                }
                if (pieces.empty() && !held.ended)
                    return std::nullopt;
                if (m_paused && m_queued <= MAX_QUEUED_BODY / 2) {
                    m_paused = false;
                    m_handle.resume();
                }
            }
            if (!pieces.empty()) {
                BodyRead read = read_of(pieces, carried, bytes_form);
                held.base64 = std::move(read.text);
            }
            return held;
        }

    private:
        // A reply and what it gets: an answer made already, or pieces of the body to be
        // written as its text outside the lock.
        struct Delivery {
            ReadReply reply;
            std::vector<Piece> pieces;
            std::optional<ErrorOr<BodyRead>> ready;
            // In Base64, the bytes after the pieces' whole groups.
            std::string carried;

            void send(shell::BytesForm form) &&
            {
                if (ready)
                    return reply(std::move(*ready));
                reply(read_of(pieces, carried, form));
            }
        };

        // The answer to a read of `pieces`, which it takes: their bytes and the end byte 0.
        static BodyRead read_of(std::vector<Piece>& pieces, std::string& carried, shell::BytesForm form)
        {
            BodyRead read;
            if (form == shell::BytesForm::Base64) {
                if (pieces.size() == 1) {
                    read.text = std::move(pieces.front().data);
                } else {
                    size_t size = 8;
                    for (auto const& piece : pieces)
                        size += piece.data.size();
                    read.text = TextBuffers::shared()->take(size);
                    for (auto const& piece : pieces)
                        read.text += piece.data;
                }
                // The pieces hold whole groups, so the last one, with the byte that
                // says the body goes on, follows them.
                carried.push_back('\0');
                append_base64(read.text, carried);
                read.base64 = true;
            } else {
                // Written straight as the answer's text: no tree of one number per byte.
                if (pieces.size() == 1 && pieces.front().text) {
                    read.text = std::move(pieces.front().data);
                } else {
                    size_t size = 3;
                    for (auto const& piece : pieces)
                        size += piece.text ? piece.data.size() : 4 * piece.data.size();
                    read.text = TextBuffers::shared()->take(size);
                    read.text.push_back('[');
                    for (auto const& piece : pieces) {
                        if (piece.text)
                            read.text.append(piece.data, 1);
                        else
                            json::append_byte_numbers(read.text, piece.data);
                    }
                }
                read.text.append("0]");
            }
            pieces.clear();
            return read;
        }

        // What the waiting read gets now, if anything yet. One read takes what has
        // arrived, up to MAX_READ_PIECE, instead of one network read's worth.
        std::optional<Delivery> deliver_locked()
        {
            if (!m_waiting)
                return std::nullopt;
            Delivery delivery { std::move(*m_waiting), {}, std::nullopt, {} };
            m_waiting.reset();
            if (m_closed) {
                delivery.ready = make_error("Request cancelled");
            } else if (!m_pieces.empty()) {
                size_t size = 0;
                while (
                    !m_pieces.empty() && (delivery.pieces.empty() || size + m_pieces.front().bytes <= MAX_READ_PIECE)) {
                    size += m_pieces.front().bytes;
                    delivery.pieces.push_back(std::move(m_pieces.front()));
                    m_pieces.pop_front();
                }
                m_queued -= size;
                // What waits for a whole group goes with the last piece.
                if (m_pieces.empty())
                    delivery.carried = std::exchange(m_carried, {});
                if (m_paused && m_queued <= MAX_QUEUED_BODY / 2) {
                    m_paused = false;
                    m_handle.resume();
                }
            } else if (m_end && *m_end) {
                delivery.ready = std::unexpected(Error { text_of(**m_end), (*m_end)->kind });
            } else if (m_end && bytes_form == shell::BytesForm::Base64) {
                // The one byte 1.
                delivery.ready = BodyRead { "AQ==", true, true };
            } else if (m_end) {
                delivery.ready = BodyRead { "[1]", true };
            } else {
                m_waiting = std::move(delivery.reply);
                return std::nullopt;
            }
            return delivery;
        }

        std::atomic<bool> m_closed { false };
        std::atomic<bool> m_holds_reads { false };
        std::mutex m_mutex;
        http::RequestHandle m_handle;
        std::deque<Piece> m_pieces;
        // In Base64, the one or two bytes after the last piece's whole groups, which wait
        // for the next piece or for the read that takes the last piece.
        std::string m_carried;
        // Bytes in m_pieces; written under m_mutex, read by `replies` without it too.
        std::atomic<size_t> m_queued { 0 };
        bool m_paused = false;
        // Set when the transfer has ended: nothing, or why it failed.
        std::optional<std::optional<Error>> m_end;
        std::optional<ReadReply> m_waiting;
    };

    // A request of a page, from fetch until fetch_send takes its response. Nothing is sent
    // before fetch_send: a request the page cancels before it never reaches the server.
    // The head then waits here for fetch_send, or a waiting fetch_send is answered when
    // it arrives.
    class RequestResource final : public Resource, public std::enable_shared_from_this<RequestResource> {
    public:
        // Starts the transfer, which finishes the resource it is given with the head.
        using Start = std::move_only_function<void(std::shared_ptr<RequestResource> const&)>;

        RequestResource(std::shared_ptr<Exchange> exchange, Start start)
            : m_exchange(std::move(exchange))
            , m_start(std::move(start))
        {
        }
        std::string_view name() const override { return "plugin-http:request"; }
        void close() override { m_exchange->close(); }

        // The head, or the failure before it, on the exchange's sequence.
        void finish(HeadResult result)
        {
            std::optional<HeadReply> waiting;
            {
                std::lock_guard lock(m_mutex);
                if (m_result)
                    return;
                m_result.emplace(std::move(result));
                waiting = std::move(m_waiting);
                m_waiting.reset();
            }
            if (waiting)
                answer(std::move(*waiting));
        }

        // fetch_send: the first sends the request; answered now when the head is there,
        // else when it comes.
        void send(HeadReply reply)
        {
            Start start;
            {
                std::lock_guard lock(m_mutex);
                if (!m_result) {
                    if (m_waiting)
                        return reply(make_error("the request is already being sent"));
                    // Only the first fetch_send comes here: a later one finds it waiting, or
                    // the head that let it go.
                    m_waiting.emplace(std::move(reply));
                    start = std::exchange(m_start, nullptr);
                    VERIFY(start);
                }
            }
            if (!start)
                return answer(std::move(reply));
            // Out of the lock: a transfer that fails at once finishes this resource, which
            // answers the reply now waiting.
            start(shared_from_this());
        }

        // Set once the request has its place in the table: where its response goes.
        void place(std::shared_ptr<WebviewResources> resources, std::string label, uint32_t rid)
        {
            std::lock_guard lock(m_mutex);
            m_resources = std::move(resources);
            m_label = std::move(label);
            m_rid = rid;
        }

        std::shared_ptr<Exchange> const& exchange() const { return m_exchange; }

    private:
        void answer(HeadReply reply);

        std::shared_ptr<Exchange> m_exchange;
        std::mutex m_mutex;
        // Until the first fetch_send.
        Start m_start;
        std::optional<HeadResult> m_result;
        std::optional<HeadReply> m_waiting;
        std::shared_ptr<WebviewResources> m_resources;
        std::string m_label;
        uint32_t m_rid = 0;
    };

    // A response body being read by a page, one piece a read.
    class ResponseResource final : public Resource {
    public:
        explicit ResponseResource(std::shared_ptr<Exchange> exchange)
            : m_exchange(std::move(exchange))
        {
        }
        std::string_view name() const override { return "plugin-http:response"; }
        void close() override { m_exchange->close(); }

        std::shared_ptr<Exchange> const& exchange() const { return m_exchange; }

    private:
        std::shared_ptr<Exchange> m_exchange;
    };

    void RequestResource::answer(HeadReply reply)
    {
        std::shared_ptr<WebviewResources> resources;
        std::string label;
        uint32_t rid = 0;
        HeadResult result = std::unexpected(Error::from("Request cancelled", ErrorKind::Cancelled));
        {
            std::lock_guard lock(m_mutex);
            resources = m_resources;
            label = m_label;
            rid = m_rid;
            if (m_result)
                result = std::move(*m_result);
            m_result = HeadResult(make_error("the response was taken already", ErrorKind::InvalidInput));
        }
        // The request leaves the table whatever happened; its response takes its place.
        if (resources)
            (void)resources->take(label, rid);
        if (!result)
            return reply(make_error(m_exchange->text_of(result.error())));
        if (m_exchange->closed())
            return reply(make_error("Request cancelled"));
        http::ResponseHead const& head = *result;
        OrderedJson headers = OrderedJson::array();
        for (auto const& header : head.headers)
            headers.push_back(OrderedJson::array({ header.name, header.value }));
        uint32_t response_rid = resources ? resources->add(label, std::make_shared<ResponseResource>(m_exchange)) : 0;
        auto answer = shell::answer_text(CommandResult(OrderedJson {
            { "status", head.status },
            { "statusText", http::reason_phrase(head.status) },
            { "headers", std::move(headers) },
            { "url", head.url },
            { "rid", response_rid },
        }));
        if (answer && resources && m_exchange->holds_reads()) {
            if (auto held = m_exchange->take_held()) {
                held->rid = response_rid;
                // The page holds the end now: nothing is left here to read or to cancel.
                if (held->ended)
                    (void)resources->take(label, response_rid);
                answer->held = std::move(held);
                answer->give_back = TextBuffers::returner();
            }
        }
        reply(std::move(answer));
    }

    std::optional<http::Method> method_from(std::string_view text)
    {
        std::string upper(text);
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper == "GET")
            return http::Method::Get;
        if (upper == "HEAD")
            return http::Method::Head;
        if (upper == "POST")
            return http::Method::Post;
        if (upper == "PUT")
            return http::Method::Put;
        if (upper == "PATCH")
            return http::Method::Patch;
        if (upper == "DELETE")
            return http::Method::Delete;
        if (upper == "OPTIONS")
            return http::Method::Options;
        return std::nullopt;
    }

    // A header name is a token; a value may not hold a control byte other than a tab.
    bool valid_header(std::string_view name, std::string_view value)
    {
        if (name.empty())
            return false;
        for (unsigned char c : name) {
            if (c <= 0x20 || c >= 0x7f || c == ':')
                return false;
        }
        for (unsigned char c : value) {
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return false;
        }
        return true;
    }

    // The invalid-arguments error for a member of clientConfig whose value is not of
    // the type `expected`.
    Error wrong_type(shell::Arguments const& arguments, Json const& value, std::string_view expected)
    {
        return arguments.invalid("clientConfig", json::invalid_type_text(json::describe_value(value), expected));
    }

    // A member of clientConfig that is there and not null.
    Json const* member(Json const& config, std::string_view key)
    {
        auto found = config.find(key);
        return found == config.end() || found->is_null() ? nullptr : &*found;
    }

    // The request the page's client configuration describes: url, method, headers,
    // data (bytes or a text), connectTimeout (milliseconds) and maxRedirections.
    ErrorOr<http::Request> request_from(shell::Arguments const& arguments)
    {
        Json const& config = arguments.json("clientConfig");
        if (!config.is_object())
            return std::unexpected(wrong_type(arguments, config, "struct ClientConfig"));
        http::Request request;
        Json const* url = member(config, "url");
        if (!url)
            return std::unexpected(arguments.invalid("clientConfig", json::missing_field_text("url")));
        if (!url->is_string())
            return std::unexpected(wrong_type(arguments, *url, "a string"));
        request.url = url->get<std::string>();
        if (Json const* method = member(config, "method")) {
            if (!method->is_string())
                return std::unexpected(wrong_type(arguments, *method, "a string"));
            auto parsed = method_from(method->get<std::string>());
            if (!parsed)
                return make_error(fmt::format("unsupported method: {}", method->get<std::string>()));
            request.method = *parsed;
        }
        if (Json const* headers = member(config, "headers")) {
            if (!headers->is_array())
                return std::unexpected(wrong_type(arguments, *headers, "a sequence"));
            for (auto const& pair : *headers) {
                if (!pair.is_array())
                    return std::unexpected(wrong_type(arguments, pair, "a tuple of size 2"));
                if (pair.size() != 2)
                    return std::unexpected(
                        arguments.invalid("clientConfig", json::invalid_length_text(pair.size(), "a tuple of size 2")));
                for (auto const& part : pair) {
                    if (!part.is_string())
                        return std::unexpected(wrong_type(arguments, part, "a string"));
                }
                auto name = pair[0].get<std::string>();
                auto value = pair[1].get<std::string>();
                if (!valid_header(name, value))
                    return make_error(fmt::format("invalid header: {}", name));
                request.headers.push_back({ std::move(name), std::move(value) });
            }
        }
        if (Json const* data = member(config, "data")) {
            if (data->is_string()) {
                request.body = data->get<std::string>();
            } else if (data->is_array()) {
                std::string bytes;
                bytes.reserve(data->size());
                for (auto const& value : *data) {
                    if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT8_MAX)
                        return std::unexpected(arguments.invalid(
                            "clientConfig", json::invalid_value_text(json::describe_value(value), "u8")));
                    bytes.push_back(static_cast<char>(value.get<uint64_t>()));
                }
                request.body = std::move(bytes);
            } else {
                return std::unexpected(wrong_type(arguments, *data, "a sequence"));
            }
        }
        if (Json const* redirects = member(config, "maxRedirections"); redirects && redirects->is_number_unsigned()) {
            uint64_t count = redirects->get<uint64_t>();
            if (count == 0)
                request.redirects = http::Redirects::Refuse;
            else
                request.max_redirects = static_cast<int>(std::min<uint64_t>(count, 100));
        }
        return request;
    }

    // The page's time-out in milliseconds, when it gave one.
    std::optional<std::chrono::milliseconds> time_limit_from(Json const& config)
    {
        Json const* timeout = member(config, "connectTimeout");
        if (!timeout || !timeout->is_number_unsigned() || timeout->get<uint64_t>() == 0)
            return std::nullopt;
        // Beyond a day a time-out no longer means anything; it also keeps the count in range.
        constexpr uint64_t DAY_MS = 24ull * 60 * 60 * 1000;
        return std::chrono::milliseconds(std::min(timeout->get<uint64_t>(), DAY_MS));
    }

    CommandResult fetch(shell::Arguments& arguments)
    {
        auto request = TRY(request_from(arguments));
        // The scope decides before anything is sent.
        if (auto allowed = shell::check_http_url(arguments.scopes(), request.url); !allowed)
            return make_error(allowed.error());

        shell::App& app = arguments.app();
        std::string const& label = arguments.caller().label;
        // The page's time-out bounds the connection and every later silence of the
        // server; without one, the request waits as long as the server keeps it open,
        // holding no thread meanwhile.
        auto time_limit = time_limit_from(arguments.json("clientConfig"));
        if (time_limit) {
            request.connect_timeout = *time_limit;
            request.idle_timeout = *time_limit;
        }
        // The transfer's handlers only pass what arrived on (the head to a waiting
        // fetch_send, the body's pieces to a waiting read): they run on the client's own
        // sequence, as curl hands them over, instead of waking another worker for each.
        auto exchange
            = std::make_shared<Exchange>(http::client_sequence(app.runtime()), time_limit, arguments.bytes_form());
        auto start = [&runtime = app.runtime(), request = std::move(request), exchange](
                         std::shared_ptr<RequestResource> const& resource) mutable {
            auto head_seen = std::make_shared<bool>(false);
            http::Handlers handlers;
            handlers.on_head = [resource, head_seen, exchange](http::ResponseHead const& head) {
                *head_seen = true;
                if (!exchange->holds_reads())
                    return resource->finish(head);
                // Behind the rest of this turn of the network: the body's bytes it read, and
                // the end when they were all, are there when the head is answered. A head
                // whose body has not come yet still goes at once.
                exchange->replies.post([resource, head] { resource->finish(head); });
            };
            handlers.on_chunk = [exchange](std::string piece) { exchange->arrived(std::move(piece)); };
            exchange->set_handle(http::start(
                runtime, std::move(request), exchange->replies,
                [exchange, resource, head_seen](ErrorOr<http::Response> result) {
                    if (!*head_seen)
                        return resource->finish(result
                                ? HeadResult(make_error("the connection ended before a response"))
                                : HeadResult(std::unexpected(result.error())));
                    exchange->ended(result ? std::nullopt : std::optional(result.error()));
                },
                std::move(handlers)));
        };

        auto resources = WebviewResources::of(app);
        auto resource = std::make_shared<RequestResource>(exchange, std::move(start));
        uint32_t rid = resources->add(label, resource);
        resource->place(resources, label, rid);
        return OrderedJson(rid);
    }

    // The page's fetch calls are Sync tasks: each starts on the calling thread, and its
    // wait goes on where the network's completion comes, so the answer leaves from there
    // with no hop to a sequence.

    // fetch_send: the head, now or once it arrives.
    Task<shell::TextResult> send(shell::Arguments& arguments)
    {
        auto rid = static_cast<uint32_t>(arguments.unsigned_integer("rid"));
        auto request = WebviewResources::of(arguments.app())->get_as<RequestResource>(arguments.caller().label, rid);
        if (!request)
            co_return make_error("BadResource: the request is not open");
        if (arguments.holds_reads() && request->exchange()->bytes_form == shell::BytesForm::Base64)
            request->exchange()->hold_reads();
        auto sent = [&request](HeadReply reply) { request->send(std::move(reply)); };
        co_return co_await completion_of<shell::TextResult>(std::move(sent));
    }

    // fetch_read_body: the next piece of the body, now or once it arrives.
    Task<shell::TextResult> read_body(shell::Arguments& arguments)
    {
        auto rid = static_cast<uint32_t>(arguments.unsigned_integer("rid"));
        auto resources = WebviewResources::of(arguments.app());
        auto response = resources->get_as<ResponseResource>(arguments.caller().label, rid);
        if (!response)
            co_return make_error("BadResource: the response is not open");
        auto read = [&response](ReadReply reply) { response->exchange()->read(std::move(reply)); };
        auto piece = co_await completion_of<ErrorOr<BodyRead>>(std::move(read));
        // The end of the body, or a failure, releases the response.
        if (!piece || piece->ended)
            (void)resources->take(arguments.caller().label, rid);
        if (!piece)
            co_return std::unexpected(std::move(piece.error()));
        co_return shell::TextResult(shell::JsonText { std::move(piece->text), TextBuffers::returner(), piece->base64 });
    }

    // fetch_cancel and fetch_cancel_body: stop a request or a response of the caller's.
    template<typename Held> CommandResult cancel(shell::Arguments& arguments)
    {
        auto rid = static_cast<uint32_t>(arguments.unsigned_integer("rid"));
        std::string const& label = arguments.caller().label;
        auto resources = WebviewResources::of(arguments.app());
        auto resource = resources->get(label, rid);
        if (!std::dynamic_pointer_cast<Held>(resource))
            return make_error("BadResource: the resource is not open");
        resources->close(label, rid);
        return OrderedJson();
    }

    using namespace shell::params;

    // The configuration's members are read by the body, whose texts name each of them.
    constexpr shell::Param FETCH[] = { any_json("clientConfig") };
    constexpr shell::Param RESOURCE[] = { u32("rid") };
    // Nothing here waits: a transfer runs on the network pool and answers a waiting
    // call from its completion.
    constexpr shell::CommandSpec HTTP_COMMANDS[] = {
        { "fetch", FETCH, shell::Mode::Sync, shell::Owner::AppShell },
        { "fetch_cancel", RESOURCE, shell::Mode::Sync, shell::Owner::AppShell },
        { "fetch_cancel_body", RESOURCE, shell::Mode::Sync, shell::Owner::AppShell },
        { "fetch_read_body", RESOURCE, shell::Mode::Sync, shell::Owner::AppShell },
        { "fetch_send", RESOURCE, shell::Mode::Sync, shell::Owner::AppShell },
    };

} // namespace

HttpPlugin::HttpPlugin()
    : m_commands(HTTP_COMMANDS)
{
    MUST(m_commands.bind("fetch", fetch));
    MUST(m_commands.bind("fetch_send", send));
    MUST(m_commands.bind("fetch_read_body", read_body));
    MUST(m_commands.bind("fetch_cancel", cancel<RequestResource>));
    MUST(m_commands.bind("fetch_cancel_body", cancel<ResponseResource>));
}

void HttpPlugin::setup(shell::App& app) { (void)WebviewResources::of(app); }

void HttpPlugin::on_window_destroyed(shell::App& app, std::string_view label)
{
    WebviewResources::of(app)->close_all(label, RESOURCE_PREFIX);
}

size_t release_reloaded_page_resources(shell::App& app, std::string_view label)
{
    size_t closed = WebviewResources::of(app)->close_all(label, RESOURCE_PREFIX);
    if (closed > 0)
        log::write(log::Level::Debug, LOG_TARGET,
            fmt::format("Closed {} plugin-http resource(s) left by the previous page of webview {}", closed, label));
    return closed;
}

void HttpReloadCleanupPlugin::on_page_load(shell::App& app, shell::PageLoadEvent const& event)
{
    if (event.started)
        (void)release_reloaded_page_resources(app, event.window_label);
}

} // namespace zephrin::http_fetch
