#include "core/notification/notification_commands.h"

#include "base/log.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/notification/sender_avatar.h"
#include "core/tray/route_handover.h"
#include "shell/app.h"
#include "shell/notifications.h"

#include <nlohmann/json.hpp>

namespace zephrin::notification {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

    ErrorOr<void> show_plain(shell::App& app, std::string const& title, std::string const& body)
    {
        TRY(shell::notifier(app).show({ title, body, {} }));
        return {};
    }

    ErrorOr<void> show_routed(shell::App& app, std::string const& title, std::string const& body,
        std::string const& route, std::string const& picture)
    {
        TRY(shell::notifier(app).show_clickable(
            { title, body, picture }, [&app, route] { tray::open_route(app, route); }));
        return {};
    }

    // On the blocking pool, as is showing the notification; a sender picture to fetch
    // is waited for on the runtime, and the call answered from there.
    CommandResult send_notification(Arguments& arguments)
    {
        shell::App& app = arguments.app();
        std::string const& title = arguments.text("title");
        std::string const& body = arguments.text("body");
        auto route = arguments.optional_text("route");
        auto image = arguments.optional_text("image");
        if (!route || !image) {
            TRY(show_os_notification(app, title, body, route));
            return OrderedJson();
        }
        auto& runtime = app.runtime();
        auto responder = std::make_shared<shell::Responder>(arguments.take_responder());
        sender_picture(runtime, runtime.make_sequence(), *image, app.folders().cache() / AVATAR_FOLDER,
            [&app, &runtime, responder, title, body, route = *route](ErrorOr<std::filesystem::path> picture) {
                runtime.run_blocking(
                    [&app, title, body, route, picture = std::move(picture)]() -> CommandResult {
                        // Whatever is wrong with the picture only leaves it out.
                        if (picture && show_routed(app, title, body, route, picture->string()))
                            return OrderedJson();
                        TRY(show_os_notification(app, title, body, route));
                        return OrderedJson();
                    },
                    runtime.make_sequence(),
                    [responder](CommandResult result) { shell::settle(std::move(*responder), std::move(result)); });
            });
        return bridge::ANSWERED_LATER;
    }

} // namespace

ErrorOr<void> show_os_notification(shell::App& app, std::string const& title, std::string const& body,
    std::optional<std::string> const& route, std::string const& picture)
{
    if (!route)
        return show_plain(app, title, body);
    auto shown = show_routed(app, title, body, *route, picture);
    if (shown)
        return {};
    log::warn(
        "notification", "[notification] routed toast failed, falling back to the plugin: {}", shown.error().message);
    return show_plain(app, title, body);
}

void bind_notification_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("send_notification", send_notification));
}

} // namespace zephrin::notification
