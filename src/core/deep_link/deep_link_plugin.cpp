#include "core/deep_link/deep_link_plugin.h"

#include "shell/app.h"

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
    if (command != "get_current")
        return false;
    std::optional<std::string> url;
    {
        std::lock_guard lock(m_latest->mutex);
        url = m_latest->url;
    }
    if (!url && m_initial)
        url = m_initial(*call.app);
    std::move(call.responder).resolve(url ? Json::array({ *url }) : Json(nullptr));
    return true;
}

} // namespace zephrin::deep_link
