/*
 * Sends one request of a cloud assistant exchange, reads the streamed reply and turns it into an
 * outcome: failed, a final text, or continue. Body pieces go through ExchangeReading::piece to the
 * SSE decoder, and each event then goes to StreamReading::take_event, which builds up the message.
 * After the request, conclude() gives the outcome or the parts that wait for approval, which are
 * put to the user one by one. The call object carries the conversation, the message to continue
 * and the completed tool ids from one request to the next, so one call must not have two requests
 * running.
 */
#include "agent/tools/assistant_request.h"

#include "agent/provider/agent_http_client.h"
#include "agent/text/text.h"
#include "agent/tools/assistant_tool_schema.h"
#include "base/async/one_shot.h"
#include "base/http/http_task.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

namespace zephrin::agent {

namespace {

    constexpr std::string_view IDLE_TIMEOUT_TEXT = "box assistant stream idle timeout";
    constexpr std::string_view ABORTED_TEXT = "aborted";
    // Only the first 500 units of a failed reply are reported; more than this is never read.
    constexpr size_t ERROR_BODY_READ_LIMIT = 64 * 1024;
    constexpr uint64_t ERROR_BODY_LIMIT = 500;
    constexpr uint64_t RESULT_LIMIT = 30000;

    BoxAssistantOutcome failed(std::string_view text)
    {
        return { BoxAssistantOutcome::Kind::Failed, std::string(text) };
    }
    BoxAssistantOutcome final_text(std::string text)
    {
        return { BoxAssistantOutcome::Kind::FinalText, std::move(text) };
    }
    // A final text that reports a failure: the model reads it after the lead of a failed call.
    BoxAssistantOutcome failed_final_text(std::string message)
    {
        return { BoxAssistantOutcome::Kind::FinalText, std::move(message), true };
    }

    // A failure's message as the model reads it after that lead, both cut together.
    std::string failure_message_cut(std::string_view message)
    {
        return truncate_middle_after(ToolOutput::FAILURE_LEAD.size(), message, RESULT_LIMIT);
    }

    // How a failure of the client is reported, and whether it ends the exchange by
    // itself (a stop or the appliance's silence) rather than being the reading's error.
    struct ClientFailure {
        std::string text;
        bool ends_exchange = false;
    };

    ClientFailure client_failure(Error const& error, std::stop_token const& cancel)
    {
        // A stop wins over whatever error the client gave, because an interrupted transfer can
        // also surface as another kind of error.
        if (error.kind == ErrorKind::Cancelled || cancel.stop_requested())
            return { std::string(ABORTED_TEXT), true };
        if (is_idle_timeout(error))
            return { std::string(IDLE_TIMEOUT_TEXT), true };
        // Once a success status has arrived, ended() records this text as the reading's error, so
        // the message received so far is still reported as partial.
        return { http_error_text(error), false };
    }

    // Gives nullptr for a value that is not an object as well as for a missing name, so replies of
    // unexpected shape need no check first. The pointer goes into the object and lasts only as
    // long as the element does.
    Json const* member(Json const& object, std::string_view name)
    {
        if (!object.is_object())
            return nullptr;
        auto found = object.find(name);
        return found == object.end() ? nullptr : &*found;
    }

    // An absent member and one that is not a string both give an empty view; otherwise the view
    // points into the object's own string.
    std::string_view text_member(Json const& object, std::string_view name)
    {
        auto const* value = member(object, name);
        return value && value->is_string() ? std::string_view(value->get_ref<std::string const&>())
                                           : std::string_view();
    }

    bool is_tool_part(Json const& part)
    {
        auto const* type = member(part, "type");
        if (!type || !type->is_string())
            return false;
        auto const& text = type->get_ref<std::string const&>();
        return text.starts_with("tool-") || text == "dynamic-tool";
    }

