/*
 * Reads named arguments out of a call's JSON payload and settles the call with a value or an error
 * text. The typed readers all go through find, which treats a null value as an absent key, and
 * then word their own errors for a missing or mistyped one.
 */
#include "shell/core_plugins/plugin_arguments.h"

#include "shell/messages.h"

namespace zephrin::shell::core_plugins {

// Settling moves the responder out of the call, so a call is answered once.
void answer(InvokeCall& call, CommandResult result)
{
    if (result)
        std::move(call.responder).resolve(std::move(*result));
    else
        std::move(call.responder).reject(Json(std::move(result.error())));
}

// Keeps a pointer into the payload and a view of the command name, so both must outlive this
// object. A payload that is not an object leaves the pointer null.
PluginArguments::PluginArguments(InvokeCall const& call, std::string_view command)
    : m_command(command)
{
    if (auto const* json = std::get_if<Json>(&call.payload); json && json->is_object())
        m_object = json;
}

// Worth asking first: without an object, the readers would report each required key as missing
// instead of naming the real problem.
std::expected<void, std::string> PluginArguments::valid() const
{
    if (!m_object)
        return std::unexpected(messages::raw_payload_not_json());
    return {};
}

Json const* PluginArguments::find(std::string_view key) const
{
    if (!m_object)
        return nullptr;
    auto found = m_object->find(key);
    if (found == m_object->end() || found->is_null())
        return nullptr;
    return &*found;
}

std::unexpected<std::string> PluginArguments::invalid(std::string_view key, std::string_view reason) const
{
    return std::unexpected(messages::invalid_arguments(m_command, key, reason));
}

std::expected<std::string, std::string> PluginArguments::text(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(messages::invalid_arguments(m_command, key, messages::missing_key(key)));
    if (!value->is_string())
        return invalid(key, "invalid type: expected a string");
    return value->get<std::string>();
}

// Only an absent or null key gives nothing; a value of the wrong type is still an error.
std::expected<std::optional<std::string>, std::string> PluginArguments::optional_text(std::string_view key) const
{
    if (!find(key))
        return std::optional<std::string>();
    return text(key);
}

std::expected<std::vector<std::string>, std::string> PluginArguments::texts(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(messages::invalid_arguments(m_command, key, messages::missing_key(key)));
    if (!value->is_array())
        return invalid(key, "invalid type: expected a sequence");
    std::vector<std::string> list;
    // One item that is not a string fails the whole list. An empty array gives an empty list.
    for (auto const& item : *value) {
        if (!item.is_string())
            return invalid(key, "invalid type: expected a sequence of strings");
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::expected<Json, std::string> PluginArguments::json(std::string_view key) const
{
    Json const* value = find(key);
    if (!value)
        return std::unexpected(messages::invalid_arguments(m_command, key, messages::missing_key(key)));
    return *value;
}

} // namespace zephrin::shell::core_plugins
