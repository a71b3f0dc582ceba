#include "core/http_fetch/http_plugin.h"

#include "base/clock.h"
#include "base/http_client.h"
#include "base/http_status.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strict_json.h"
#include "core/webview_resources/webview_resources.h"
#include "shell/acl_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/serve.h"

#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zephrin::http_fetch {

using shell::CommandResult;
using webview_resources::Resource;
using webview_resources::WebviewResources;

namespace {

    constexpr std::string_view LOG_TARGET = "http_fetch";

    using StreamResult = ErrorOr<std::unique_ptr<http::ResponseStream>>;

    // What a request and the response it becomes share: the stop that ends the transfer,
    // the time-out the page gave, whether that time-out is what stopped it, and the
    // sequence their completions answer on. Any thread.
    struct Exchange {
        std::stop_source stop;
        std::optional<std::chrono::milliseconds> time_limit;
        std::atomic<bool> timed_out { false };
        Clock* clock = nullptr;
        Sequence replies;

        explicit Exchange(Sequence sequence)
            : replies(std::move(sequence))
        {
        }

        // Why a stopped transfer ended, in the page's words.
        std::string ended_text() const
        {
            if (timed_out)
                return fmt::format("Request timed out: the server did not answer within {} ms", time_limit->count());
            return "Request cancelled";
        }

        std::string text_of(Error const& error) const
        {
            return error.kind == ErrorKind::Cancelled ? ended_text() : error.message;
        }
    };

    // Runs one wait on the server (for the head, for the next piece of the body) on the
    // calling network thread. With a time-out from the page, a wait that outlasts it
    // stops the transfer, so a server that stops sending ends the request with an
    // error instead of holding the thread for ever.
    template<typename Wait> auto wait_on_server(std::shared_ptr<Exchange> const& exchange, Wait wait)
    {
        std::unique_ptr<Timer> timer;
        if (exchange->time_limit)
            timer = exchange->clock->start_timer(*exchange->time_limit, [exchange] {
                exchange->timed_out = true;
                exchange->stop.request_stop();
            });
        auto result = wait();
        if (timer)
            timer->cancel();
        return result;
    }

    // A request of a page, from fetch until fetch_send takes its response. The transfer
    // runs on the network pool; its outcome waits here for fetch_send, or a waiting
    // fetch_send is answered when it arrives.
    class RequestResource final : public Resource {
    public:
        explicit RequestResource(std::shared_ptr<Exchange> exchange)
            : m_exchange(std::move(exchange))
        {
        }
        std::string_view name() const override { return "plugin-http:request"; }
        void close() override { m_exchange->stop.request_stop(); }

        // The transfer's outcome, on the exchange's sequence.
        void finish(StreamResult result)
        {
            std::optional<shell::Responder> waiting;
            {
                std::lock_guard lock(m_mutex);
                m_result.emplace(std::move(result));
                waiting = std::move(m_waiting);
                m_waiting.reset();
            }
            if (waiting)
                answer(std::move(*waiting));
        }

        // fetch_send: answered now when the head is there, else when it comes.
        void send(shell::Responder responder)
        {
            {
                std::lock_guard lock(m_mutex);
                if (!m_result) {
                    if (m_waiting)
                        shell::settle(std::move(responder), make_error("the request is already being sent"));
                    else
                        m_waiting.emplace(std::move(responder));
                    return;
                }
            }
            answer(std::move(responder));
        }

        // Set once the request has its place in the table: where its response goes.
        void place(std::shared_ptr<WebviewResources> resources, std::string label, uint32_t rid)
        {
            std::lock_guard lock(m_mutex);
            m_resources = std::move(resources);
            m_label = std::move(label);
            m_rid = rid;
        }

    private:
        void answer(shell::Responder responder);

        std::shared_ptr<Exchange> m_exchange;
        std::mutex m_mutex;
        std::optional<StreamResult> m_result;
        std::optional<shell::Responder> m_waiting;
        std::shared_ptr<WebviewResources> m_resources;
        std::string m_label;
        uint32_t m_rid = 0;
    };

