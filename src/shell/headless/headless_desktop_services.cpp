/*
 * Records trays, notifications, dialogs and application launches in memory instead of showing
 * them, and lets the harness read and steer them through named controls. Calls from the
 * application fill lists and maps under one mutex, and the controls read the same members under
 * the same mutex. A dialog records itself, takes the oldest scripted answer and completes before
 * the call returns. Click and dialog callbacks run after the mutex is released, since they may
 * enter the service again. The service has to be owned by a shared_ptr before its controls are
 * registered, which headless_desktop_services() sees to.
 */
#include "shell/headless/headless_desktop_services.h"

#include "shell/app.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

namespace {

    // A separator carries the same four keys as an action, so a client can read every item alike.
    // A kind other than Separator is written as "action".
    Json item_to_json(TrayMenuItem const& item)
    {
        Json json = Json::object();
        json["kind"] = item.kind == TrayMenuItem::Kind::Separator ? "separator" : "action";
        json["id"] = item.id;
        json["text"] = item.text;
        json["enabled"] = item.enabled;
        return json;
    }

    // The switch has no default branch, so a value outside the three kinds ends in
    // VERIFY_NOT_REACHED(). A new kind needs a case here before pick_files() can record it.
    char const* file_dialog_kind(FileDialogOptions::Kind kind)
    {
        switch (kind) {
        case FileDialogOptions::Kind::OpenFile:
            return "open_file";
        case FileDialogOptions::Kind::OpenFolder:
            return "open_folder";
        case FileDialogOptions::Kind::Save:
            return "save";
        }
        VERIFY_NOT_REACHED();
    }

    // These names differ from those of file_dialog_kind(). File and message dialogs share one
    // "dialogs" list, and `kind` is what tells their entries apart.
    char const* message_dialog_kind(MessageDialogOptions::Kind kind)
    {
        switch (kind) {
        case MessageDialogOptions::Kind::Info:
            return "info";
        case MessageDialogOptions::Kind::Warning:
            return "warning";
        case MessageDialogOptions::Kind::Error:
            return "error";
        }
        VERIFY_NOT_REACHED();
    }

} // namespace

// A tray icon that keeps the latest options and draws nothing. It has a mutex of its own because
// the holder of the icon changes it directly, without passing through the service. Each setter
// replaces one value whole and reports success.
class HeadlessDesktopServices::HeadlessTray final : public TrayIcon {
public:
    explicit HeadlessTray(TrayOptions options)
        : m_options(std::move(options))
    {
    }

    ErrorOr<void> set_menu(std::vector<TrayMenuItem> menu) override
    {
        std::lock_guard lock(m_mutex);
        m_options.menu = std::move(menu);
        return {};
    }
    ErrorOr<void> set_tooltip(std::string tooltip) override
    {
        std::lock_guard lock(m_mutex);
        m_options.tooltip = std::move(tooltip);
        return {};
    }
    ErrorOr<void> set_icon(std::string icon) override
    {
        std::lock_guard lock(m_mutex);
        m_options.icon = std::move(icon);
        return {};
    }

    // Builds the answer of "tray_menu" under the tray's lock, so no setter can change a value
    // halfway through. The control already holds the service's mutex at this point: the order is
    // service first, tray second, so code in this class must not take the service's mutex.
    Json describe()
    {
        std::lock_guard lock(m_mutex);
        Json json = Json::object();
        json["id"] = m_options.id;
        json["tooltip"] = m_options.tooltip;
        json["icon"] = m_options.icon;
        json["items"] = Json::array();
        for (auto const& item : m_options.menu)
            json["items"].push_back(item_to_json(item));
        return json;
    }

private:
    std::mutex m_mutex;
    TrayOptions m_options;
};

HeadlessDesktopServices::HeadlessDesktopServices() = default;

