/*
 * Builds the texts by putting the given names into fixed patterns with fmt, as they are, with no
 * quoting or escaping. The functions keep no state and return a new string, so they may be called
 * in any order.
 */
#include "shell/messages.h"

#include <fmt/format.h>

namespace zephrin::shell::messages {

std::string unknown_command(std::string_view command) { return fmt::format("Command {} not found", command); }

// The text names the key before the command, the reverse of the parameters: "save", "path",
// "expected a string" gives "invalid args `path` for command `save`: expected a string".
std::string invalid_arguments(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key(std::string_view command, std::string_view key)
{
    return fmt::format("command {} missing required key {}", command, key);
}

std::string raw_payload_not_json() { return "the payload is raw bytes, not a JSON object"; }

std::string missing_state(std::string_view type_name)
{
    return fmt::format("state {} is not managed by the application", type_name);
}

std::string unknown_plugin(std::string_view plugin) { return fmt::format("plugin {} not found", plugin); }

std::string unknown_plugin_command(std::string_view plugin, std::string_view command)
{
    return fmt::format("command {} of plugin {} not found", command, plugin);
}

std::string not_allowed(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

} // namespace zephrin::shell::messages