    // A response body being read by a page. One reader at a time; a stop (close or the
    // page's time-out) ends a read that waits for the network.
    class ResponseResource final : public Resource {
    public:
        ResponseResource(std::unique_ptr<http::ResponseStream> stream, std::shared_ptr<Exchange> exchange)
            : m_stream(std::move(stream))
            , m_exchange(std::move(exchange))
        {
        }
        std::string_view name() const override { return "plugin-http:response"; }
        void close() override { m_exchange->stop.request_stop(); }

        Exchange const& exchange() const { return *m_exchange; }

        // The next piece, or nothing at the end of the body. On the network pool.
        ErrorOr<std::optional<std::string>> next()
        {
            std::lock_guard lock(m_mutex);
            if (m_exchange->stop.stop_requested())
                return make_error(m_exchange->ended_text());
            if (!m_stream)
                return std::optional<std::string> {};
            auto chunk = wait_on_server(m_exchange, [&] { return m_stream->next_chunk(); });
            if (!chunk) {
                m_stream.reset();
                return make_error(m_exchange->text_of(chunk.error()));
            }
            if (!*chunk)
                m_stream.reset();
            return std::move(*chunk);
        }

    private:
        std::mutex m_mutex;
        std::unique_ptr<http::ResponseStream> m_stream;
        std::shared_ptr<Exchange> m_exchange;
    };

