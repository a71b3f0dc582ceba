#pragma once

#include "base/error.h"
#include "shell/command_set.h"
#include "shell/invoke.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

class App;

struct PageLoadEvent {
    std::string window_label;
    std::string url;
    // True when a load starts, false when it has finished.
    bool started = true;
};

// A plug-in of the shell: a named group of "plugin:<name>|<command>" commands, with
// hooks into the application's life. Plug-ins are added to the builder in a fixed
// order and live as long as the application. Hooks run on the UI thread; command
// calls arrive on the UI thread and are served by the shell from the plug-in's
// declared commands.
class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;

    // Called once when the application is built, before the set-up hook.
    virtual void setup(App&) { }

    // The plug-in's commands; none by default.
    virtual CommandSet const& commands() const;

    // Scripts injected into every frame of every web view, in registration order.
    virtual std::vector<std::string> initialization_scripts() const { return {}; }

    // After the window exists on the platform and in the application's records.
    virtual void on_window_created(App&, std::string_view label) { (void)label; }
    virtual void on_page_load(App&, PageLoadEvent const&) { }
    virtual void on_window_destroyed(App&, std::string_view label) { (void)label; }
};

} // namespace zephrin::shell
