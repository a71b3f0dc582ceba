#include "agent/provider/chat_stream.h"

#include "agent/provider/agent_http_client.h"
#include "agent/provider/sse_lines.h"
#include "agent/text/text.h"
#include "base/http/http_task.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/text/unicode.h"
#include "base/text/url.h"

#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>

namespace zephrin::agent {

namespace {

    constexpr double DEFAULT_IDLE_MS = 300000;
    // Only the first 500 units of an error body are reported; more than this is never read.
    constexpr size_t ERROR_BODY_READ_LIMIT = 64 * 1024;
    constexpr uint64_t ERROR_TEXT_LIMIT = 500;
    // A line longer than this is no event a model sends; the stream ends instead of
    // buffering it, as the cloud assistant's reader does.
    constexpr size_t MODEL_LINE_LIMIT = 16 * 1024 * 1024;

    double idle_limit_ms(ProviderSettings const& settings)
    {
        auto const& value = settings.idle_timeout_ms;
        if (value && std::isfinite(*value) && *value > 0)
            return *value;
        return DEFAULT_IDLE_MS;
    }

    std::chrono::milliseconds idle_duration(double ms)
    {
        // A limit the timer cannot hold is as good as none; a year is far past any reply.
        constexpr double LONGEST = 365.0 * 24 * 3600 * 1000;
        return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(std::min(ms, LONGEST))));
    }

    Json const* member(Json const& object, std::string_view name)
    {
        auto found = object.find(name);
        return found == object.end() ? nullptr : &*found;
    }

    // One reply being read; the states of the stream and of the tool calls.
    class ReplyReader {
    public:
        ReplyReader(std::vector<ToolDefinition> const& tools, StreamCallbacks callbacks)
            : m_tools(tools)
        {
            for (auto const& tool : tools)
                m_offered.insert(tool.name);
            m_stream.callbacks = std::move(callbacks);
        }

        bool done() const { return m_saw_done || m_stream.repetition_stopped; }

        // Takes the complete lines of a piece; an error ends the stream.
        ErrorOr<void> take(std::string_view bytes)
        {
            m_lines.push(bytes);
            while (!done()) {
                auto line = m_lines.next_line();
                if (!line)
                    break;
                TRY(handle_line(std::move(*line)));
            }
            if (!done() && m_lines.pending().size() > MODEL_LINE_LIMIT)
                return make_error("Model stream line too large.");
            return {};
        }

        // At the end of the body: a last line without its line break still counts.
        ErrorOr<void> finish_body()
        {
            if (!done() && !trim(unicode::decode_utf8_lossy(m_lines.pending())).empty())
                return take("\n");
            return {};
        }

        StreamOutcome complete()
        {
            if (m_stream.repetition_stopped)
                return interrupt(Error::from(m_stream.repetition_message), false);
            if (m_finish_reason && *m_finish_reason != "stop" && *m_finish_reason != "tool_calls")
                return interrupt(Error::from(fmt::format(
                                     "Model generation did not complete (finish_reason: {}).", *m_finish_reason)),
                    false);
            if (!m_finish_reason && !m_saw_done)
                return interrupt(Error::from("Model stream ended before completion."), false);

            stream_flush_think(m_stream);
            auto calls = finish_tool_calls(std::move(m_parts));
            if (calls.empty() && !m_tools.empty()) {
                auto schemas = collect_tool_schemas(m_tools);
                if (auto parsed = parse_text_tool_calls(m_stream.content_text, schemas)) {
                    m_stream.content_text = std::move(parsed->content);
                    m_stream.filter.captured.clear();
                    calls = std::move(parsed->calls);
                } else if (trim(m_stream.content_text).empty()) {
                    if (auto from_reasoning = parse_text_tool_calls(m_stream.reasoning_text, schemas)) {
                        m_stream.reasoning_text = std::move(from_reasoning->content);
                        calls = std::move(from_reasoning->calls);
                    }
                }
                if (!calls.empty())
                    m_finish_reason = "tool_calls";
            }
            stream_flush_filter(m_stream);

            auto message = take_message();
            message.finish_reason = m_finish_reason.value_or(calls.empty() ? "stop" : "tool_calls");
            if (!calls.empty())
                message.tool_calls = std::move(calls);
            if (m_input_tokens)
                message.usage = records::Usage { *m_input_tokens };
            return { StreamOutcome::Kind::Completed, std::move(message), {} };
        }

        StreamOutcome interrupt(Error error, bool cancelled)
        {
            if (!m_stream.repetition_stopped)
                stream_flush_think(m_stream);
            stream_flush_filter(m_stream);
            auto message = base_message();
            if (m_finish_reason)
                message.finish_reason = m_finish_reason;
            else if (m_stream.repetition_stopped)
                message.finish_reason = "repetition";
            else if (m_aborted || cancelled)
                message.finish_reason = "aborted";
            else
                message.finish_reason = "error";
            message.error = error.message;
            return { StreamOutcome::Kind::Interrupted, std::move(message), std::move(error) };
        }

        void mark_aborted() { m_aborted = true; }

    private:
        // As base_message, at the end of the reply: the texts move into the message.
        records::ChatMessage take_message()
        {
            records::ChatMessage message;
            message.role = records::MessageRole::Assistant;
            message.content = stream_take_trimmed(m_stream.content_text);
            auto reasoning = stream_take_trimmed(m_stream.reasoning_text);
            if (!reasoning.empty())
                message.reasoning = std::move(reasoning);
            return message;
        }

        records::ChatMessage base_message() const
        {
            records::ChatMessage message;
            message.role = records::MessageRole::Assistant;
            message.content = std::string(trim(m_stream.content_text));
            auto reasoning = trim(m_stream.reasoning_text);
            if (!reasoning.empty())
                message.reasoning = std::string(reasoning);
            return message;
        }

        // Takes the line: once its event is parsed the line is dropped, so a reply sent
        // as one event is held as text and as a value one after the other, not both at once.
        ErrorOr<void> handle_line(std::string taken)
        {
            std::optional<Json> parsed;
            {
                auto line = std::move(taken);
                auto trimmed = trim(line);
                if (trimmed.size() < 5 || !trimmed.starts_with("data:"))
                    return {};
                auto payload = trim(trimmed.substr(5));
                if (payload.empty())
                    return {};
                if (payload == "[DONE]") {
                    m_saw_done = true;
                    return {};
                }
                auto event = json::parse_text(payload);
                if (!event)
                    return make_error("Model stream contained invalid JSON.");
                parsed = std::move(*event);
            }
            if (!parsed->is_object())
                return make_error("Model stream contained an invalid event.");
            return handle_event(*parsed);
        }

        ErrorOr<void> handle_event(Json& event)
        {
            if (auto const* error = member(event, "error"); error && !error->is_null()) {
                Json const* text = error;
                if (error->is_object()) {
                    if (auto const* message = member(*error, "message"))
                        text = message;
                }
                auto reason = js_value_to_text(text);
                return make_error(fmt::format("Model stream failed: {}", truncate_utf16(reason, ERROR_TEXT_LIMIT)));
            }
            if (auto const* usage = member(event, "usage"); usage && usage->is_object()) {
                if (auto const* tokens = member(*usage, "prompt_tokens")) {
                    if (auto count = usable_count(*tokens))
                        m_input_tokens = count;
                }
            }
            auto choices = event.find("choices");
            if (choices != event.end() && choices->is_array() && !choices->empty() && choices->front().is_object())
                handle_choice(choices->front());
            if (m_stream.repetition_stopped)
                return make_error(m_stream.repetition_message);
            return {};
        }

        // The texts of the choice are moved out of it: a piece of megabytes is not held
        // once more by the value it came in.
        void handle_choice(Json& choice)
        {
            if (auto const* reason = member(choice, "finish_reason"); reason && reason->is_string())
                m_finish_reason = reason->get<std::string>();
            auto found = choice.find("delta");
            if (found == choice.end() || !found->is_object())
                return;
            Json& delta = *found;

            Json const* reasoning = member(delta, "reasoning_content");
            if (!reasoning || reasoning->is_null())
                reasoning = member(delta, "reasoning");
            if (reasoning && reasoning->is_string() && !reasoning->get_ref<std::string const&>().empty())
                stream_add_reasoning(m_stream, reasoning->get_ref<std::string const&>());

            if (auto content = delta.find("content"); content != delta.end() && content->is_string()) {
                auto text = std::move(content->get_ref<std::string&>());
                if (!text.empty())
                    stream_emit_split(m_stream, think_splitter_push(m_stream.think, std::move(text)));
            }

            if (auto const* calls = member(delta, "tool_calls"); calls && calls->is_array()) {
                merge_tool_call_deltas(m_parts, *calls);
                for (auto const& element : *calls)
                    announce(tool_call_index(element));
            }
        }

        void announce(uint64_t index)
        {
            auto const& entry = m_parts[index];
            if (entry.name.empty() || !m_offered.contains(entry.name) || m_announced.contains(index))
                return;
            m_announced.insert(index);
            if (m_stream.callbacks.on_tool_input_start)
                m_stream.callbacks.on_tool_input_start(index, entry.id, entry.name);
        }

        std::vector<ToolDefinition> const& m_tools;
        std::set<std::string, std::less<>> m_offered;
        StreamAccumulator m_stream;
        SseLineReader m_lines;
        bool m_saw_done = false;
        bool m_aborted = false;
        std::optional<std::string> m_finish_reason;
        std::optional<uint64_t> m_input_tokens;
        ToolCallParts m_parts;
        std::set<uint64_t> m_announced;
    };

    // Redirects a model request may follow: to the same origin only, and only those that
    // keep the method and body. A redirect elsewhere would hand the whole conversation and
    // the session's headers to another host; it is answered as the failed reply it is.
    constexpr int MAX_MODEL_REDIRECTS = 5;

    std::optional<std::string> same_origin_target(std::string const& from, std::string_view location)
    {
        auto base = Url::parse(from);
        if (!base)
            return std::nullopt;
        std::string origin = base->scheme() + "://" + base->host_text();
        if (base->port())
            origin += ":" + std::to_string(*base->port());
        std::string target;
        if (location.starts_with("/") && !location.starts_with("//"))
            target = origin + std::string(location);
        else
            target = std::string(location);
        auto next = Url::parse(target);
        if (!next || next->scheme() != base->scheme() || next->host_text() != base->host_text()
            || next->port_or_default() != base->port_or_default())
            return std::nullopt;
        return next->serialize();
    }

} // namespace

