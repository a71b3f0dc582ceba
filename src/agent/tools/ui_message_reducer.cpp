/*
 * Dispatches a streamed chunk on its "type" text and turns it into an edit of the JSON message
 * held in the state. Text and reasoning deltas reach their part through id-to-index maps that the
 * start chunk fills, while tool chunks look their part up in the message by call id and kind. Tool
 * input that comes in pieces is gathered beside the message and becomes a value once it parses.
 * Order matters: a text or input delta needs its start chunk first, and a tool result needs an
 * existing tool part; otherwise the chunk is refused.
 */
#include "agent/tools/ui_message_reducer.h"

#include "agent/text/text.h"
#include "agent/tools/assistant_tool_schema.h"
#include "agent/tools/tool_arguments.h"
#include "base/json/strict_json.h"

#include <fmt/format.h>

namespace zephrin::agent {

namespace {

    // A static tool carries its name inside the part's type, so a tool "search" gives
    // "tool-search"; a dynamic one has the fixed type below and its name in "toolName".
    constexpr std::string_view TOOL_PREFIX = "tool-";
    constexpr std::string_view DYNAMIC_TOOL = "dynamic-tool";

    // A member that is missing or null is absent.
    std::optional<Json> present(Json const& object, std::string_view name)
    {
        auto found = object.find(name);
        if (found == object.end() || found->is_null())
            return std::nullopt;
        return *found;
    }

    // A member used as text: anything but a string reads as the empty text.
    std::string text_of(Json const& object, std::string_view name)
    {
        auto found = object.find(name);
        if (found == object.end() || !found->is_string())
            return {};
        return found->get<std::string>();
    }

    // Only a JSON true counts: a missing member, the number 1 or the text "true" reads as false.
    bool flag_of(Json const& object, std::string_view name)
    {
        auto found = object.find(name);
        return found != object.end() && found->is_boolean() && found->get<bool>();
    }

    // The view points into the part's own string, so it must not outlive the part or a change of
    // its "type". A part that is no object, or has no text type, gives the empty view, which
    // matches no tool or data type.
    std::string_view type_of(Json const& part)
    {
        if (!part.is_object())
            return {};
        auto type = part.find("type");
        if (type == part.end() || !type->is_string())
            return {};
        return type->get_ref<std::string const&>();
    }

    enum class ToolKind {
        Static,
        Dynamic,
        Either,
    };

    // The two kinds cannot overlap, since "dynamic-tool" does not begin with "tool-".
    bool fits(std::string_view type, ToolKind kind)
    {
        bool const is_static = type.size() >= TOOL_PREFIX.size() && type.starts_with(TOOL_PREFIX);
        bool const is_dynamic = type == DYNAMIC_TOOL;
        switch (kind) {
        case ToolKind::Static:
            return is_static;
        case ToolKind::Dynamic:
            return is_dynamic;
        case ToolKind::Either:
            return is_static || is_dynamic;
        }
        return false;
    }

    // Returns the first match as a position. Searching the message rather than the partial calls
    // lets a result chunk reach a tool part that came with a resumed message.
    std::optional<size_t> find_tool_part(UiMessageStreamState& state, std::string const& call_id, ToolKind kind)
    {
        auto& parts = ui_message_parts(state);
        for (size_t index = 0; index < parts.size(); ++index) {
            auto const& part = parts[index];
            if (!part.is_object() || !fits(type_of(part), kind))
                continue;
            auto id = part.find("toolCallId");
            if (id != part.end() && id->is_string() && id->get_ref<std::string const&>() == call_id)
                return index;
        }
        return std::nullopt;
    }

    // The optional members one update of a tool part carries.
    struct ToolPartValues {
        std::optional<Json> input;
        std::optional<Json> output;
        std::optional<Json> error_text;
        std::optional<Json> raw_input;
        std::optional<Json> preliminary;
        std::optional<Json> title;
        std::optional<Json> provider_executed;
    };