    void RequestResource::answer(shell::Responder responder)
    {
        std::shared_ptr<WebviewResources> resources;
        std::string label;
        uint32_t rid = 0;
        StreamResult result = std::unexpected(Error::from("Request cancelled", ErrorKind::Cancelled));
        {
            std::lock_guard lock(m_mutex);
            resources = m_resources;
            label = m_label;
            rid = m_rid;
            if (m_result)
                result = std::move(*m_result);
            m_result = StreamResult(make_error("the response was taken already", ErrorKind::InvalidInput));
        }
        // The request leaves the table whatever happened; its response takes its place.
        if (resources)
            (void)resources->take(label, rid);
        if (!result)
            return shell::settle(std::move(responder), make_error(m_exchange->text_of(result.error())));
        if (m_exchange->stop.stop_requested())
            return shell::settle(std::move(responder), make_error(m_exchange->ended_text()));
        auto stream = std::move(*result);
        http::ResponseHead head = stream->head();
        OrderedJson headers = OrderedJson::array();
        for (auto const& header : head.headers)
            headers.push_back(OrderedJson::array({ header.name, header.value }));
        uint32_t response_rid
            = resources ? resources->add(label, std::make_shared<ResponseResource>(std::move(stream), m_exchange)) : 0;
        shell::settle(std::move(responder),
            CommandResult(OrderedJson {
                { "status", head.status },
                { "statusText", http::reason_phrase(head.status) },
                { "headers", std::move(headers) },
                { "url", head.url },
                { "rid", response_rid },
            }));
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
    Error wrong_type(shell::ArgumentReader const& arguments, Json const& value, std::string_view expected)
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
    ErrorOr<http::Request> request_from(shell::ArgumentReader const& arguments)
    {
        Json config = TRY(arguments.json("clientConfig"));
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

    CommandResult fetch(shell::InvokeCall& call)
    {
        shell::ArgumentReader arguments(call);
        auto request = TRY(request_from(arguments));
        // The scope decides before anything is sent.
        if (auto allowed = shell::check_http_url(call.scopes.get(), request.url); !allowed)
            return make_error(allowed.error());

        shell::App& app = *call.app;
        auto exchange = std::make_shared<Exchange>(app.runtime().make_sequence());
        exchange->clock = &app.clock();
        // The page's time-out bounds the connection and every later wait on the server.
        exchange->time_limit = time_limit_from(*arguments.find("clientConfig"));
        if (exchange->time_limit)
            request.connect_timeout = *exchange->time_limit;
        request.stop = exchange->stop.get_token();

        auto resources = WebviewResources::of(app);
        auto resource = std::make_shared<RequestResource>(exchange);
        uint32_t rid = resources->add(call.caller.label, resource);
        resource->place(resources, call.caller.label, rid);
        // The network pool: a server that never answers holds up neither the workers nor
        // the file and database work of the blocking pool.
        app.runtime().run_blocking(
            [exchange, request = std::move(request)] {
                return wait_on_server(exchange, [&] { return http::open(request); });
            },
            exchange->replies, [resource](StreamResult result) { resource->finish(std::move(result)); }, Pool::Network);
        return OrderedJson(rid);
    }

    // fetch_send: the head, now or once it arrives.
    void send(shell::InvokeCall& call)
    {
        auto rid = shell::ArgumentReader(call).unsigned_integer("rid", UINT32_MAX, "u32");
        if (!rid)
            return shell::settle(call, std::unexpected(std::move(rid.error())));
        auto request = WebviewResources::of(*call.app)->get_as<RequestResource>(call.caller.label, *rid);
        if (!request)
            return shell::settle(call, make_error("BadResource: the request is not open"));
        request->send(std::move(call.responder));
    }

    // fetch_read_body: the next piece of the body, from the network pool.
    void read_body(shell::InvokeCall& call)
    {
        auto rid = shell::ArgumentReader(call).unsigned_integer("rid", UINT32_MAX, "u32");
        if (!rid)
            return shell::settle(call, std::unexpected(std::move(rid.error())));
        auto resources = WebviewResources::of(*call.app);
        auto response = resources->get_as<ResponseResource>(call.caller.label, *rid);
        if (!response)
            return shell::settle(call, make_error("BadResource: the response is not open"));
        // Taken before the call moves into the completion.
        Runtime& runtime = call.app->runtime();
        Sequence replies = response->exchange().replies;
        std::string label = call.caller.label;
        runtime.run_blocking(
            [response, resources, label = std::move(label), rid = static_cast<uint32_t>(*rid)]() -> CommandResult {
                auto chunk = response->next();
                // The end of the body, or a failure, releases the response.
                if (!chunk || !*chunk)
                    (void)resources->take(label, rid);
                auto piece = TRY(std::move(chunk));
                OrderedJson bytes = OrderedJson::array();
                if (piece) {
                    for (unsigned char byte : *piece)
                        bytes.push_back(byte);
                }
                // The last byte says whether the body has ended.
                bytes.push_back(piece ? 0 : 1);
                return bytes;
            },
            std::move(replies),
            [call = std::move(call)](CommandResult result) mutable { shell::settle(call, std::move(result)); },
            Pool::Network);
    }

    // fetch_cancel and fetch_cancel_body: stop a request or a response of the caller's.
    CommandResult cancel(shell::InvokeCall& call, std::string_view command)
    {
        uint32_t rid = TRY(shell::ArgumentReader(call).unsigned_integer("rid", UINT32_MAX, "u32"));
        auto resources = WebviewResources::of(*call.app);
        auto resource = resources->get(call.caller.label, rid);
        bool ours = command == "fetch_cancel" ? bool(std::dynamic_pointer_cast<RequestResource>(resource))
                                              : bool(std::dynamic_pointer_cast<ResponseResource>(resource));
        if (!ours)
            return make_error("BadResource: the resource is not open");
        resources->close(call.caller.label, rid);
        return OrderedJson();
    }

} // namespace

void HttpPlugin::setup(shell::App& app) { (void)WebviewResources::of(app); }

bool HttpPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command == "fetch") {
        shell::serve(shell::Mode::Sync, call, [](shell::InvokeCall& call) { return fetch(call); });
        return true;
    }
    if (command == "fetch_send") {
        send(call);
        return true;
    }
    if (command == "fetch_read_body") {
        read_body(call);
        return true;
    }
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
        shell::serve(shell::Mode::Sync, call,
            [command = std::string(command)](shell::InvokeCall& call) { return cancel(call, command); });
        return true;
    }
    return false;
}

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
