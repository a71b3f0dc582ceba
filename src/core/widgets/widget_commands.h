#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zephrin::shell {
class App;
class CommandSet;
}

namespace zephrin::widgets {

// The widget, panel, dot, shortcut, paste, capture and navigation commands.
void bind_widget_commands(shell::CommandSet&);

struct WidgetStartup {
    // The widget windows of this edition; none makes no window and starts no tracker.
    std::vector<std::string> labels;
    // The web views' extra arguments from the stored proxy choice.
    std::optional<std::string> browser_args;
    // The edition has the panel and dictation shortcuts.
    bool shortcuts = false;
};

// The start-up of the widgets: windows, the compact bar, tracking, then the default
// shortcuts (their failures dropped). UI thread.
void start_widgets(shell::App&, WidgetStartup const&);

} // namespace zephrin::widgets
