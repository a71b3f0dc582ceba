/*
 * Builds the tray menu from a configuration and runs the action behind a chosen entry. The entries
 * are made once, the desktop gets copies of their visible part, and a click comes back as an id or
 * a text that is looked up in the same list. Page entries go through the route handover, while the
 * others act on the application directly. The finished menu is kept as managed state, which is
 * where the desktop's callback and the harness control both find it.
 */
#include "core/tray/tray.h"

#include "base/log.h"
#include "core/tray/route_handover.h"
#include "core/tray/tray_icons.h"
#include "shell/app.h"
#include "shell/tray.h"

#include <nlohmann/json.hpp>

namespace zephrin::tray {

namespace {

    TrayEntry action(std::string id, std::string text, std::function<void(shell::App&)> run)
    {
        return { { shell::TrayMenuItem::Kind::Action, std::move(id), std::move(text) }, std::move(run) };
    }

    // The action stays empty, and calling an empty std::function throws, so `click` has to pass
    // separators over by their kind.
    TrayEntry separator() { return { { shell::TrayMenuItem::Kind::Separator, {}, {} }, {} }; }

    TrayEntry route_entry(std::string id, std::string text, std::string route)
    {
        return action(
            std::move(id), std::move(text), [route = std::move(route)](shell::App& app) { open_route(app, route); });
    }

} // namespace

// With only `new_chat` set and `check_updates` off, the order is open-app, separator, new-chat,
// separator, quit.
std::vector<TrayEntry> tray_menu(TrayConfig const& config)
{
    // Copied into the actions, which outlive `config`. It may be empty: the update entry then
    // still emits its event.
    auto focus = config.focus_main_window;
    std::vector<TrayEntry> items;
    items.push_back(action("open-app", "Apri " + config.display_name, [focus](shell::App& app) {
        if (focus)
            focus(app);
    }));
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
        items.push_back(action("check-updates", "Controlla aggiornamenti", [focus](shell::App& app) {
            if (focus)
                focus(app);
            app.emit("tray:check-updates", OrderedJson());
        }));
        items.push_back(separator());
    }
    // Quitting from the tray goes through the ordered shutdown like any exit request.
    items.push_back(action("quit", std::string(QUIT_ITEM), [](shell::App& app) { app.request_exit(0); }));
    return items;
}

ErrorOr<void> TrayMenu::click(shell::App& app, std::string_view item) const
{
    for (auto const& entry : m_entries) {
        // The first match in menu order wins; "quit" and "Esci" both reach the last entry.
        if (entry.item.kind == shell::TrayMenuItem::Kind::Action
            && (entry.item.text == item || entry.item.id == item)) {
            entry.action(app);
            return {};
        }
    }
    return make_error("the tray menu has no item " + std::string(item));
}

ErrorOr<std::shared_ptr<TrayMenu>> build_tray(shell::App& app, TrayConfig config)
{
    // Registered before the steps that can fail, so without an icon the control still answers
    // "there is no tray".
    app.add_control("tray_click", [&app](Json const& line) -> ErrorOr<Json> {
        auto tray = app.state<TrayMenu>();
        if (!tray)
            return make_error("there is no tray");
        auto item = line.find("item");
        if (item == line.end() || !item->is_string())
            return make_error("\"item\" must be a text");
        TRY(tray->click(app, item->get<std::string>()));
        return Json();
    });
    route_handover(app).set_focus_main_window(config.focus_main_window);

    std::vector<TrayEntry> entries = tray_menu(config);

    // The platform's icon shows the menu; a chosen entry comes back by its id.
    shell::TrayOptions options;
    options.id = "tray";
    options.tooltip = config.display_name;
    // Without its picture the tray still works, with the desktop's generic icon.
    if (auto icon = install_tray_icon(app.folders().cache() / "tray-icons", config.edition))
        options.icon = icon->string();
    else
        log::warn("tray", "the tray icon could not be written: {}", icon.error().message);
    // Copied before `entries` is moved into the TrayMenu below.
    for (auto const& entry : entries)
        options.menu.push_back(entry.item);
    // The tray is looked up at each click: the TrayMenu owns the icon, so a shared pointer
    // captured here could keep both alive in a cycle.
    options.on_menu_item = [](shell::App& app, std::string const& id) {
        if (auto tray = app.state<TrayMenu>())
            (void)tray->click(app, id);
    };
    auto icon = TRY(shell::create_tray(app, std::move(options)));

    auto tray = std::make_shared<TrayMenu>(config.display_name, std::move(entries), std::move(icon));
    app.manage(tray);
    return tray;
}

} // namespace zephrin::tray
