#pragma once

#include <string>
#include <string_view>

// The shell's own texts for calls it cannot carry out, kept in one place so that
// every backend and the dispatcher word them alike.
namespace zephrin::shell::messages {

std::string unknown_command(std::string_view command);
std::string invalid_arguments(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string raw_payload_not_json();
std::string missing_state(std::string_view type_name);
std::string unknown_plugin(std::string_view plugin);
std::string unknown_plugin_command(std::string_view plugin, std::string_view command);
std::string not_allowed(std::string_view key);
std::string window_not_found(std::string_view label);

} // namespace zephrin::shell::messages