    // What one request reads of the stream besides the message itself.
    struct StreamReading {
        UiMessageStreamState state;
        // This refers to the call's own set, so ids gathered before an approval still count when a
        // later request of the same call is rendered. The call must outlive the reading.
        std::set<std::string, std::less<>>& completed;
        // The first error only; later ones are dropped.
        std::optional<Error> error;
        // Set by a finish chunk alone; without it conclude() treats the stream as broken off, even
        // when text arrived.
        bool finished = false;

        void record(std::string text)
        {
            if (!error)
                error = Error::from(std::move(text));
        }

        // False when the event ends the stream.
        bool take_event(std::string const& data)
        {
            // This marker is not JSON and would fail the parse below. It does not count as
            // completion either, which is left to the finish chunk.
            if (data == "[DONE]")
                return true;
            auto parsed = json::parse_text(data);
            if (!parsed) {
                record("JSON parsing failed: " + parsed.error().message);
                return false;
            }
            if (!parsed->is_object()) {
                record("Invalid UI message chunk");
                return false;
            }
            auto const& chunk = *parsed;
            auto kind = text_member(chunk, "type");
            // An abort or error chunk is recorded without ending the reading by itself, so chunks
            // that follow can still add to the partial text.
            if (kind == "abort") {
                record("Cloud generation aborted");
            } else if (kind == "error") {
                record(js_value_to_text(member(chunk, "errorText")));
            } else if (kind == "finish") {
                finished = true;
                auto const* reason = member(chunk, "finishReason");
                if (reason && reason->is_string()) {
                    auto const& text = reason->get_ref<std::string const&>();
                    // Any other reason is an error although the stream did finish: "length" gives
                    // "Cloud generation ended with length". A missing reason passes as a normal
                    // end.
                    if (text != "stop" && text != "tool-calls")
                        record("Cloud generation ended with " + text);
                }
            } else if (kind == "tool-output-available") {
                auto const* preliminary = member(chunk, "preliminary");
                // A preliminary output may be followed by another, so its call is not yet counted
                // as completed. The id kept here is what box_assistant_render later requires
                // before it lists the tool as done.
                bool const interim = preliminary && preliminary->is_boolean() && preliminary->get<bool>();
                auto const* id = member(chunk, "toolCallId");
                if (!interim && id && id->is_string())
                    completed.insert(id->get<std::string>());
            }
            // Every chunk that gets this far is applied, the kinds handled above included, since
            // those branches only note things beside the message.
            auto applied = apply_ui_message_chunk(state, chunk);
            if (!applied) {
                record(applied.error().message);
                return false;
            }
            return true;
        }
    };

    std::string indented(Json const& value)
    {
        json::JsonWriter writer(json::Layout::Pretty);
        writer.value(value);
        return writer.take();
    }

    // One cloud action that waits for the user's approval, as it is put to the user.
    struct ApprovalQuestion {
        std::string name;
        // Kept whole, so that write_answer adds to the approval object the cloud sent and its
        // other members go back unchanged.
        std::optional<Json> approval;
        std::string approval_id;
        std::string description;
        Json arguments;
    };

    ApprovalQuestion approval_question(Json const& part)
    {
        ApprovalQuestion question;
        question.name = ui_part_tool_name(part);
        auto const* approval = member(part, "approval");
        if (approval && approval->is_object()) {
            question.approval = *approval;
            question.approval_id = js_value_to_text(member(*approval, "id"));
        }
        auto const* input = member(part, "input");
        Json value = input ? *input : Json(nullptr);
        question.description = "Azione cloud: " + question.name + "\n" + indented(value);
        // The permission callback gets an object in every case: an input of "ls" is passed as
        // {"input":"ls"}, and a missing one as {"input":null}.
        question.arguments = value.is_object() ? value : Json { { "input", value } };
        return question;
    }

    // This is a final text and not a Failed outcome, so the model reads which action was held back
    // and under which approval id.
    BoxAssistantOutcome not_asked(ApprovalQuestion const& question)
    {
        return failed_final_text("Cloud action " + question.name
            + " requires approval and was not executed. Approval ID: " + question.approval_id + ".");
    }