std::string idle_message(ProviderSettings const& settings)
{
    return fmt::format(
        "Model stream was idle for {}ms and was stopped.", json::format_double_plain(idle_limit_ms(settings)));
}

std::string chat_request_body(ProviderSettings const& settings, std::vector<records::ChatMessage> const& messages,
    std::vector<ToolDefinition> const& tools)
{
    // Written member by member in byte order, as a Json body would come out, each message
    // straight from its texts: a conversation holding a reply of megabytes is not built a
    // second time as a value before it becomes text.
    json::JsonWriter body;
    body.begin_object();
    auto const& max = settings.max_output_tokens;
    if (max && std::isfinite(*max) && *max > 0) {
        double whole = std::floor(*max);
        body.key("max_tokens");
        body.unsigned_integer(whole >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(whole));
    }
    body.key("messages");
    body.begin_array();
    for (auto const& message : messages)
        write_request_message(body, message);
    body.end_array();
    body.key("model");
    body.string(settings.model);
    body.key("stream");
    body.boolean(true);
    body.key("stream_options");
    body.begin_object();
    body.key("include_usage");
    body.boolean(true);
    body.end_object();
    if (!tools.empty()) {
        body.key("tools");
        body.begin_array();
        for (auto const& tool : tools)
            body.value(provider_tool_object(tool));
        body.end_array();
    }
    body.end_object();
    return body.take();
}

