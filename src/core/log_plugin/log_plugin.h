#pragma once

#include "shell/plugin.h"

#include <string>
#include <string_view>

namespace zephrin::log_plugin {

// The text with every character that acts on a terminal or a line-oriented reader made
// visible: "\n", "\r" and "\t" as those escapes, the other C0 controls, DEL, the C1
// controls and the line and paragraph separators (U+2028, U+2029) as "\u{1b}", and a
// byte that is no UTF-8 as "\xNN". Printable characters, backslashes included, stay.
std::string escape_control_characters(std::string_view);

// The "log" plug-in: pages write log records through it, and every record of the
// program at warning level and above is forwarded to the pages as the event "log://log".
// A page's message is printed with its control characters escaped, so it stays on the
// one line of its record.
class LogPlugin final : public shell::Plugin {
public:
    LogPlugin();
    ~LogPlugin() override;

    std::string_view name() const override { return "log"; }
    void setup(shell::App&) override;
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
};

} // namespace zephrin::log_plugin