// Needs an instance that a shared_ptr already owns. Before that, as in a constructor,
// weak_from_this() gives an empty pointer and every control would answer that the application is
// ending.
void HeadlessDesktopServices::register_controls(App& app)
{
    // The controls hold the service weakly: the application may end while a line waits.
    std::weak_ptr<HeadlessDesktopServices> weak = weak_from_this();
    // Wraps a handler so that it runs on a live service: lock() keeps the service alive until the
    // handler returns. The weak pointer and the handler are captured by copy because the control
    // is called long after this function's locals are gone.
    auto control = [&](std::string name, auto handler) {
        app.add_control(std::move(name), [weak, handler](Json const& arguments) -> ErrorOr<Json> {
            auto self = weak.lock();
            if (!self)
                return make_error("the application is ending");
            return handler(*self, arguments);
        });
    };
    // A control that answers what the service has recorded so far.
    auto listing = [&](std::string name, Json HeadlessDesktopServices::*recorded) {
        control(std::move(name), [recorded](HeadlessDesktopServices& self, Json const&) -> ErrorOr<Json> {
            std::lock_guard lock(self.m_mutex);
            return self.*recorded;
        });
    };

    control("tray_menu", [](HeadlessDesktopServices& self, Json const& arguments) -> ErrorOr<Json> {
        std::string id = arguments.value("tray", "main");
        std::lock_guard lock(self.m_mutex);
        // An id never used and a tray whose last owner has let go both answer null: the map holds
        // weak pointers, and an expired entry stays until create_tray() replaces it.
        auto found = self.m_trays.find(id);
        if (found == self.m_trays.end())
            return Json();
        auto tray = found->second.lock();
        return tray ? tray->describe() : Json();
    });
    listing("notifications", &HeadlessDesktopServices::m_notifications);
    control("notification_click", [](HeadlessDesktopServices& self, Json const& arguments) -> ErrorOr<Json> {
        auto id = arguments.find("notification");
        // Only a non-negative integer passes: -1, 1.5 and "1" are refused before get() converts
        // the value.
        if (id == arguments.end() || !id->is_number_unsigned())
            return make_error("\"notification\" must be a notification id");
        std::function<void()> click;
        {
            std::lock_guard lock(self.m_mutex);
            auto found = self.m_clicks.find(id->get<uint32_t>());
            if (found == self.m_clicks.end())
                return make_error("that notification takes no clicks");
            // Copied so that the lock can end before the call. The callback may show another
            // notification, which locks m_mutex again, and one thread must not lock a std::mutex
            // twice. The entry stays in the map, so a notification can be clicked more than once.
            click = found->second;
        }
        click();
        return Json();
    });
    control("dialog_answer", [](HeadlessDesktopServices& self, Json const& arguments) -> ErrorOr<Json> {
        // `error` wins when both keys are given. With neither, a null answer is queued, which the
        // next dialog reports as cancelled.
        Json answer = Json::object();
        if (arguments.contains("error"))
            answer["error"] = arguments["error"];
        else
            answer["answer"] = arguments.value("answer", Json());
        std::lock_guard lock(self.m_mutex);
        self.m_answers.push_back(std::move(answer));
        return Json();
    });
    listing("dialogs", &HeadlessDesktopServices::m_dialogs);
    control("known_applications", [](HeadlessDesktopServices& self, Json const& arguments) -> ErrorOr<Json> {
        std::lock_guard lock(self.m_mutex);
        // The request is checked in full before m_applications changes, so a refused one leaves
        // the lists as they were. `scheme` wins over `type`: scheme "https" with ["a.desktop"]
        // stores that list under "x-scheme-handler/https". The new list replaces the old one for
        // that type, and an empty array leaves the type without applications.
        if (auto listed = arguments.find("applications"); listed != arguments.end()) {
            std::string type;
            if (auto scheme = arguments.find("scheme"); scheme != arguments.end() && scheme->is_string())
                type = "x-scheme-handler/" + scheme->get<std::string>();
            else if (auto named = arguments.find("type"); named != arguments.end() && named->is_string())
                type = named->get<std::string>();
            else
                return make_error("known_applications needs a `scheme` or a `type`");
            if (!listed->is_array())
                return make_error("known_applications: `applications` must be a list of desktop entry ids");
            std::vector<std::string> ids;
            for (auto const& id : *listed) {
                if (!id.is_string())
                    return make_error("known_applications: `applications` must hold desktop entry ids");
                ids.push_back(id.get<std::string>());
            }
            self.m_applications.insert_or_assign(std::move(type), std::move(ids));
        }
        Json known = Json::object();
        for (auto const& [type, ids] : self.m_applications)
            known[type] = ids;
        return known;
    });
    listing("launched_applications", &HeadlessDesktopServices::m_launched);
}