    // Edits the part with this call id and this kind, or appends a new one if there is none. A
    // part of the other kind with the same id is not touched: a dynamic update for "c1" beside a
    // static "c1" adds a second part.
    void update_tool_part(UiMessageStreamState& state, bool dynamic, std::string const& call_id,
        std::string const& tool_name, std::string_view state_text, ToolPartValues values)
    {
        auto& parts = ui_message_parts(state);
        if (auto index = find_tool_part(state, call_id, dynamic ? ToolKind::Dynamic : ToolKind::Static)) {
            auto& part = parts[*index];
            part["state"] = state_text;
            // A static part's name sits in its type, which an update leaves as it is.
            if (dynamic)
                part["toolName"] = tool_name;
            json_map_set_optional(part, "input", std::move(values.input));
            json_map_set_optional(part, "output", std::move(values.output));
            json_map_set_optional(part, "errorText", std::move(values.error_text));
            json_map_set_optional(part, "preliminary", std::move(values.preliminary));
            // A static part has its raw input set from every update, even one that carries none,
            // so a caller that wants to keep the old value must pass it back in. A dynamic part is
            // touched only when there is a new value.
            if (!dynamic || values.raw_input)
                json_map_set_optional(part, "rawInput", std::move(values.raw_input));
            // Title and provider flag are written only when the update brings them; an input
            // delta, for instance, passes no provider flag and must not disturb the one from the
            // start chunk.
            if (values.title)
                part["title"] = std::move(*values.title);
            if (values.provider_executed)
                part["providerExecuted"] = std::move(*values.provider_executed);
            return;
        }
        Json part = Json::object();
        if (dynamic) {
            part["type"] = DYNAMIC_TOOL;
            part["toolName"] = tool_name;
        } else {
            part["type"] = std::string(TOOL_PREFIX) + tool_name;
        }
        part["toolCallId"] = call_id;
        part["state"] = state_text;
        json_map_set_optional(part, "title", std::move(values.title));
        json_map_set_optional(part, "input", std::move(values.input));
        json_map_set_optional(part, "output", std::move(values.output));
        json_map_set_optional(part, "rawInput", std::move(values.raw_input));
        json_map_set_optional(part, "errorText", std::move(values.error_text));
        json_map_set_optional(part, "providerExecuted", std::move(values.provider_executed));
        json_map_set_optional(part, "preliminary", std::move(values.preliminary));
        parts.push_back(std::move(part));
    }

    // The merge is one level deep: {"a":1,"b":{"x":1}} with {"b":{"y":2}} becomes
    // {"a":1,"b":{"y":2}}. If either side is not an object, the new value replaces the old one
    // whole; an absent value changes nothing.
    void merge_metadata(UiMessageStreamState& state, std::optional<Json> value)
    {
        if (!value)
            return;
        auto& message = state.message;
        auto old = message.find("metadata");
        if (old != message.end() && old->is_object() && value->is_object()) {
            for (auto& [name, member] : value->items())
                (*old)[name] = member;
            return;
        }
        message["metadata"] = std::move(*value);
    }

    // Whether a text could be one complete JSON value: it must end in the last
    // character of one. Spares a parse of every unfinished prefix of a long input.
    bool may_be_complete(std::string_view text)
    {
        auto end = text.find_last_not_of(" \t\r\n");
        if (end == std::string_view::npos)
            return false;
        char last = text[end];
        // The letters end true, false and null. This is only a filter: {"a":1 passes because of
        // its last digit and is then turned down by the parser.
        return last == '}' || last == ']' || last == '"' || last == 'e' || last == 'l' || (last >= '0' && last <= '9');
    }

    // Unfinished and malformed text give the same empty result, so a caller cannot tell them
    // apart.
    std::optional<Json> parse_complete(std::string_view text)
    {
        if (!may_be_complete(text))
            return std::nullopt;
        auto parsed = json::parse_text(text);
        if (!parsed)
            return std::nullopt;
        return std::move(*parsed);
    }

    ErrorOr<void> refuse(std::string text) { return std::unexpected(Error { std::move(text) }); }

    // Serves the start, delta and end chunks of both text and reasoning. The type's prefix picks
    // the map, so a text and a reasoning part may use the same id at once.
    ErrorOr<void> apply_text_chunk(UiMessageStreamState& state, Json const& chunk, std::string const& type)
    {
        std::string_view const kind = type.starts_with("text") ? "text" : "reasoning";
        auto& active = kind == "text" ? state.active_text : state.active_reasoning;
        // A missing id reads as the empty text, so a start and its deltas that all lack one still
        // meet under the same key.
        auto id = text_of(chunk, "id");
        auto& parts = ui_message_parts(state);
        if (type.ends_with("-start")) {
            Json part = { { "type", kind }, { "text", "" }, { "state", "streaming" } };
            json_map_set_optional(part, "providerMetadata", present(chunk, "providerMetadata"));
            // Taken before the append, the size is the new part's index: with 3 parts present, the
            // new one is at 3. A repeated start with the same id points it at the newer part.
            active[id] = parts.size();
            parts.push_back(std::move(part));
            return {};
        }
        auto found = active.find(id);
        // The index is checked against the current list, because the message is a separate member
        // and its parts may no longer match what the map recorded.
        if (found == active.end() || found->second >= parts.size() || !parts[found->second].is_object())
            return refuse(fmt::format("Received {} for missing {} part with ID \"{}\".", type, kind, id));
        auto& part = parts[found->second];
        bool const end = type.ends_with("-end");
        if (end) {
            part["state"] = "done";
        } else {
            auto text = text_of(part, "text");
            text += text_of(chunk, "delta");
            part["text"] = std::move(text);
        }
        if (auto metadata = present(chunk, "providerMetadata"))
            part["providerMetadata"] = std::move(*metadata);
        // Once erased, the id takes no more deltas until another start opens it. The iterator is
        // used last, after the part it led to has been changed.
        if (end)
            active.erase(found);
        return {};
    }

