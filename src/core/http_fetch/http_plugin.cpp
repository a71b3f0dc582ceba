#include "core/http_fetch/http_plugin.h"

#include "base/http_client.h"
#include "base/log.h"
#include "core/webview_resources/plugin_task.h"
#include "core/webview_resources/webview_resources.h"
#include "shell/acl_scope.h"
#include "shell/app.h"

#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zephrin::http_fetch {

using webview_resources::CommandResult;
using webview_resources::Resource;
using webview_resources::WebviewResources;

namespace {

    constexpr std::string_view LOG_TARGET = "http_fetch";

    std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

    std::string invalid(std::string_view command, std::string_view key, std::string_view reason)
    {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
    }

    std::string_view reason_phrase(int status)
    {
        switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 418:
            return "I'm a teapot";
        case 422:
            return "Unprocessable Entity";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
        }
    }

    using StreamResult = http::Result<std::unique_ptr<http::ResponseStream>>;

    // A request of a page, from fetch until fetch_send takes its response. The transfer
    // runs on the network pool; its outcome waits here for fetch_send, or a waiting
    // fetch_send is answered when it arrives.
    class RequestResource final : public Resource {
    public:
        std::string_view name() const override { return "plugin-http:request"; }
        void close() override { m_stop.request_stop(); }

        std::stop_token token() const { return m_stop.get_token(); }
        std::stop_source stop_source() const { return m_stop; }

        // The transfer's outcome, from the pool thread.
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
                        std::move(responder).reject(Json("the request is already being sent"));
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

        std::stop_source m_stop;
        std::mutex m_mutex;
        std::optional<StreamResult> m_result;
        std::optional<shell::Responder> m_waiting;
        std::shared_ptr<WebviewResources> m_resources;
        std::string m_label;
        uint32_t m_rid = 0;
    };

    // A response body being read by a page. One reader at a time; a stop (close) ends a
    // read that waits for the network.
    class ResponseResource final : public Resource {
    public:
        ResponseResource(std::unique_ptr<http::ResponseStream> stream, std::stop_source stop)
            : m_stream(std::move(stream))
            , m_stop(std::move(stop))
        {
        }
        std::string_view name() const override { return "plugin-http:response"; }
        void close() override { m_stop.request_stop(); }

        // The next piece, or nothing at the end of the body.
        std::expected<std::optional<std::string>, std::string> next()
        {
            std::lock_guard lock(m_mutex);
            if (m_stop.stop_requested())
                return failure("Request cancelled");
            if (!m_stream)
                return std::optional<std::string> {};
            auto chunk = m_stream->next_chunk();
            if (!chunk) {
                m_stream.reset();
                if (chunk.error().kind == http::ErrorKind::Cancelled)
                    return failure("Request cancelled");
                return failure(chunk.error().message);
            }
            if (!*chunk)
                m_stream.reset();
            return std::move(*chunk);
        }

    private:
        std::mutex m_mutex;
        std::unique_ptr<http::ResponseStream> m_stream;
        std::stop_source m_stop;
    };

    void RequestResource::answer(shell::Responder responder)
    {
        std::shared_ptr<WebviewResources> resources;
        std::string label;
        uint32_t rid = 0;
        StreamResult result = std::unexpected(http::HttpError { http::ErrorKind::Cancelled, "Request cancelled", 0 });
        {
            std::lock_guard lock(m_mutex);
            resources = m_resources;
            label = m_label;
            rid = m_rid;
            if (m_result)
                result = std::move(*m_result);
            m_result = StreamResult(std::unexpected(
                http::HttpError { http::ErrorKind::InvalidRequest, "the response was taken already", 0 }));
        }
        // The request leaves the table whatever happened; its response takes its place.
        if (resources)
            (void)resources->take(label, rid);
        if (!result) {
            std::string text
                = result.error().kind == http::ErrorKind::Cancelled ? "Request cancelled" : result.error().message;
            std::move(responder).reject(Json(std::move(text)));
            return;
        }
        if (m_stop.stop_requested()) {
            std::move(responder).reject(Json("Request cancelled"));
            return;
        }
        auto stream = std::move(*result);
        http::ResponseHead head = stream->head();
        Json headers = Json::array();
        for (auto const& header : head.headers)
            headers.push_back(Json::array({ header.name, header.value }));
        uint32_t response_rid
            = resources ? resources->add(label, std::make_shared<ResponseResource>(std::move(stream), m_stop)) : 0;
        std::move(responder).resolve(Json {
            { "status", head.status },
            { "statusText", reason_phrase(head.status) },
            { "headers", std::move(headers) },
            { "url", head.url },
            { "rid", response_rid },
        });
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

    std::expected<http::Request, std::string> request_from(Json const& config)
    {
        constexpr std::string_view command = "fetch";
        if (!config.is_object())
            return failure(invalid(command, "clientConfig", "expected an object"));
        http::Request request;
        auto url = config.find("url");
        if (url == config.end() || !url->is_string())
            return failure(invalid(command, "clientConfig", "missing field `url`"));
        request.url = url->get<std::string>();
        if (auto method = config.find("method"); method != config.end() && !method->is_null()) {
            auto parsed = method->is_string() ? method_from(method->get<std::string>()) : std::nullopt;
            if (!parsed)
                return failure(fmt::format(
                    "unsupported method: {}", method->is_string() ? method->get<std::string>() : method->dump()));
            request.method = *parsed;
        }
        if (auto headers = config.find("headers"); headers != config.end() && !headers->is_null()) {
            if (!headers->is_array())
                return failure(invalid(command, "clientConfig", "headers must be a list of [name, value] pairs"));
            for (auto const& pair : *headers) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return failure(invalid(command, "clientConfig", "headers must be a list of [name, value] pairs"));
                auto name = pair[0].get<std::string>();
                auto value = pair[1].get<std::string>();
                if (!valid_header(name, value))
                    return failure(fmt::format("invalid header: {}", name));
                request.headers.push_back({ std::move(name), std::move(value) });
            }
        }
        if (auto data = config.find("data"); data != config.end() && !data->is_null()) {
            if (data->is_string()) {
                request.body = data->get<std::string>();
            } else if (data->is_array()) {
                std::string bytes;
                for (auto const& value : *data) {
                    if (!value.is_number_unsigned() || value.get<uint64_t>() > 255)
                        return failure(invalid(command, "clientConfig", "data must be bytes"));
                    bytes.push_back(static_cast<char>(value.get<uint64_t>()));
                }
                request.body = std::move(bytes);
            } else {
                return failure(invalid(command, "clientConfig", "data must be bytes"));
            }
        }
        if (auto timeout = config.find("connectTimeout"); timeout != config.end() && timeout->is_number_unsigned())
            request.connect_timeout = std::chrono::milliseconds(timeout->get<uint64_t>());
        if (auto redirects = config.find("maxRedirections");
            redirects != config.end() && redirects->is_number_unsigned()) {
            uint64_t count = redirects->get<uint64_t>();
            if (count == 0)
                request.redirects = http::Redirects::Refuse;
            else
                request.max_redirects = static_cast<int>(std::min<uint64_t>(count, 100));
        }
        return request;
    }

    std::expected<uint32_t, std::string> rid_argument(std::string_view command, Json const& arguments)
    {
        auto found = arguments.find("rid");
        if (found == arguments.end() || !found->is_number_unsigned() || found->get<uint64_t>() > UINT32_MAX)
            return failure(invalid(command, "rid", "expected a resource id"));
        return static_cast<uint32_t>(found->get<uint64_t>());
    }

    Json const& arguments_of(shell::InvokeCall const& call)
    {
        static Json const empty = Json::object();
        auto const* json = std::get_if<Json>(&call.payload);
        return json && json->is_object() ? *json : empty;
    }

    // Runs a body that waits on the network on the runtime's network pool and answers
    // the call with its result.
    void run_on_network(shell::InvokeCall& call, std::function<CommandResult()> body)
    {
        auto owned = std::make_shared<shell::InvokeCall>(std::move(call));
        (void)owned->app->runtime().spawn_blocking(Pool::Network, [owned, body = std::move(body)] {
            CommandResult result = [&]() -> CommandResult {
                try {
                    return body();
                } catch (std::exception const& error) {
                    return std::unexpected(std::string(error.what()));
                }
            }();
            webview_resources::settle(*owned, std::move(result));
        });
    }

    void fetch(shell::InvokeCall& call)
    {
        Json const& arguments = arguments_of(call);
        auto config = arguments.find("clientConfig");
        if (config == arguments.end()) {
            webview_resources::settle(
                call, failure(invalid("fetch", "clientConfig", "command fetch missing required key clientConfig")));
            return;
        }
        auto request = request_from(*config);
        if (!request) {
            webview_resources::settle(call, failure(request.error()));
            return;
        }
        // The scope decides before anything is sent.
        if (auto allowed = shell::check_http_url(call.scopes.get(), request->url); !allowed) {
            webview_resources::settle(call, failure(allowed.error()));
            return;
        }
        auto resources = WebviewResources::of(*call.app);
        auto resource = std::make_shared<RequestResource>();
        request->stop = resource->token();
        uint32_t rid = resources->add(call.caller.label, resource);
        resource->place(resources, call.caller.label, rid);
        // The network pool: a server that never answers holds up neither the workers nor
        // the file and database work of the blocking pool.
        (void)call.app->runtime().spawn_blocking(
            Pool::Network, [resource, request = std::move(*request)] { resource->finish(http::open(request)); });
        std::move(call.responder).resolve(rid);
    }

} // namespace

