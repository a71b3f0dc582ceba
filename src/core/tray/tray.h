#pragma once

#include "base/error.h"
#include "shell/tray.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
}

namespace zephrin::tray {

// The quit item of the tray menu.
inline constexpr std::string_view QUIT_ITEM = "Esci";

// An entry of the menu: what the desktop shows, and what choosing it does.
struct TrayEntry {
    shell::TrayMenuItem item;
    std::function<void(shell::App&)> action;
};

// What the menu depends on; the start-up fills it from the product identity.
struct TrayConfig {
    // The tooltip, and the name in "Apri <name>".
    std::string display_name;
    // Chooses the tray's picture (see tray_icons.h).
    std::string edition = "zephrin";
    bool new_chat = false;
    bool messages = false;
    bool calendar = false;
    // Air-gap mode leaves the update check out.
    bool check_updates = true;
    // Shows, restores and focuses the main window.
    std::function<void(shell::App&)> focus_main_window;
};

// The menu of a configuration, in order, with the action of each entry.
std::vector<TrayEntry> tray_menu(TrayConfig const&);

// The tray icon and its menu. Lives as managed state of the application once made;
// items are fixed when it is built. Clicks arrive on the UI thread.
class TrayMenu {
public:
    TrayMenu(std::string tooltip, std::vector<TrayEntry> entries, std::shared_ptr<shell::TrayIcon> icon = nullptr)
        : m_tooltip(std::move(tooltip))
        , m_entries(std::move(entries))
        , m_icon(std::move(icon))
    {
    }

    std::string const& tooltip() const { return m_tooltip; }
    std::vector<TrayEntry> const& entries() const { return m_entries; }

    // Runs the action of the entry with that text (or that id).
    ErrorOr<void> click(shell::App&, std::string_view item) const;

private:
    std::string m_tooltip;
    std::vector<TrayEntry> m_entries;
    // The platform's icon and menu; they stay while this menu lives.
    std::shared_ptr<shell::TrayIcon> m_icon;
};

// Builds the tray with its menu and the edition's picture (written into the
// application's cache folder for the desktop to load), when the platform can show one;
// the error says why not otherwise. Registers the harness control "tray_click" {item}, which clicks a
// menu item of the tray by its text or id (or fails when there is none).
ErrorOr<std::shared_ptr<TrayMenu>> build_tray(shell::App&, TrayConfig);

} // namespace zephrin::tray
