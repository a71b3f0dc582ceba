#include "core/notification/notification_commands.h"

#include "base/async/task.h"
#include "base/log.h"
#include "core/notification/sender_avatar.h"
#include "core/tray/route_handover.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/notifications.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zephrin::notification {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    using Shown = std::function<void(ErrorOr<void>)>;

    // Shows one notification, clickable when `on_click` is set; `done` gets whether the
    // notification server took it.
    void show(shell::App& app, shell::NotificationRequest request, std::function<void()> on_click, Shown done)
    {
        shell::notifier(app).show(request, std::move(on_click), [done = std::move(done)](ErrorOr<uint32_t> id) {
            if (!id)
                return done(make_error(std::move(id.error())));
            done({});
        });
    }

    void show_plain_async(shell::App& app, std::string const& title, std::string const& body, Shown done)
    {
        show(app, { title, body, {} }, nullptr, std::move(done));
    }

    void show_routed_async(shell::App& app, std::string const& title, std::string const& body, std::string const& route,
        std::string const& picture, Shown done)
    {
        show(
            app, { title, body, picture }, [&app, route] { tray::open_route(app, route); }, std::move(done));
    }

    // Shows a notification; with a route, clicking it brings the main window forward and
    // navigates there. A failure of the clickable form falls back to a plain one after a
    // warning line; only a failure of that reaches `done`.
    void show_os_notification_async(shell::App& app, std::string const& title, std::string const& body,
        std::optional<std::string> const& route, std::string const& picture, Shown done)
    {
        if (!route)
            return show_plain_async(app, title, body, std::move(done));
        show_routed_async(app, title, body, *route, picture,
            [&app, title, body, done = std::move(done)](ErrorOr<void> shown) mutable {
                if (shown)
                    return done({});
                log::warn("notification", "[notification] routed toast failed, falling back to the plugin: {}",
                    shown.error().message);
                show_plain_async(app, title, body, std::move(done));
            });
    }

    // Answered from the notification server's answer, waited for on no thread; a sender
    // picture to fetch is waited for on the runtime first.
    Task<CommandResult> send_notification(Arguments& arguments)
    {
        shell::App& app = arguments.app();
        std::string const& title = arguments.text("title");
        std::string const& body = arguments.text("body");
        auto route = arguments.optional_text("route");
        auto image = arguments.optional_text("image");
        if (route && image) {
            auto& runtime = app.runtime();
            using Picture = ErrorOr<std::filesystem::path>;
            auto picture = co_await completion_of<Picture>([&](std::function<void(Picture)> done) {
                sender_picture(
                    runtime, runtime.make_sequence(), *image, app.folders().cache() / AVATAR_FOLDER, std::move(done));
            });
            // Whatever is wrong with the picture only leaves it out.
            if (picture) {
                auto shown = co_await completion_of<ErrorOr<void>>([&](Shown done) {
                    show_routed_async(app, title, body, *route, picture->string(), std::move(done));
                });
                if (shown)
                    co_return OrderedJson();
            }
        }
        auto shown = co_await completion_of<ErrorOr<void>>(
            [&](Shown done) { show_os_notification_async(app, title, body, route, {}, std::move(done)); });
        CO_TRY(shown);
        co_return OrderedJson();
    }

} // namespace

void bind_notification_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("send_notification", send_notification));
}

} // namespace zephrin::notification