// Looks at the file's status, not at its name or contents, and follows symbolic links. The
// overload with an error code keeps a failed lookup from throwing. A path that does not exist, or
// that is neither a folder nor a regular file, has no type.
std::optional<std::string> HeadlessDesktopServices::content_type(std::filesystem::path const& path)
{
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (error)
        return std::nullopt;
    if (std::filesystem::is_directory(status))
        return "inode/directory";
    if (std::filesystem::is_regular_file(status))
        return "application/octet-stream";
    return std::nullopt;
}

// Returns a copy, so the caller can walk it while "known_applications" replaces the list.
std::vector<std::string> HeadlessDesktopServices::applications_for(std::string const& type)
{
    std::lock_guard lock(m_mutex);
    auto found = m_applications.find(type);
    return found == m_applications.end() ? std::vector<std::string> {} : found->second;
}

// Starts nothing. The id must be in the list registered for this very type, so an application
// known for "https" links cannot be launched for a content type it was not listed under. A refused
// launch is not recorded.
ErrorOr<void> HeadlessDesktopServices::launch(std::string const& type, std::string const& id, std::string const& target)
{
    std::lock_guard lock(m_mutex);
    auto found = m_applications.find(type);
    if (found == m_applications.end() || std::ranges::find(found->second, id) == found->second.end())
        return make_error(fmt::format("no application {} for {}", id, type));
    m_launched.push_back(Json { { "application", id }, { "type", type }, { "target", target } });
    return {};
}

ErrorOr<std::shared_ptr<TrayIcon>> HeadlessDesktopServices::create_tray(App& app, TrayOptions options)
{
    if (!app.backend().tray_available())
        return make_error("no tray on this desktop");
    // Copied first, because `options` is moved into the tray on the next line and the id is still
    // needed as the map key.
    std::string id = options.id;
    auto tray = std::make_shared<HeadlessTray>(std::move(options));
    std::lock_guard lock(m_mutex);
    // Only a tray that is still alive blocks its id. Once the last owner drops it, the weak
    // pointer expires and insert_or_assign() below overwrites the stale entry, which a plain
    // emplace() would leave in place.
    if (auto existing = m_trays.find(id); existing != m_trays.end() && !existing->second.expired())
        return make_error(fmt::format("a tray with id `{}` exists already", id));
    m_trays.insert_or_assign(id, tray);
    return tray;
}

// Ids count up from 1 and are taken under the lock, so the list is in id order. The callback is
// kept apart in m_clicks, as Json cannot hold it; `clickable` in the record tells whether there is
// one.
ErrorOr<uint32_t> HeadlessDesktopServices::record_notification(
    NotificationRequest const& request, std::function<void()> on_click)
{
    std::lock_guard lock(m_mutex);
    uint32_t id = m_next_notification_id++;
    m_notifications.push_back(Json {
        { "id", id },
        { "title", request.title },
        { "body", request.body },
        { "icon", request.icon },
        { "clickable", static_cast<bool>(on_click) },
        { "closed", false },
    });
    if (on_click)
        m_clicks.emplace(id, std::move(on_click));
    return id;
}

// Marks the record and keeps it in the list, so the harness can still see what was shown. Closing
// the same id again succeeds; an id never given out is an error.
ErrorOr<void> HeadlessDesktopServices::close_recorded(uint32_t id)
{
    std::lock_guard lock(m_mutex);
    for (auto& notification : m_notifications) {
        if (notification["id"] == id) {
            notification["closed"] = true;
            return {};
        }
    }
    return make_error(fmt::format("no notification with id {}", id));
}

