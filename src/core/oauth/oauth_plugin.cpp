#include "core/oauth/oauth_plugin.h"

#include "core/oauth/loopback_listener.h"
#include "shell/app.h"
#include "shell/plugin_arguments.h"

namespace zephrin::oauth {

namespace {

    constexpr std::string_view DEFAULT_PAGE
        = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zephrin</title></head>"
          "<body><p>Accesso completato. Puoi chiudere questa finestra.</p></body></html>";

} // namespace

OAuthPlugin::OAuthPlugin()
    : m_mutex(std::make_shared<std::mutex>())
    , m_listeners(std::make_shared<std::map<uint16_t, std::shared_ptr<LoopbackListener>>>())
{
}

OAuthPlugin::~OAuthPlugin()
{
    std::lock_guard lock(*m_mutex);
    for (auto& [port, listener] : *m_listeners)
        listener->cancel();
}

bool OAuthPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command == "start")
        start(call);
    else if (command == "cancel")
        cancel(call);
    else
        return false;
    return true;
}

void OAuthPlugin::start(shell::InvokeCall& call)
{
    shell::PluginArguments arguments("start", call);
    Json const& config = arguments.json("config");
    std::vector<uint16_t> ports;
    std::string page(DEFAULT_PAGE);
    if (config.is_object()) {
        if (auto found = config.find("ports"); found != config.end() && found->is_array()) {
            for (auto const& port : *found) {
                if (port.is_number_unsigned() && port.get<uint64_t>() > 0 && port.get<uint64_t>() <= 65535)
                    ports.push_back(port.get<uint16_t>());
            }
        }
        if (auto found = config.find("response"); found != config.end() && found->is_string())
            page = found->get<std::string>();
    }
    if (ports.empty())
        ports.push_back(0);

    shell::App* app = call.app;
    std::string error;
    for (uint16_t wanted : ports) {
        auto listener = LoopbackListener::start(app->runtime(), wanted, page,
            [app, mutex = m_mutex, listeners = m_listeners](uint16_t port, std::string url) {
                {
                    std::lock_guard lock(*mutex);
                    listeners->erase(port);
                }
                app->emit("oauth://url", Json(std::move(url)));
            });
        if (!listener) {
            error = listener.error().message;
            continue;
        }
        uint16_t port = (*listener)->port();
        {
            std::lock_guard lock(*m_mutex);
            m_listeners->insert_or_assign(port, *listener);
        }
        std::move(call.responder).resolve(port);
        return;
    }
    std::move(call.responder).reject(error);
}

void OAuthPlugin::cancel(shell::InvokeCall& call)
{
    shell::PluginArguments arguments("cancel", call);
    Json const& port = arguments.json("port");
    if (!port.is_number_unsigned() || port.get<uint64_t>() > 65535) {
        std::move(call.responder).reject("invalid args `port` for command `cancel`: expected a port number");
        return;
    }
    std::shared_ptr<LoopbackListener> listener;
    {
        std::lock_guard lock(*m_mutex);
        auto found = m_listeners->find(port.get<uint16_t>());
        if (found != m_listeners->end()) {
            listener = found->second;
            m_listeners->erase(found);
        }
    }
    if (!listener) {
        std::move(call.responder).reject("Failed to cancel the sign-in: no listener on that port");
        return;
    }
    listener->cancel();
    std::move(call.responder).resolve(nullptr);
}

} // namespace zephrin::oauth
