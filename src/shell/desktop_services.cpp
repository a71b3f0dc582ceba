/*
 * Reaches the desktop services through the application's backend on each call, and matches a
 * target to a registered application. A target is first reduced to a type, by asking the launcher
 * about a local file or by building the type from an address's scheme. The launcher's ids for that
 * type are then compared with the requested name, and launching is left to the caller.
 */
#include "shell/desktop_services.h"

#include "base/text/ascii.h"
#include "base/text/percent.h"
#include "shell/app.h"
#include "shell/dialogs.h"
#include "shell/notifications.h"
#include "shell/tray.h"

#include <fmt/format.h>

namespace zephrin::shell {

namespace {

    DesktopServices& services_of(App& app) { return app.backend().desktop_services(app); }

} // namespace

ErrorOr<std::shared_ptr<TrayIcon>> create_tray(App& app, TrayOptions options)
{
    return services_of(app).tray_host().create_tray(app, std::move(options));
}

Notifier& notifier(App& app) { return services_of(app).notifier(); }

DialogHost& dialogs(App& app) { return services_of(app).dialog_host(); }

ApplicationLauncher* application_launcher(App& app) { return services_of(app).application_launcher(); }

std::optional<std::string> handler_type(ApplicationLauncher& launcher, std::string const& target)
{
    // Tested before the search for a colon, so "/tmp/a:b" is a path and not an address.
    if (target.starts_with('/'))
        return launcher.content_type(target);
    // RFC 3986: a letter, then letters, digits, "+", "-" and ".", up to the first ":".
    size_t colon = target.find(':');
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // An empty target has no colon, so target[0] is not reached for it.
    if (colon == std::string::npos || colon == 0 || !letter(target[0]))
        return std::nullopt;
    std::string scheme;
    for (char c : std::string_view(target).substr(0, colon)) {
        if (!letter(c) && !digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        scheme.push_back(ascii::to_lower(c));
    }
    if (scheme == "file") {
        // Only a local file: "file:///path", or "file://localhost/path".
        std::string_view rest = std::string_view(target).substr(colon + 1);
        if (!rest.starts_with("//"))
            return std::nullopt;
        rest.remove_prefix(2);
        // Drops nine of the ten characters matched, keeping the slash: "localhost/a" becomes "/a".
        // Another host, as in "server/a", fails the next test.
        if (rest.starts_with("localhost/"))
            rest.remove_prefix(9);
        if (!rest.starts_with('/'))
            return std::nullopt;
        // The query and fragment are cut before decoding, so an encoded "?" stays in the name:
        // "/a%3Fb?x" gives "/a?b".
        std::string path = percent_decode(rest.substr(0, rest.find_first_of("?#")));
        // A decoded "%00" would end the path early in C calls, naming a different file.
        if (path.find('\0') != std::string::npos)
            return std::nullopt;
        return launcher.content_type(path);
    }
    return "x-scheme-handler/" + scheme;
}

ErrorOr<ApplicationChoice> choose_application(
    ApplicationLauncher& launcher, std::string const& target, std::string_view with)
{
    auto type = handler_type(launcher, target);
    if (!type)
        return make_error("not an application this desktop knows for this target", ErrorKind::NotFound);
    constexpr std::string_view ENDING = ".desktop";
    // The first match in the launcher's order wins; its id can be moved out because the loop ends
    // there.
    for (auto& id : launcher.applications_for(*type)) {
        std::string_view name = id;
        if (name == with || (name.ends_with(ENDING) && name.substr(0, name.size() - ENDING.size()) == with))
            return ApplicationChoice { std::move(*type), std::move(id) };
    }
    return make_error(fmt::format("not an application this desktop knows for {}", *type), ErrorKind::NotFound);
}

} // namespace zephrin::shell
