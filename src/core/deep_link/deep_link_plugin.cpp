#include "core/deep_link/deep_link_plugin.h"

#include "shell/app.h"
#include "shell/serve.h"

namespace zephrin::deep_link {

DeepLinkPlugin::DeepLinkPlugin(InitialLink initial)
    : m_initial(std::move(initial))
{
}

void DeepLinkPlugin::setup(shell::App& app)
{
    app.listen("", "deep-link", [latest = m_latest](Json const& payload) {
        if (!payload.is_string())
            return;
        std::lock_guard lock(latest->mutex);
        latest->url = payload.get<std::string>();
    });
}

bool DeepLinkPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    return shell::serve_if_known(call, [&]() -> std::optional<shell::CommandResult> {
        if (command != "get_current")
            return std::nullopt;
        std::optional<std::string> url;
        {
            std::lock_guard lock(m_latest->mutex);
            url = m_latest->url;
        }
        if (!url && m_initial)
            url = m_initial(*call.app);
        return url ? Json::array({ *url }) : Json(nullptr);
    });
}

} // namespace zephrin::deep_link