// Removes the oldest queued answer, so each one serves a single dialog, of either sort. The result
// holds either `error` or `answer`, and an empty queue gives a null `answer`.
Json HeadlessDesktopServices::take_scripted_answer()
{
    std::lock_guard lock(m_mutex);
    if (m_answers.empty())
        return Json::object({ { "answer", nullptr } });
    Json answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

// Records the request, then settles it from the script. Each path through the function calls
// `done` exactly once, before returning and with no lock held, so `done` may open the next dialog.
void HeadlessDesktopServices::pick_files(App&, FileDialogOptions options, std::function<void(FileDialogAnswer)> done)
{
    {
        Json filters = Json::array();
        for (auto const& filter : options.filters)
            filters.push_back(Json { { "name", filter.name }, { "extensions", filter.extensions } });
        std::lock_guard lock(m_mutex);
        m_dialogs.push_back(Json {
            { "kind", file_dialog_kind(options.kind) },
            { "multiple", options.selection == FileDialogOptions::Selection::Multiple },
            { "title", options.title },
            { "default_path", options.default_path ? Json(options.default_path->string()) : Json() },
            { "filters", std::move(filters) },
            { "parent", options.parent_window ? Json(*options.parent_window) : Json() },
        });
    }
    // The block above has to end first, because take_scripted_answer() locks m_mutex itself.
    Json scripted = take_scripted_answer();
    // An error that is not a text is passed on as its JSON text: {"error": 5} fails with the
    // message "5".
    if (scripted.contains("error"))
        return done(make_error(
            scripted["error"].is_string() ? scripted["error"].get<std::string>() : scripted["error"].dump()));
    Json const& answer = scripted["answer"];
    if (answer.is_null())
        return done(std::optional<std::vector<std::filesystem::path>>());
    std::vector<std::filesystem::path> picked;
    // A lone path counts as a list of one, so "/tmp/a" and ["/tmp/a"] give the same result. An
    // empty array gives an empty list of paths, which differs from null, the cancelled dialog.
    for (auto const& path : answer.is_array() ? answer : Json::array({ answer })) {
        if (!path.is_string())
            return done(make_error("the scripted answer of a file dialog must hold paths"));
        picked.emplace_back(path.get<std::string>());
    }
    done(std::optional(std::move(picked)));
}

// Follows the same steps as pick_files() and draws on the same queue, so scripted answers must be
// queued in the order in which the dialogs of both sorts open.
void HeadlessDesktopServices::show_message(
    App&, MessageDialogOptions options, std::function<void(MessageDialogAnswer)> done)
{
    {
        std::lock_guard lock(m_mutex);
        m_dialogs.push_back(Json {
            { "kind", message_dialog_kind(options.kind) },
            { "title", options.title },
            { "message", options.message },
            { "buttons", options.buttons },
            { "parent", options.parent_window ? Json(*options.parent_window) : Json() },
        });
    }
    Json scripted = take_scripted_answer();
    if (scripted.contains("error"))
        return done(make_error(
            scripted["error"].is_string() ? scripted["error"].get<std::string>() : scripted["error"].dump()));
    Json const& answer = scripted["answer"];
    if (answer.is_null())
        return done(std::optional<std::string>());
    // Any text is handed on as the pressed button; it is not compared with options.buttons.
    if (!answer.is_string())
        return done(make_error("the scripted answer of a message dialog must be a button label"));
    done(std::optional(answer.get<std::string>()));
}

HeadlessDesktopServices& headless_desktop_services(App& app)
{
    if (auto existing = app.state<HeadlessDesktopServices>())
        return *existing;
    auto made = std::make_shared<HeadlessDesktopServices>();
    // Controls are registered only for the instance that manage() accepts. The function then
    // returns what the application holds rather than `made`, so every caller gets the same
    // service.
    if (app.manage(made))
        made->register_controls(app);
    return *app.state<HeadlessDesktopServices>();
}

} // namespace zephrin::shell