uint64_t tool_call_index(Json const& element)
{
    if (!element.is_object())
        return 0;
    auto const* index = member(element, "index");
    if (!index || !index->is_number_integer())
        return 0;
    if (index->is_number_unsigned())
        return index->get<uint64_t>();
    auto value = index->get<int64_t>();
    return value < 0 ? 0 : static_cast<uint64_t>(value);
}

void merge_tool_call_deltas(ToolCallParts& parts, Json const& array)
{
    for (auto const& element : array) {
        auto& entry = parts[tool_call_index(element)];
        if (!element.is_object())
            continue;
        if (auto const* id = member(element, "id"); id && id->is_string() && !id->get_ref<std::string const&>().empty())
            entry.id = id->get<std::string>();
        auto const* function = member(element, "function");
        if (!function || !function->is_object())
            continue;
        if (auto const* name = member(*function, "name"); name && name->is_string())
            entry.name += name->get_ref<std::string const&>();
        if (auto const* arguments = member(*function, "arguments"); arguments && arguments->is_string())
            entry.arguments += arguments->get_ref<std::string const&>();
    }
}

std::vector<records::ToolCall> finish_tool_calls(ToolCallParts const& parts)
{
    return finish_tool_calls(ToolCallParts(parts));
}

std::vector<records::ToolCall> finish_tool_calls(ToolCallParts&& parts)
{
    std::vector<records::ToolCall> calls;
    for (auto& [index, entry] : parts) {
        if (entry.name.empty())
            continue;
        calls.push_back({ entry.id.empty() ? fmt::format("call_{}", index) : std::move(entry.id), std::move(entry.name),
            entry.arguments.empty() ? "{}" : std::move(entry.arguments) });
    }
    return calls;
}

