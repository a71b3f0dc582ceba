/*
 * Runs sign-in listeners for the pages and keeps them in a map by port. start() reads the wanted
 * ports and the page text, tries the ports in order and answers with the first that can be bound;
 * cancel() takes a listener out by its port and stops it. The redirect callback runs on a worker
 * thread, so a mutex guards the map. The callback holds shared pointers to both instead of the
 * plug-in, so they stay valid for it after the plug-in is gone.
 */
#include "core/oauth/oauth_plugin.h"

#include "core/oauth/loopback_listener.h"
#include "shell/app.h"
#include "shell/arguments.h"

namespace zephrin::oauth {

namespace {

    // Served as UTF-8 HTML, as is a page given in "response"; it says in Italian that the sign-in
    // is complete and the window can be closed.
    constexpr std::string_view DEFAULT_PAGE
        = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zephrin</title></head>"
          "<body><p>Accesso completato. Puoi chiudere questa finestra.</p></body></html>";

    // The using-directive stays in here: the module's files share unity batches.
    namespace oauth_table {
        using namespace shell::params;

        // The configuration is read leniently by the body: what is unusable falls back.
        constexpr shell::Param START[] = { optional_any_json("config") };
        constexpr shell::Param CANCEL[] = { u16("port") };
        constexpr shell::CommandSpec OAUTH_COMMANDS[] = {
            { "cancel", CANCEL, shell::Mode::Sync, shell::Owner::AppShell },
            { "start", START, shell::Mode::Sync, shell::Owner::AppShell },
        };
    } // namespace oauth_table

} // namespace

OAuthPlugin::OAuthPlugin()
    : m_commands(oauth_table::OAUTH_COMMANDS)
    , m_mutex(std::make_shared<std::mutex>())
    , m_listeners(std::make_shared<std::map<uint16_t, std::shared_ptr<LoopbackListener>>>())
{
    MUST(m_commands.bind("start", [this](shell::Arguments& arguments) { return start(arguments); }));
    MUST(m_commands.bind("cancel", [this](shell::Arguments& arguments) { return cancel(arguments); }));
}

OAuthPlugin::~OAuthPlugin()
{
    // Holding the lock here cannot deadlock with a redirect: the listener's cancel() neither takes
    // this mutex nor runs the callback in place.
    std::lock_guard lock(*m_mutex);
    for (auto& [port, listener] : *m_listeners)
        listener->cancel();
}

shell::CommandResult OAuthPlugin::start(shell::Arguments& arguments)
{
    // The configuration is optional, and so is each of its members: what is missing or
    // unusable falls back to any free port and the default page.
    std::vector<uint16_t> ports;
    std::string page(DEFAULT_PAGE);
    if (Json const* config = &arguments.json("config"); config->is_object()) {
        if (auto found = config->find("ports"); found != config->end() && found->is_array()) {
            for (auto const& port : *found) {
                // Of [0, "x", 70000, 8080] only 8080 is kept; the other entries are dropped
                // without an error.
                if (port.is_number_unsigned() && port.get<uint64_t>() > 0 && port.get<uint64_t>() <= UINT16_MAX)
                    ports.push_back(port.get<uint16_t>());
            }
        }
        if (auto found = config->find("response"); found != config->end() && found->is_string())
            page = found->get<std::string>();
    }
    if (ports.empty())
        ports.push_back(0);

    shell::App* app = &arguments.app();
    // Each failed attempt replaces this text, and the list has at least one port by now, so the
    // caller sees the error of the last port tried.
    Error failure = Error::from("no port to listen on");
    for (uint16_t wanted : ports) {
        auto listener = LoopbackListener::start(app->runtime(), wanted, page,
            [app, mutex = m_mutex, listeners = m_listeners](uint16_t port, std::string url) {
                {
                    // The inner block ends the lock before the event goes out, so emit() does not
                    // run under the mutex.
                    std::lock_guard lock(*mutex);
                    listeners->erase(port);
                }
                app->emit("oauth://url", Json(std::move(url)));
            });
        if (!listener) {
            failure = std::move(listener.error());
            continue;
        }
        uint16_t port = (*listener)->port();
        {
            std::lock_guard lock(*m_mutex);
            m_listeners->insert_or_assign(port, std::move(*listener));
        }
        return OrderedJson(port);
    }
    return std::unexpected(std::move(failure));
}

shell::CommandResult OAuthPlugin::cancel(shell::Arguments& arguments)
{
    auto port = static_cast<uint16_t>(arguments.unsigned_integer("port"));
    std::shared_ptr<LoopbackListener> listener;
    {
        std::lock_guard lock(*m_mutex);
        if (auto found = m_listeners->find(port); found != m_listeners->end()) {
            // Taken out of the map under the lock but stopped after it, so a second cancel for the
            // same port finds nothing.
            listener = std::move(found->second);
            m_listeners->erase(found);
        }
    }
    if (!listener)
        return make_error("Failed to cancel the sign-in: no listener on that port");
    listener->cancel();
    return OrderedJson();
}

} // namespace zephrin::oauth