    // These chunks are not read for a tool name or kind; both come from the part found by call id.
    // That part is the first of either kind, hence also the first of its own kind, so the update
    // below lands on it and never appends.
    ErrorOr<void> apply_tool_result_chunk(UiMessageStreamState& state, Json const& chunk, std::string const& type)
    {
        auto call_id = text_of(chunk, "toolCallId");
        auto index = find_tool_part(state, call_id, ToolKind::Either);
        if (!index)
            return refuse(fmt::format("No tool invocation found for tool call ID \"{}\".", call_id));
        auto& part = ui_message_parts(state)[*index];
        if (type == "tool-output-denied") {
            part["state"] = "output-denied";
            return {};
        }
        if (type == "tool-approval-request") {
            part["state"] = "approval-requested";
            part["approval"] = { { "id", text_of(chunk, "approvalId") } };
            return {};
        }
        bool const dynamic = type_of(part) == DYNAMIC_TOOL;
        auto const name = ui_part_tool_name(part);
        ToolPartValues values;
        // Input is copied out of the part because the update writes that member again from the
        // values it is given.
        values.input = present(part, "input");
        values.title = present(part, "title");
        values.provider_executed = present(chunk, "providerExecuted");
        if (type == "tool-output-available") {
            values.output = present(chunk, "output");
            values.preliminary = present(chunk, "preliminary");
            update_tool_part(state, dynamic, call_id, name, "output-available", std::move(values));
        } else {
            values.error_text = present(chunk, "errorText");
            // Hands the old raw input back, since an update of a static part sets that member each
            // time.
            if (!dynamic)
                values.raw_input = present(part, "rawInput");
            update_tool_part(state, dynamic, call_id, name, "output-error", std::move(values));
        }
        return {};
    }

