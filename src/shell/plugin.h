#pragma once

#include "base/error.h"
#include "shell/command.h"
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

// The commands of one plug-in: a constant table declared as the program's own command
// table is (name after "plugin:<plug-in>|", parameters in decoding order, mode, owner),
// and the body bound to each name. The shell serves a call of a declared command after
// the access check: it decodes the arguments by the declaration and runs the body in
// the declared mode (serve_declared), so a plug-in neither picks a thread nor matches
// a name. A command declared and left unbound answers "<command> is not available in
// this build". Bound while the plug-in is made; read-only after, from any thread.
class PluginCommands {
public:
    explicit PluginCommands(std::span<CommandSpec const> table)
        : m_table(table)
        , m_bodies(table.size())
    {
    }

    // Binds the body of a declared command. Fails when the table has no such name:
    // plug-ins MUST() it, so a misspelt name stops the program at start-up. `body`
    // takes the decoded Arguments and returns CommandResult or TextResult.
    template<typename F> [[nodiscard]] ErrorOr<void> bind(std::string_view name, F body)
    {
        return bind_any(name,
            [body = std::move(body)](Arguments& arguments) mutable -> detail::AnyResult { return body(arguments); });
    }

    std::optional<size_t> find(std::string_view name) const;
    std::span<CommandSpec const> table() const { return m_table; }
    bool is_bound(size_t index) const { return static_cast<bool>(m_bodies[index]); }

    // Serves a call of the command at `index` (found by find()).
    void serve(size_t index, InvokeCall&) const;

private:
    ErrorOr<void> bind_any(std::string_view name, AnyBody);

    std::span<CommandSpec const> m_table;
    std::vector<AnyBody> m_bodies;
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
    virtual PluginCommands const& commands() const;

    // Scripts injected into every frame of every web view, in registration order.
    virtual std::vector<std::string> initialization_scripts() const { return {}; }

    // After the window exists on the platform and in the application's records.
    virtual void on_window_created(App&, std::string_view label) { (void)label; }
    virtual void on_page_load(App&, PageLoadEvent const&) { }
    virtual void on_window_destroyed(App&, std::string_view label) { (void)label; }
};

} // namespace zephrin::shell