namespace {

    http::Request model_request(ProviderSettings const& settings, std::string body, double limit_ms)
    {
        http::Request request;
        request.method = http::Method::Post;
        request.url = provider_url(settings.base_url, "/chat/completions");
        request.headers = provider_request_headers(settings, true);
        request.body = std::move(body);
        request.connect_timeout = std::chrono::milliseconds(0);
        request.idle_timeout = idle_duration(limit_ms);
        return request;
    }

    // The client's failure as the turn reports it: the idle limit in the settings' words,
    // anything else in the client's, its kind kept.
    Error reported(Error const& error, std::string const& idle_text)
    {
        return Error { is_idle_timeout(error) ? idle_text : http_error_text(error), error.kind, error.os_error };
    }

    StreamOutcome open_failure(Error const& error, std::string const& idle_text, std::stop_token const& cancel)
    {
        if (error.kind == ErrorKind::Cancelled || cancel.stop_requested())
            return { StreamOutcome::Kind::Aborted, std::nullopt, {} };
        return { StreamOutcome::Kind::RequestFailed, std::nullopt, reported(error, idle_text) };
    }

    StreamOutcome status_failure(int status, std::string_view body)
    {
        return { StreamOutcome::Kind::RequestFailed, std::nullopt,
            Error::from(fmt::format("Model request failed ({}): {}", status,
                truncate_utf16(unicode::decode_utf8_lossy(body), ERROR_TEXT_LIMIT))) };
    }

    // What one streamed reply holds while its requests run: the reader, fed by the body's
    // pieces as they arrive on the stream's sequence, and the end the reply came to before
    // its request did. The reply ends at the first of: the end of the body, "[DONE]", a
    // failure, or the turn's cancellation; each of them but the body's end stops the
    // request. The handlers hold it weakly, so a stream that goes hears nothing more.
    struct StreamedReply {
        StreamedReply(std::vector<ToolDefinition> tools_, StreamCallbacks callbacks, std::stop_token cancel_)
            : tools(std::move(tools_))
            , reader(tools, std::move(callbacks))
            , cancel(std::move(cancel_))
        {
        }

