#pragma once

#include "base/error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

class App;
class DialogHost;
class Notifier;
class TrayHost;

// The applications a desktop has registered for a kind of content, and the launching of
// one of them. A type is what the desktop files its handlers under:
// "x-scheme-handler/<scheme>" for an address, the content type for a file (see
// handler_type). Applications are named by their desktop entry ids ("firefox.desktop").
// Nothing here starts a program from a path or a command line that a caller supplies.
class ApplicationLauncher {
public:
    virtual ~ApplicationLauncher() = default;

    // The content type of an existing file or folder ("text/plain", "inode/directory");
    // nothing when there is none to tell.
    virtual std::optional<std::string> content_type(std::filesystem::path const&) = 0;
    // The ids of the applications registered for a type, in the desktop's order.
    virtual std::vector<std::string> applications_for(std::string const& type) = 0;
    // Launches the application with this id, one of applications_for(type), with the
    // target: an address, or an absolute file path.
    virtual ErrorOr<void> launch(std::string const& type, std::string const& id, std::string const& target) = 0;
};

// What a desktop offers besides windows: the backend hands out its own, or the harness's
// scripted ones, so the services exist from the moment the application does.
class DesktopServices {
public:
    virtual ~DesktopServices() = default;
    virtual TrayHost& tray_host() = 0;
    virtual Notifier& notifier() = 0;
    virtual DialogHost& dialog_host() = 0;
    // The launcher of the desktop's applications; none where the desktop has none.
    virtual ApplicationLauncher* application_launcher() = 0;
};

// The launcher of the application's backend, or of the harness; none where the desktop
// has none.
ApplicationLauncher* application_launcher(App&);

// The type a target's handlers are registered under: "x-scheme-handler/<scheme>" (the
// scheme in lower case) for an address, the file's content type for an absolute path or
// a local file URL; nothing for anything else.
std::optional<std::string> handler_type(ApplicationLauncher&, std::string const& target);

// A registered application, chosen for one target.
struct ApplicationChoice {
    std::string type;
    std::string id;
};

// The application `with` names for a target: the id of a desktop entry registered for
// the target's type, with or without its ".desktop" ending ("firefox.desktop",
// "firefox"). Anything else, a program's path above all, is refused; the error (NotFound)
// is the reason, "not an application this desktop knows for <type>". The text of `with` is
// only ever compared with the registered ids, never run.
ErrorOr<ApplicationChoice> choose_application(ApplicationLauncher&, std::string const& target, std::string_view with);

} // namespace zephrin::shell
