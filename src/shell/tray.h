#pragma once

#include "base/error.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zephrin::shell {

class App;

struct TrayMenuItem {
    enum class Kind {
        Action,
        Separator,
    };
    Kind kind = Kind::Action;
    // What the click handler receives; unique within one menu.
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayOptions {
    // Unique within the application; the desktop uses it to tell trays apart.
    std::string id = "main";
    std::string tooltip;
    // A themed icon name, or an absolute path to a picture; empty takes a generic icon.
    std::string icon;
    std::vector<TrayMenuItem> menu;
    // Called on the UI thread with the id of the chosen item.
    std::function<void(App&, std::string const& item_id)> on_menu_item;
};

// A tray icon with its menu. The icon stays while the object lives. Methods may be
// called from any thread; the work is done on the UI thread.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual ErrorOr<void> set_menu(std::vector<TrayMenuItem>) = 0;
    virtual ErrorOr<void> set_tooltip(std::string) = 0;
    virtual ErrorOr<void> set_icon(std::string) = 0;
};

// The platform side: what each backend provides.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual ErrorOr<std::shared_ptr<TrayIcon>> create_tray(App&, TrayOptions) = 0;
};

// Makes a tray icon on the application's backend. Fails when the desktop shows no tray
// icons (no StatusNotifierItem host, no system tray), so a caller can tell that closing
// a window to the tray would lose it. Any thread.
ErrorOr<std::shared_ptr<TrayIcon>> create_tray(App&, TrayOptions);

} // namespace zephrin::shell