    // A data chunk with an id replaces the "data" of the earlier part with the same type and id,
    // keeping its place in the list. Without an id or a match, the whole chunk becomes a new part.
    void apply_data_chunk(UiMessageStreamState& state, Json const& chunk, std::string const& type)
    {
        // Transient data leaves no trace in the message.
        if (flag_of(chunk, "transient"))
            return;
        auto& parts = ui_message_parts(state);
        if (auto id = present(chunk, "id")) {
            for (auto& part : parts) {
                if (type_of(part) != type)
                    continue;
                auto part_id = part.find("id");
                if (part_id == part.end() || !json_equal(*part_id, *id))
                    continue;
                json_map_set_optional(part, "data", present(chunk, "data"));
                return;
            }
        }
        parts.push_back(chunk);
    }

} // namespace

// A message that is not an object is dropped for a fresh one. The id maps start empty even for a
// resumed message, so its old text parts take no deltas.
UiMessageStreamState new_ui_message_stream_state(std::optional<Json> message)
{
    UiMessageStreamState state;
    if (message && message->is_object())
        state.message = std::move(*message);
    else
        state.message = { { "id", "" }, { "role", "assistant" }, { "parts", Json::array() } };
    return state;
}

// May change the state even when called just to read, which is why the state is not const here or
// in the text function.
Json& ui_message_parts(UiMessageStreamState& state)
{
    if (!state.message.is_object())
        state.message = Json::object();
    auto& parts = state.message["parts"];
    if (!parts.is_array())
        parts = Json::array();
    return parts;
}

// Texts "a", "" and "b" give "a\n\nb": an empty text still counts as a line, while a part without
// a text is skipped.
std::string ui_message_text(UiMessageStreamState& state)
{
    std::string joined;
    bool first = true;
    for (auto const& part : ui_message_parts(state)) {
        if (type_of(part) != "text")
            continue;
        auto text = part.find("text");
        if (text == part.end() || !text->is_string())
            continue;
        if (!first)
            joined += '\n';
        joined += text->get_ref<std::string const&>();
        first = false;
    }
    return std::string(trim(joined));
}

ErrorOr<void> apply_ui_message_chunk(UiMessageStreamState& state, Json const& chunk)
{
    // The lookup is made only on an object; the check below tests that again before it uses the
    // iterator.
    auto type_member = chunk.is_object() ? chunk.find("type") : chunk.end();
    if (!chunk.is_object() || type_member == chunk.end() || !type_member->is_string())
        return refuse("Invalid UI message chunk type: ");
    auto const& type = type_member->get_ref<std::string const&>();

    if (type == "start") {
        // Without a message id the current one stays, so a resumed message keeps its own.
        if (auto id = present(chunk, "messageId"))
            state.message["id"] = std::move(*id);
        merge_metadata(state, present(chunk, "messageMetadata"));
        return {};
    }
    if (type == "finish" || type == "message-metadata") {
        merge_metadata(state, present(chunk, "messageMetadata"));
        return {};
    }
    if (type == "start-step") {
        ui_message_parts(state).push_back(Json { { "type", "step-start" } });
        return {};
    }
    // Ids may be used again in the next step, so the open ones are forgotten. Parts that got no
    // end chunk keep the state "streaming".
    if (type == "finish-step") {
        state.active_text.clear();
        state.active_reasoning.clear();
        return {};
    }
    if (type == "text-start" || type == "text-delta" || type == "text-end" || type == "reasoning-start"
        || type == "reasoning-delta" || type == "reasoning-end")
        return apply_text_chunk(state, chunk, type);
    if (type == "source-url" || type == "source-document" || type == "file") {
        Json part = { { "type", type } };
        // Only these members are carried over; anything else in the chunk is left out of the part.
        for (auto name : { "sourceId", "mediaType", "url", "title", "filename", "providerMetadata" })
            json_map_set_optional(part, name, present(chunk, name));
        ui_message_parts(state).push_back(std::move(part));
        return {};
    }
    if (type == "tool-input-start") {
        auto call_id = text_of(chunk, "toolCallId");
        UiPartialToolCall entry { {}, text_of(chunk, "toolName"), flag_of(chunk, "dynamic"), present(chunk, "title") };
        ToolPartValues values;
        values.title = entry.title;
        values.provider_executed = present(chunk, "providerExecuted");
        // Kind and name are copied before the entry is moved into the map, as the update below
        // still needs them.
        bool const dynamic = entry.dynamic;
        auto const name = entry.tool_name;
        // A second start for the same call replaces the entry, so its input text begins empty
        // again.
        state.partial_tool_calls.insert_or_assign(call_id, std::move(entry));
        update_tool_part(state, dynamic, call_id, name, "input-streaming", std::move(values));
        return {};
    }
    if (type == "tool-input-delta") {
        auto call_id = text_of(chunk, "toolCallId");
        auto found = state.partial_tool_calls.find(call_id);
        if (found == state.partial_tool_calls.end())
            return refuse(fmt::format("Received tool-input-delta for missing tool call with ID \"{}\".", call_id));
        auto& entry = found->second;
        entry.input_text += text_of(chunk, "inputTextDelta");
        ToolPartValues values;
        // With the pieces {"city": and "Rome"} the first yields no input and the second yields the
        // whole object.
        values.input = parse_complete(entry.input_text);
        values.title = entry.title;
        update_tool_part(state, entry.dynamic, call_id, entry.tool_name, "input-streaming", std::move(values));
        return {};
    }
    // Needs no start chunk: a call whose input comes all at once gets its part appended here.
    if (type == "tool-input-available") {
        ToolPartValues values;
        values.input = present(chunk, "input");
        values.title = present(chunk, "title");
        values.provider_executed = present(chunk, "providerExecuted");
        update_tool_part(state, flag_of(chunk, "dynamic"), text_of(chunk, "toolCallId"), text_of(chunk, "toolName"),
            "input-available", std::move(values));
        return {};
    }
    if (type == "tool-input-error") {
        auto call_id = text_of(chunk, "toolCallId");
        auto index = find_tool_part(state, call_id, ToolKind::Either);
        // An existing part decides the kind; the chunk's own flag counts only when the call has no
        // part yet.
        bool const dynamic
            = index ? type_of(ui_message_parts(state)[*index]) == DYNAMIC_TOOL : flag_of(chunk, "dynamic");
        ToolPartValues values;
        values.error_text = present(chunk, "errorText");
        values.provider_executed = present(chunk, "providerExecuted");
        // The input of a failed static call is stored as raw input, apart from "input"; a dynamic
        // call keeps it in "input".
        if (dynamic)
            values.input = present(chunk, "input");
        else
            values.raw_input = present(chunk, "input");
        update_tool_part(state, dynamic, call_id, text_of(chunk, "toolName"), "output-error", std::move(values));
        return {};
    }
    if (type == "tool-output-available" || type == "tool-output-error" || type == "tool-output-denied"
        || type == "tool-approval-request")
        return apply_tool_result_chunk(state, chunk, type);
    if (type.starts_with("data-")) {
        apply_data_chunk(state, chunk, type);
        return {};
    }
    // Accepted without any change, so what has streamed so far stays in the message.
    if (type == "abort" || type == "error")
        return {};
    return refuse("Invalid UI message chunk type: " + type);
}

} // namespace zephrin::agent
