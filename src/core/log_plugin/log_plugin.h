#pragma once

#include "shell/plugin.h"

namespace zephrin::log_plugin {

// The "log" plug-in: pages write log records through it, and every record of the
// program at warning level and above is forwarded to the pages as the event "log://log".
class LogPlugin final : public shell::Plugin {
public:
    ~LogPlugin() override;

    std::string_view name() const override { return "log"; }
    void setup(shell::App&) override;
    bool invoke(std::string_view command, shell::InvokeCall&) override;
};

} // namespace zephrin::log_plugin
