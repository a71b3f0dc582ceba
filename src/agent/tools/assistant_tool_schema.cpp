/*
 * Supplies the texts and the argument schema that present the cloud-assistant tool to the model,
 * and reads the parts of the assistant's reply. The part readers share one lookup of the part's
 * type, which yields nothing for malformed parts, so they answer with an empty name or false
 * instead of failing. No state is kept between calls.
 */
#include "agent/tools/assistant_tool_schema.h"

#include "agent/text/text.h"

namespace zephrin::agent {

namespace {

    constexpr uint64_t SUMMARY_LIMIT = 200;
    constexpr std::string_view TOOL_PREFIX = "tool-";
    constexpr std::string_view DYNAMIC_TOOL = "dynamic-tool";

    // The view points into the part's own string, so it holds only while the part lives and its
    // type is unchanged.
    std::optional<std::string_view> part_type(Json const& part)
    {
        if (!part.is_object())
            return std::nullopt;
        auto type = part.find("type");
        if (type == part.end() || !type->is_string())
            return std::nullopt;
        return std::string_view(type->get_ref<std::string const&>());
    }

} // namespace

std::string box_assistant_description()
{
    return "Ask the user's cloud assistant to use the workspace capabilities enabled for that user and organization. "
           "These may include email, calendar, contacts, documents, web search and work tasks; availability and "
           "permissions are checked by the server. When no folder or specialist is preselected, the cloud assistant "
           "searches the accessible workspace and delegates the request to the most relevant RAG folder or "
           "specialized assistant itself. Use it for anything that requires the user's cloud data or actions this "
           "machine cannot do locally (e.g. \"check today's calendar\", \"search the X collection\", \"draft a reply "
           "to the last email from Y\"). Send one full, self-contained request with the selected source, relevant "
           "facts, requested output language and constraints. The cloud assistant does not see this conversation or "
           "local files. Do not include secrets or authorize actions beyond the user request.";
}

Json box_assistant_parameters()
{
    Json properties = Json::object();
    // The JSON library turns a braced list of pairs that each start with a text into an object, so
    // these become members and not nested arrays.
    properties["prompt"] = {
        { "type", "string" },
        { "description", "The complete, self-contained request for the cloud assistant." },
    };
    properties["context"] = {
        { "type", "string" },
        { "description", "Optional extra context (file excerpts, prior findings\u2026)." },
    };
    return { { "type", "object" }, { "properties", std::move(properties) }, { "required", { "prompt" } } };
}

std::string box_assistant_summary(Json const& arguments)
{
    // Stays null when the arguments are no object or have no prompt, and the text conversion then
    // gets the null pointer.
    Json const* prompt = nullptr;
    if (arguments.is_object()) {
        auto found = arguments.find("prompt");
        if (found != arguments.end())
            prompt = &*found;
    }
    return truncate_middle(js_value_to_text(prompt), SUMMARY_LIMIT);
}

std::string box_assistant_no_text() { return "(the cloud assistant returned no text)"; }

std::string ui_part_tool_name(Json const& part)
{
    auto type = part_type(part);
    if (!type)
        return {};
    if (*type == DYNAMIC_TOOL) {
        auto name = part.find("toolName");
        // Without a text `toolName` the name is empty; the type "dynamic-tool" is not used in its
        // place.
        return name != part.end() && name->is_string() ? name->get<std::string>() : std::string();
    }
    // "tool-search" gives "search" and a bare "tool-" gives an empty name, while a type without
    // the prefix, such as "text", is returned whole below.
    if (type->starts_with(TOOL_PREFIX))
        return std::string(type->substr(TOOL_PREFIX.size()));
    return std::string(*type);
}

bool ui_part_awaits_approval(Json const& part)
{
    auto type = part_type(part);
    if (!type)
        return false;
    // A bare "tool-" names no tool and does not count, hence the size test. A part of another type
    // never awaits approval, whatever its state says.
    bool const tool_part
        = *type == DYNAMIC_TOOL || (type->starts_with(TOOL_PREFIX) && type->size() > TOOL_PREFIX.size());
    if (!tool_part)
        return false;
    auto state = part.find("state");
    return state != part.end() && state->is_string() && state->get_ref<std::string const&>() == "approval-requested";
}

void json_map_set_optional(Json& object, std::string const& key, std::optional<Json> value)
{
    if (!object.is_object())
        return;
    // An optional that holds a JSON null stores that null; only an empty optional removes the key,
    // and removing an absent key changes nothing.
    if (value)
        object[key] = std::move(*value);
    else
        object.erase(key);
}

} // namespace zephrin::agent
