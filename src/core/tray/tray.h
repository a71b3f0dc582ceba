#pragma once

#include "base/error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
class Tray;
}

namespace zephrin::tray {

// The quit item of the tray menu.
inline constexpr std::string_view QUIT_ITEM = "Esci";

struct TrayItem {
    std::string text;
    std::function<void(shell::App&)> action;
};

// The tray icon and its menu. Lives as managed state of the application once made;
// items are fixed when it is built. Clicks arrive on the UI thread.
class Tray {
public:
    Tray(std::string tooltip, std::vector<TrayItem> items, std::shared_ptr<shell::Tray> surface = nullptr)
        : m_tooltip(std::move(tooltip))
        , m_items(std::move(items))
        , m_surface(std::move(surface))
    {
    }

    std::string const& tooltip() const { return m_tooltip; }
    std::vector<TrayItem> const& items() const { return m_items; }

    // Runs the action of the item with that text.
    ErrorOr<void> click(shell::App&, std::string_view item) const;

private:
    std::string m_tooltip;
    std::vector<TrayItem> m_items;
    // The platform's icon and menu; they stay while this tray lives.
    std::shared_ptr<shell::Tray> m_surface;
};

// Builds the tray with its menu, when the platform can show one; the error says why
// not otherwise. Registers the harness control "tray_click" {item}, which clicks a
// menu item of the tray (or fails when there is none).
ErrorOr<std::shared_ptr<Tray>> build_tray(shell::App&, std::string tooltip);

} // namespace zephrin::tray
