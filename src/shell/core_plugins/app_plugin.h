#pragma once

#include "shell/plugin.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zephrin::shell::core_plugins {

// The version of this shell's interface to pages (its commands, events and channels),
// which the app group reports beside the program's own version.
inline constexpr std::string_view SHELL_VERSION = "1.0.0";

// The core "app" group: what the application is, and listeners of application-wide
// events. Calls arrive on the UI thread; the listener table has its own lock.
class AppPlugin final : public Plugin {
public:
    AppPlugin();
    std::string_view name() const override { return "app"; }
    CommandSet const& commands() const override { return m_commands; }

private:
    CommandSet m_commands;
    std::mutex m_mutex;
    // Event name -> channels of the pages that listen to it. No application-wide event
    // of this platform reaches them; they are kept so that removing one is exact.
    std::map<std::string, std::vector<Channel>, std::less<>> m_listeners;
};

} // namespace zephrin::shell::core_plugins
