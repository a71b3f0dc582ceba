/*
 * Serves `get_current` from two sources: the newest link heard as an event, kept under a mutex,
 * and otherwise whatever the `m_initial` callback returns.
 */
#include "core/deep_link/deep_link_plugin.h"

#include "shell/app.h"
#include "shell/arguments.h"

namespace zephrin::deep_link {

namespace {

    constexpr shell::CommandSpec DEEP_LINK_COMMANDS[]
        = { { "get_current", {}, shell::Mode::Sync, shell::Owner::AppShell } };

} // namespace

DeepLinkPlugin::DeepLinkPlugin(InitialLink initial)
    : m_commands(DEEP_LINK_COMMANDS)
    , m_initial(std::move(initial))
{
    MUST(m_commands.bind("get_current", [this](shell::Arguments& arguments) -> shell::CommandResult {
        std::optional<std::string> url;
        {
            std::lock_guard lock(m_latest->mutex);
            url = m_latest->url;
        }
        // Runs after the lock is released, so a slow callback cannot hold up the event listener.
        if (!url && m_initial)
            url = m_initial(arguments.app());
        return url ? OrderedJson::array({ *url }) : OrderedJson(nullptr);
    }));
}

void DeepLinkPlugin::setup(shell::App& app)
{
    // The listener shares ownership of the record instead of capturing `this`, so the record lives
    // as long as either needs it.
    app.listen("", "deep-link", [latest = m_latest](Json const& payload) {
        if (!payload.is_string())
            return;
        std::lock_guard lock(latest->mutex);
        latest->url = payload.get<std::string>();
    });
}

} // namespace zephrin::deep_link