    // Turns the waiting part into an answered one: {"id":"a1"} becomes
    // {"id":"a1","approved":true}, or with false and a reason when denied. The index must come
    // from this same state, as it is used without a check.
    void write_answer(UiMessageStreamState& state, size_t index, ApprovalQuestion const& question, bool allowed)
    {
        Json answer = question.approval.value_or(Json::object());
        answer["approved"] = allowed;
        if (!allowed)
            answer["reason"] = "The user denied this action. Do not retry it.";
        auto& target = ui_message_parts(state)[index];
        target["state"] = "approval-responded";
        target["approval"] = std::move(answer);
    }

    // Every approval answered: the caller sends the conversation again.
    BoxAssistantOutcome resume_with(BoxAssistantCall& call, UiMessageStreamState const& state)
    {
        // conclude() has already put this message last in the conversation, so back() exists and
        // is replaced by the answered version. The continuation makes the next request build on
        // the same message instead of a new one.
        call.conversation.back() = state.message;
        call.continuation = state.message;
        return { BoxAssistantOutcome::Kind::Continue, {} };
    }

    http::Request chat_request(BoxAssistantCall const& call)
    {
        http::Request request;
        request.method = http::Method::Post;
        request.url = call.box_address + "/api/ai/chat";
        request.headers = { { "content-type", "application/json" }, { "jwt-token", call.token } };
        for (auto const& [name, value] : call.extra_headers)
            request.headers.push_back({ name, value });
        request.body = box_assistant_request_body(call);
        // The idle limit also bounds the connecting, so an appliance that does not answer at all
        // is given up after the same time as one that falls silent.
        request.connect_timeout = call.idle_limit;
        request.idle_timeout = call.idle_limit;
        // The token rides in a header of our own that the client would carry to any host a
        // redirect names; a redirect is answered as the failed reply it is instead.
        request.redirects = http::Redirects::Refuse;
        return request;
    }

    BoxAssistantOutcome status_failure(int status, std::string_view body)
    {
        return failed_final_text("Box assistant request failed (" + std::to_string(status)
            + "): " + std::string(js_truncate_utf16(body, ERROR_BODY_LIMIT)));
    }

    // A reading that got to its end: the outcome, or the parts that wait for approval.
    std::variant<BoxAssistantOutcome, std::vector<size_t>> conclude(
        BoxAssistantCall& call, std::stop_token const& cancel, StreamReading& reading)
    {
        // Tested first, because a cancelled stream also lacks its finish chunk and would otherwise
        // be reported as a cloud error.
        if (cancel.stop_requested())
            return failed(ABORTED_TEXT);
        // record() keeps the first error, so this text appears only when nothing more specific was
        // noted before.
        if (!reading.finished)
            reading.record("Cloud stream ended before completion");
        auto& state = reading.state;
        auto text = ui_message_text(state);
        // An error outweighs both the text and any waiting approvals. Returning here also leaves
        // the conversation as it was, without the incomplete message.
        if (reading.error) {
            auto partial = text.empty() ? std::string() : "Partial response (task incomplete):\n" + text;
            return failed_final_text(
                failure_message_cut("Box assistant error: " + reading.error->message + "\n" + partial));
        }

        // When the last message is already the assistant's, this reply takes its place, so a
        // message continued after an approval does not stand in the conversation twice.
        if (!call.conversation.empty() && text_member(call.conversation.back(), "role") == "assistant")
            call.conversation.back() = state.message;
        else
            call.conversation.push_back(state.message);

        // Indexes are kept because the caller looks each part up again in the state, after earlier
        // answers have changed it.
        std::vector<size_t> pending;
        auto const& parts = ui_message_parts(state);
        for (size_t index = 0; index < parts.size(); ++index) {
            if (ui_part_awaits_approval(parts[index]))
                pending.push_back(index);
        }
        if (pending.empty()) {
            auto rendered = box_assistant_render(state, call.completed_tool_call_ids);
            return rendered.succeeded() ? final_text(std::move(rendered.text))
                                        : failed_final_text(std::move(rendered.text));
        }
        return pending;
    }

