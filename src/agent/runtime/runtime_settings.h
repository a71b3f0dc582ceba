#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zephrin::agent {

// What the desktop program's agent host tells the agent about its surroundings, the
// values a separately started agent server would take from its environment. The host
// replaces the whole record each time a profile connects; agents read it whenever they
// need a value, so agents made earlier see a later record at their next read.
struct AgentRuntimeSettings {
    std::optional<std::string> assistant_name {};
    std::optional<std::string> product_name {};
    // Where settings.json, allowlist.json and the certificate bundles live.
    std::optional<std::filesystem::path> config_dir {};
    // The SSH server list, "ssh.json".
    std::optional<std::filesystem::path> ssh_config_file {};
    // The program the SSH tool runs to answer a password prompt.
    std::optional<std::string> ssh_askpass_executable {};
};

void agent_runtime_settings_set(AgentRuntimeSettings);

// A copy of the record; every field is absent until the host sets one.
AgentRuntimeSettings agent_runtime_settings_get();

// The assistant's and the product's display names: the host's value, else the
// environment's (TAVO_ASSISTANT_NAME, TAVO_PRODUCT_NAME) when not blank, else "Tavo" and
// "Veltrix".
std::string assistant_display_name();
std::string product_display_name();

} // namespace zephrin::agent
