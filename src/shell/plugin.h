#pragma once

#include "shell/invoke.h"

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
// calls arrive on the UI thread and may be moved to the runtime by the plug-in.
class Plugin {
public:
    virtual ~Plugin() = default;

    virtual std::string_view name() const = 0;

    // Called once when the application is built, before the set-up hook.
    virtual void setup(App&) { }

    // Handles one command of this plug-in after the access check has passed. Returns
    // false when the plug-in has no such command; the shell then rejects the call.
    virtual bool invoke(std::string_view command, InvokeCall& call)
    {
        (void)command;
        (void)call;
        return false;
    }

    // Scripts injected into every frame of every web view, in registration order.
    virtual std::vector<std::string> initialization_scripts() const { return {}; }

    // After the window exists on the platform and in the application's records.
    virtual void on_window_created(App&, std::string_view label) { (void)label; }
    virtual void on_page_load(App&, PageLoadEvent const&) { }
    virtual void on_window_destroyed(App&, std::string_view label) { (void)label; }
};

} // namespace zephrin::shell