    // What one request of the exchange holds while it runs: the reading, fed by the body's
    // pieces as they arrive on the tool context's sequence, and the end it came to before
    // the request did (the stream said no more, or a failed reply's body was read as far
    // as it is reported), which stops the request. The handlers hold it weakly, so a
    // request whose call went hears nothing more.
    struct ExchangeReading {
        // The continuation is moved out of the call, so it serves one request only; resume_with()
        // sets it again if the exchange goes on.
        ExchangeReading(BoxAssistantCall& call, std::stop_token cancel_)
            : reading { new_ui_message_stream_state(std::exchange(call.continuation, std::nullopt)),
                call.completed_tool_call_ids, std::nullopt, false }
            , cancel(std::move(cancel_))
        {
        }

        // A status of 0, meaning none yet, is no success. The status must therefore be set before
        // the first piece, or the stream's bytes would be gathered as an error body.
        bool success() const { return status >= 200 && status <= 299; }

        void piece(std::string_view bytes)
        {
            // Pieces can still arrive between the request to stop and the actual end; they must
            // not change a reading that is settled.
            if (reading_ended)
                return;
            if (!success()) {
                // Only the start of a failed reply is reported.
                error_body.append(bytes);
                if (error_body.size() >= ERROR_BODY_READ_LIMIT) {
                    outcome = status_failure(status, unicode::decode_utf8_lossy(error_body));
                    end_reading();
                }
                return;
            }
            // Events can span pieces, so one push may give none or several. When an event is too
            // large the push gives only the error, and the message built by earlier pushes becomes
            // the partial response.
            auto events = decoder.push(bytes);
            if (!events) {
                reading.record(events.error().message);
                return end_reading();
            }
            for (auto const& data : *events) {
                if (!reading.take_event(data))
                    return end_reading();
            }
        }

        void end_reading()
        {
            // The flag is set before the stop, since request_stop() runs its callbacks before it
            // returns. It also tells box_assistant_request that the response's error is the result
            // of this stop and not a failure to report.
            reading_ended = true;
            ending.request_stop();
        }

        // The end of a request that came before the reading's own: an outcome, or none
        // when what was read decides.
        std::optional<BoxAssistantOutcome> ended(ErrorOr<http::Response> const& response)
        {
            // A reply can end without its status having reached the handlers; the response then
            // supplies it.
            if (response && status == 0)
                status = response->status;
            // With no status at all, nothing was read that could be reported as partial, so every
            // kind of client failure ends the exchange here.
            if (!response && status == 0)
                return failed(client_failure(response.error(), cancel).text);
            if (!success()) {
                // A failed reply whose body broke off reports its status and no body.
                return status_failure(status, response ? unicode::decode_utf8_lossy(error_body) : std::string());
            }
            // The stream broke off after a success status. A stop or a silence ends the exchange;
            // another error is only recorded, and conclude() reports it with the text so far.
            if (!response) {
                auto failure = client_failure(response.error(), cancel);
                if (failure.ends_exchange)
                    return failed(failure.text);
                reading.record(std::move(failure.text));
            }
            return std::nullopt;
        }