        bool success() const { return status >= 200 && status <= 299; }

        void piece(std::string_view chunk)
        {
            if (outcome)
                return;
            if (!success()) {
                // An error body is kept only as far as it is reported.
                if (error_body.size() < ERROR_BODY_READ_LIMIT)
                    error_body.append(chunk.substr(0, ERROR_BODY_READ_LIMIT - error_body.size()));
                return;
            }
            if (auto taken = reader.take(chunk); !taken)
                return finish(reader.interrupt(std::move(taken.error()), cancel.stop_requested()));
            if (reader.done())
                finish(reader.complete());
        }

        void finish(StreamOutcome ended)
        {
            outcome = std::move(ended);
            ending.request_stop();
        }

        // The outcome of a request that ended with no end of the reply's own before it, and
        // that was no redirect to follow.
        StreamOutcome ended(ErrorOr<http::Response> const& response, std::string const& idle_text)
        {
            if (!response) {
                auto const& error = response.error();
                if (status == 0)
                    return open_failure(error, idle_text, cancel);
                if (!success())
                    return status_failure(status, {});
                if (error.kind == ErrorKind::Cancelled || cancel.stop_requested()) {
                    reader.mark_aborted();
                    return reader.interrupt(Error::from("aborted", ErrorKind::Cancelled), true);
                }
                return reader.interrupt(reported(error, idle_text), false);
            }
            if (!success())
                return status_failure(status, error_body);
            if (auto finished = reader.finish_body(); !finished)
                return reader.interrupt(std::move(finished.error()), cancel.stop_requested());
            return reader.complete();
        }

        std::vector<ToolDefinition> tools;
        ReplyReader reader;
        std::stop_token cancel;
        // Stops the request in flight: the reply's own end, or the turn's cancellation.
        std::stop_source ending;
        std::optional<StreamOutcome> outcome;
        int status = 0;
        std::string error_body;
    };

} // namespace

Task<StreamOutcome> provider_stream_chat(Runtime& runtime, ProviderSettings const& settings,
    std::vector<records::ChatMessage> const& messages, std::vector<ToolDefinition> const& tools,
    StreamCallbacks callbacks, std::stop_token cancel)
{
    auto body = chat_request_body(settings, messages, tools);
    if (cancel.stop_requested())
        co_return StreamOutcome { StreamOutcome::Kind::Aborted, std::nullopt, {} };
    auto request = model_request(settings, std::move(body), idle_limit_ms(settings));
    request.redirects = http::Redirects::Refuse;
    auto const idle_text = idle_message(settings);
    auto reply = std::make_shared<StreamedReply>(tools, std::move(callbacks), cancel);
    // The cancellation may come from any thread; it stops the request through the reply.
    std::stop_callback<std::function<void()>> forwarded(
        cancel, std::function<void()>([reply] { reply->ending.request_stop(); }));
    for (int hops = 0;;) {
        reply->status = 0;
        reply->error_body.clear();
        auto handlers = streamed_reply_handlers(
            std::weak_ptr<StreamedReply>(reply), &StreamedReply::status, &StreamedReply::piece);
        auto stop = reply->ending.get_token();
        auto response = co_await http::send(*agent_http_client(), runtime, request, std::move(handlers), stop);
        if (reply->outcome)
            co_return std::move(*reply->outcome);
        if (response && (reply->status == 307 || reply->status == 308) && hops < MAX_MODEL_REDIRECTS) {
            auto location = response->header("Location");
            if (auto target = location ? same_origin_target(request.url, *location) : std::nullopt) {
                ++hops;
                request.url = std::move(*target);
                continue;
            }
        }
        co_return reply->ended(response, idle_text);
    }
}

} // namespace zephrin::agent
