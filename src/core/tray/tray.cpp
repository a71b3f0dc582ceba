#include "core/tray/tray.h"

#include "shell/app.h"
#include "shell/tray.h"

#include <nlohmann/json.hpp>

namespace zephrin::tray {

ErrorOr<void> Tray::click(shell::App& app, std::string_view item) const
{
    for (auto const& entry : m_items) {
        if (entry.text == item) {
            entry.action(app);
            return {};
        }
    }
    return make_error("the tray menu has no item " + std::string(item));
}

ErrorOr<std::shared_ptr<Tray>> build_tray(shell::App& app, std::string tooltip)
{
    app.add_control("tray_click", [&app](Json const& line) -> ErrorOr<Json> {
        auto tray = app.state<Tray>();
        if (!tray)
            return make_error("there is no tray");
        auto item = line.find("item");
        if (item == line.end() || !item->is_string())
            return make_error("\"item\" must be a text");
        TRY(tray->click(app, item->get<std::string>()));
        return Json();
    });

    std::vector<TrayItem> items;
    // Quitting from the tray goes through the ordered shutdown like any exit request.
    items.push_back({ std::string(QUIT_ITEM), [](shell::App& app) { app.request_exit(0); } });

    // The platform's icon shows the menu; a chosen item comes back by its text.
    shell::TrayOptions options;
    options.tooltip = tooltip;
    for (auto const& item : items) {
        shell::TrayMenuItem entry;
        entry.id = item.text;
        entry.text = item.text;
        options.menu.push_back(std::move(entry));
    }
    options.on_menu_item = [](shell::App& app, std::string const& id) {
        if (auto tray = app.state<Tray>())
            (void)tray->click(app, id);
    };
    auto surface = TRY(shell::create_tray(app, std::move(options)));

    auto tray = std::make_shared<Tray>(std::move(tooltip), std::move(items), std::move(surface));
    app.manage(tray);
    return tray;
}

} // namespace zephrin::tray