        StreamReading reading;
        SseDataDecoder decoder;
        std::stop_token cancel;
        // Stops the request in flight: the reading's own end, or the call's cancellation.
        std::stop_source ending;
        int status = 0;
        std::string error_body;
        bool reading_ended = false;
        // Set when a failed reply reached the read limit; a shorter one gets its outcome from
        // ended().
        std::optional<BoxAssistantOutcome> outcome;
    };

} // namespace

void box_assistant_set_token(BoxAssistantSettings& settings, std::string const& token) { settings.set_token(token); }

// The conversation is sent whole with each request, which is how an answered approval gets back to
// the cloud.
std::string box_assistant_request_body(BoxAssistantCall const& call)
{
    Json body = Json::object();
    body["boxAddress"] = call.box_address;
    body["id"] = call.chat_id;
    body["messages"] = Json(call.conversation);
    body["permissionMode"] = "auto";
    body["skipSaveMessages"] = true;
    return json::to_text(body);
}

// Splits the stream into events at blank lines and joins the data lines of one event: "data: a",
// "data: b" and a blank line give "a\nb". Unfinished lines and events stay in the members for the
// next push, so pieces may be cut anywhere. An event that has no blank line after it is not given
// out.
ErrorOr<std::vector<std::string>> SseDataDecoder::push(std::string_view bytes)
{
    m_lines.push(bytes);
    std::vector<std::string> events;
    while (auto line = m_lines.next_line()) {
        if (line->empty()) {
            // A blank line with no data before it, as after a comment line or between events,
            // makes no event.
            if (m_data.empty())
                continue;
            std::string data;
            for (size_t i = 0; i < m_data.size(); ++i) {
                if (i > 0)
                    data += '\n';
                data += m_data[i];
            }
            events.push_back(std::move(data));
            m_data.clear();
            m_data_size = 0;
            continue;
        }
        if (!line->starts_with("data:"))
            continue;
        std::string_view value = std::string_view(*line).substr(5);
        // Just one space belongs to the field syntax; further ones are part of the data.
        if (value.starts_with(' '))
            value.remove_prefix(1);
        // The added 1 stands for the joining line break and makes empty data lines count too, so a
        // long run of them also reaches the limit.
        m_data_size += value.size() + 1;
        if (m_data_size > BOX_ASSISTANT_EVENT_LIMIT)
            return std::unexpected(Error { "Cloud stream event too large" });
        m_data.emplace_back(value);
    }
    // A line without its end has not been counted above yet, so it is measured here; otherwise one
    // endless line could grow without bound.
    if (m_lines.pending().size() > BOX_ASSISTANT_EVENT_LIMIT)
        return std::unexpected(Error { "Cloud stream event too large" });
    return events;
}

// Goes through the tool parts in order and puts what failed and what completed in front of the
// message's text. Failures are keyed by tool name and input, so a later success of the same call
// with the same input clears the earlier failure, while a failure with other input stays.
ToolOutput box_assistant_render(UiMessageStreamState& state, std::set<std::string, std::less<>> const& completed_ids)
{
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<std::string> completed;
    // A repeated failure replaces the line but keeps its place, so the list stays in the order of
    // first failures.
    auto upsert = [&](std::string key, std::string line) {
        auto found
            = std::find_if(failures.begin(), failures.end(), [&](auto const& pair) { return pair.first == key; });
        if (found != failures.end())
            found->second = std::move(line);
        else
            failures.emplace_back(std::move(key), std::move(line));
    };

    for (auto const& part : ui_message_parts(state)) {
        if (!is_tool_part(part))
            continue;
        auto name = ui_part_tool_name(part);
        auto const* input = member(part, "input");
        // A missing input is keyed as "undefined", which keeps it apart from an input of null,
        // written "null".
        auto key = name + ":" + (input ? json::to_text(*input) : std::string("undefined"));
        auto status = text_member(part, "state");
        if (status == "output-error") {
            upsert(key, name + ": " + js_value_to_text(member(part, "errorText")));
        } else if (status == "output-denied") {
            upsert(key, name + ": Action denied; do not retry.");
        } else if (status == "output-available") {
            auto const* output = member(part, "output");
            bool reported_failure = false;
            // An available output does not yet mean success: the tool may say in its own result,
            // by status or isError, that it failed.
            if (output && output->is_object()) {
                auto output_status = js_value_to_text(member(*output, "status"));
                auto const* is_error = member(*output, "isError");
                reported_failure = output_status == "failed" || output_status == "error"
                    || (is_error && is_error->is_boolean() && is_error->get<bool>());
            }
            auto const* call_id = member(part, "toolCallId");
            if (reported_failure) {
                upsert(key, name + ": Tool reported failure.");
            } else if (call_id && call_id->is_string()
                && completed_ids.contains(call_id->get_ref<std::string const&>())) {
                // Reached only when the final output of this very call was seen in the stream; the
                // part's state alone does not prove it, since a preliminary output may have set
                // it.
                std::erase_if(failures, [&](auto const& pair) { return pair.first == key; });
                if (std::find(completed.begin(), completed.end(), name) == completed.end())
                    completed.push_back(name);
            } else {
                upsert(key, name + ": execution did not complete.");
            }
        } else {
            // Any other state, such as a call whose input came but whose output did not, is
            // reported as unfinished and never dropped silently.
            upsert(key, name + ": execution did not complete.");
        }
    }

    std::string result;
    // Failures "a: x" and "b: y" with c completed give "a: x; b: y", then "[cloud tools completed:
    // c]", each on its own line before the text.
    for (size_t i = 0; i < failures.size(); ++i)
        result += (i > 0 ? "; " : "") + failures[i].second;
    if (!failures.empty())
        result += '\n';
    if (!completed.empty()) {
        result += "[cloud tools completed: ";
        for (size_t i = 0; i < completed.size(); ++i)
            result += (i > 0 ? ", " : "") + completed[i];
        result += "]\n";
    }
    auto text = ui_message_text(state);
    result += text.empty() ? box_assistant_no_text() : text;
    // One remaining failure makes the whole result a failure, even beside completed tools. The cut
    // then counts the 8 units of the failure lead, so lead and message share the 30000 limit.
    if (!failures.empty())
        return ToolOutput::failure(failure_message_cut(result));
    return ToolOutput::success(truncate_middle(result, RESULT_LIMIT));
}

Task<BoxAssistantOutcome> box_assistant_request(
    std::shared_ptr<BoxAssistantCall> call, std::shared_ptr<ToolContext> context)
{
    auto exchange = std::make_shared<ExchangeReading>(*call, context->cancel);
    // The cancellation may come from any thread; it stops the request through the reading.
    std::stop_callback<std::function<void()>> forwarded(
        context->cancel, std::function<void()>([exchange] { exchange->ending.request_stop(); }));
    auto handlers = streamed_reply_handlers(
        std::weak_ptr<ExchangeReading>(exchange), &ExchangeReading::status, &ExchangeReading::piece);
    auto stop = exchange->ending.get_token();
    auto response
        = co_await http::send(*agent_http_client(), *context->runtime, chat_request(*call), std::move(handlers), stop);
    // An outcome settled while reading comes first: the response then reflects the reading's own
    // stop. For the same reason ended() is asked only when the reading did not end itself.
    if (exchange->outcome)
        co_return std::move(*exchange->outcome);
    if (!exchange->reading_ended) {
        if (auto outcome = exchange->ended(response))
            co_return std::move(*outcome);
    }

    auto concluded = conclude(*call, context->cancel, exchange->reading);
    if (auto* outcome = std::get_if<BoxAssistantOutcome>(&concluded))
        co_return std::move(*outcome);
    // The approvals, one after the other; the answer may come on any thread, once.
    for (auto index : std::get<std::vector<size_t>>(concluded)) {
        auto question = approval_question(ui_message_parts(exchange->reading.state)[index]);
        // Without anyone to ask, the exchange ends at the first waiting action, and nothing is
        // sent back to the cloud.
        if (!context->request_permission)
            co_return not_asked(question);
        OneShot<bool> answer;
        context->request_permission(question.name, question.description, question.arguments, answer.giver());
        bool const allowed = co_await answer.given();
        // The turn may be cancelled while the question is open. The answer is then dropped,
        // whatever it was, and the conversation keeps the part unanswered.
        if (context->cancel.stop_requested())
            co_return failed(ABORTED_TEXT);
        write_answer(exchange->reading.state, index, question, allowed);
    }
    // Reached once every waiting part has an answer. Denials resume the exchange too, since the
    // cloud has to learn of them to go on without the action.
    co_return resume_with(*call, exchange->reading.state);
}

} // namespace zephrin::agent