void HttpPlugin::setup(shell::App& app) { (void)WebviewResources::of(app); }

bool HttpPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    std::string const& label = call.caller.label;
    if (command == "fetch") {
        fetch(call);
        return true;
    }
    if (command != "fetch_send" && command != "fetch_read_body" && command != "fetch_cancel"
        && command != "fetch_cancel_body")
        return false;
    auto rid = rid_argument(command, arguments_of(call));
    if (!rid) {
        webview_resources::settle(call, failure(rid.error()));
        return true;
    }
    auto resources = WebviewResources::of(*call.app);
    if (command == "fetch_send") {
        auto request = resources->get_as<RequestResource>(label, *rid);
        if (!request) {
            webview_resources::settle(call, failure("BadResource: the request is not open"));
            return true;
        }
        request->send(std::move(call.responder));
        return true;
    }
    if (command == "fetch_cancel" || command == "fetch_cancel_body") {
        auto resource = resources->get(label, *rid);
        bool ours = command == "fetch_cancel" ? bool(std::dynamic_pointer_cast<RequestResource>(resource))
                                              : bool(std::dynamic_pointer_cast<ResponseResource>(resource));
        if (!ours) {
            webview_resources::settle(call, failure("BadResource: the resource is not open"));
            return true;
        }
        resources->close(label, *rid);
        std::move(call.responder).resolve(nullptr);
        return true;
    }
    auto response = resources->get_as<ResponseResource>(label, *rid);
    if (!response) {
        webview_resources::settle(call, failure("BadResource: the response is not open"));
        return true;
    }
    run_on_network(call, [response, resources, label, rid = *rid]() -> CommandResult {
        auto chunk = response->next();
        if (!chunk) {
            (void)resources->take(label, rid);
            return failure(chunk.error());
        }
        Json bytes = Json::array();
        if (!*chunk) {
            (void)resources->take(label, rid);
            bytes.push_back(1);
            return bytes;
        }
        for (unsigned char byte : **chunk)
            bytes.push_back(byte);
        bytes.push_back(0);
        return bytes;
    });
    return true;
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
