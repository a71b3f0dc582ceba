#include "core/tray/tray.h"

#include "base/log.h"
#include "core/tray/route_handover.h"
#include "core/tray/tray_icons.h"
#include "shell/app.h"
#include "shell/tray.h"

#include <nlohmann/json.hpp>

namespace zephrin::tray {

namespace {

    TrayItem separator() { return { TrayItem::Kind::Separator, {}, {}, {} }; }

    TrayItem route_entry(std::string id, std::string text, std::string route)
    {
        return { TrayItem::Kind::Action, std::move(id), std::move(text),
            [route = std::move(route)](shell::App& app) { open_route(app, route); } };
    }

} // namespace

std::vector<TrayItem> tray_menu(TrayConfig const& config)
{
    auto focus = config.focus_main_window;
    std::vector<TrayItem> items;
    items.push_back({ TrayItem::Kind::Action, "open-app", "Apri " + config.display_name, [focus](shell::App& app) {
                         if (focus)
                             focus(app);
                     } });
    items.push_back(separator());
    if (config.new_chat)
        items.push_back(route_entry("new-chat", "Nuova chat", "/"));
    if (config.messages)
        items.push_back(route_entry("messaggi", "Messaggi", "/messaggi"));
    if (config.calendar)
        items.push_back(route_entry("calendar", "Calendario", "/calendar"));
    items.push_back(separator());
    if (config.check_updates) {
        // The interface runs the check; the tray only asks for it.
        items.push_back({ TrayItem::Kind::Action, "check-updates", "Controlla aggiornamenti", [focus](shell::App& app) {
                             if (focus)
                                 focus(app);
                             app.emit("tray:check-updates", OrderedJson());
                         } });
        items.push_back(separator());
    }
    // Quitting from the tray goes through the ordered shutdown like any exit request.
    items.push_back(
        { TrayItem::Kind::Action, "quit", std::string(QUIT_ITEM), [](shell::App& app) { app.request_exit(0); } });
    return items;
}

ErrorOr<void> Tray::click(shell::App& app, std::string_view item) const
{
    for (auto const& entry : m_items) {
        if (entry.kind == TrayItem::Kind::Action && (entry.text == item || entry.id == item)) {
            entry.action(app);
            return {};
        }
    }
    return make_error("the tray menu has no item " + std::string(item));
}

ErrorOr<std::shared_ptr<Tray>> build_tray(shell::App& app, TrayConfig config)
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
    route_handover(app).set_focus_main_window(config.focus_main_window);

    std::vector<TrayItem> items = tray_menu(config);

    // The platform's icon shows the menu; a chosen entry comes back by its id.
    shell::TrayOptions options;
    options.id = "tray";
    options.tooltip = config.display_name;
    // Without its picture the tray still works, with the desktop's generic icon.
    if (auto icon = install_tray_icon(app.folders().cache() / "tray-icons", config.edition))
        options.icon = icon->string();
    else
        log::warn("tray", "the tray icon could not be written: {}", icon.error().message);
    for (auto const& item : items) {
        shell::TrayMenuItem entry;
        entry.kind = item.kind == TrayItem::Kind::Separator ? shell::TrayMenuItem::Kind::Separator
                                                            : shell::TrayMenuItem::Kind::Action;
        entry.id = item.id;
        entry.text = item.text;
        options.menu.push_back(std::move(entry));
    }
    options.on_menu_item = [](shell::App& app, std::string const& id) {
        if (auto tray = app.state<Tray>())
            (void)tray->click(app, id);
    };
    auto surface = TRY(shell::create_tray(app, std::move(options)));

    auto tray = std::make_shared<Tray>(config.display_name, std::move(items), std::move(surface));
    app.manage(tray);
    return tray;
}

} // namespace zephrin::tray
