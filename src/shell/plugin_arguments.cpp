/*
 * Copies the call's JSON object at construction and answers lookups from that copy, so later
 * changes to the call do not show.
 */
#include "shell/plugin_arguments.h"

#include "shell/messages.h"

namespace zephrin::shell {

// The name in the call wins for error texts; the parameter serves only when that one is empty.
PluginArguments::PluginArguments(std::string_view command, InvokeCall const& call)
    : m_command(call.command.empty() ? std::string(command) : call.command)
{
    // m_object ends up an object on both branches, so the lookups need no check of its type.
    if (auto const* json = std::get_if<Json>(&call.payload); json && json->is_object())
        m_object = *json;
    else
        m_object = Json::object();
}

std::expected<std::string, std::string> PluginArguments::text(std::string_view key) const
{
    auto found = m_object.find(key);
    if (found == m_object.end())
        return std::unexpected(messages::invalid_arguments(m_command, key, messages::missing_key(key)));
    if (!found->is_string())
        return std::unexpected(messages::invalid_arguments(m_command, key, "expected a string"));
    return found->get<std::string>();
}

// A null counts as absent here, while text() refuses it as not a string.
std::expected<std::optional<std::string>, std::string> PluginArguments::optional_text(std::string_view key) const
{
    auto found = m_object.find(key);
    if (found == m_object.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return std::unexpected(messages::invalid_arguments(m_command, key, "expected a string"));
    return std::optional<std::string>(found->get<std::string>());
}

Json const& PluginArguments::json(std::string_view key) const
{
    // Static, so the reference given for an absent key stays valid; one to a found value lives
    // only as long as this reader.
    static Json const null_value;
    auto found = m_object.find(key);
    return found == m_object.end() ? null_value : *found;
}

// True for a key sent as null, which json() alone cannot tell from an absent one.
bool PluginArguments::has(std::string_view key) const { return m_object.contains(key); }

} // namespace zephrin::shell
