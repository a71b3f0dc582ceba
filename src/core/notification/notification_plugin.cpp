#include "core/notification/notification_plugin.h"

#include "core/webview_resources/plugin_task.h"
#include "shell/app.h"
#include "shell/notifications.h"

#include <fmt/format.h>

namespace zephrin::notification {

namespace {

    using webview_resources::CommandResult;

    std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

    std::string text_of(Json const& object, std::string_view key)
    {
        auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    }

    // The ids a cancel or remove names: [1, 2] or [{id: 1}, ...].
    std::vector<int64_t> ids_of(Json const& arguments)
    {
        std::vector<int64_t> ids;
        auto found = arguments.find("notifications");
        if (found == arguments.end() || !found->is_array())
            return ids;
        for (auto const& entry : *found) {
            if (entry.is_number_integer())
                ids.push_back(entry.get<int64_t>());
            else if (entry.is_object() && entry.contains("id") && entry["id"].is_number_integer())
                ids.push_back(entry["id"].get<int64_t>());
        }
        return ids;
    }

} // namespace

bool NotificationPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    static Json const empty = Json::object();
    auto const* json = std::get_if<Json>(&call.payload);
    Json const& arguments = json && json->is_object() ? *json : empty;
    shell::App& app = *call.app;
    auto state = m_state;

    auto show = [&](Json const& options) -> CommandResult {
        if (!options.is_object())
            return failure("invalid args `options` for command `notify`: expected an object");
        shell::NotificationRequest request { text_of(options, "title"), text_of(options, "body"),
            text_of(options, "icon") };
        auto shown = shell::notifier(app).show(request);
        if (!shown)
            return failure(shown.error().message);
        std::lock_guard lock(state->mutex);
        int64_t id = options.contains("id") && options["id"].is_number_integer() ? options["id"].get<int64_t>()
                                                                                 : state->next_id++;
        Json record = { { "id", id }, { "title", request.title }, { "body", request.body } };
        state->active.insert_or_assign(id, std::pair { *shown, std::move(record) });
        return Json(nullptr);
    };
    auto close = [&](int64_t id) {
        std::optional<uint32_t> native;
        {
            std::lock_guard lock(state->mutex);
            if (auto found = state->active.find(id); found != state->active.end()) {
                native = found->second.first;
                state->active.erase(found);
            }
        }
        if (native)
            (void)shell::notifier(app).close(*native);
    };

    CommandResult result;
    if (command == "is_permission_granted") {
        result = Json(shell::notifier(app).available());
    } else if (command == "request_permission" || command == "permission_state") {
        result = Json(shell::notifier(app).available() ? "granted" : "denied");
    } else if (command == "check_permissions") {
        result = Json(shell::notifier(app).available() ? "granted" : "denied");
    } else if (command == "notify" || command == "show") {
        auto options = arguments.find("options");
        result = show(options != arguments.end() ? *options : arguments);
    } else if (command == "batch") {
        auto listed = arguments.find("notifications");
        if (listed == arguments.end() || !listed->is_array()) {
            result = failure("invalid args `notifications` for command `batch`: expected a list");
        } else {
            result = Json(nullptr);
            for (auto const& options : *listed) {
                if (auto shown = show(options); !shown) {
                    result = shown;
                    break;
                }
            }
        }
    } else if (command == "cancel" || command == "remove_active") {
        for (int64_t id : ids_of(arguments))
            close(id);
        result = Json(nullptr);
    } else if (command == "get_pending") {
        result = Json::array();
    } else if (command == "get_active") {
        std::lock_guard lock(state->mutex);
        Json listed = Json::array();
        for (auto const& [id, entry] : state->active)
            listed.push_back(entry.second);
        result = std::move(listed);
    } else if (command == "register_action_types") {
        std::lock_guard lock(state->mutex);
        if (auto types = arguments.find("types"); types != arguments.end() && types->is_array())
            state->action_types = *types;
        result = Json(nullptr);
    } else if (command == "register_listener") {
        std::lock_guard lock(state->mutex);
        result = Json(state->next_listener++);
    } else if (command == "remove_listener") {
        result = Json(nullptr);
    } else if (command == "create_channel") {
        std::string id = text_of(arguments, "id");
        if (id.empty()) {
            result = failure("invalid args `id` for command `create_channel`: expected a string");
        } else {
            std::lock_guard lock(state->mutex);
            state->channels.insert_or_assign(id, arguments);
            result = Json(nullptr);
        }
    } else if (command == "delete_channel") {
        std::lock_guard lock(state->mutex);
        state->channels.erase(text_of(arguments, "id"));
        result = Json(nullptr);
    } else if (command == "list_channels") {
        std::lock_guard lock(state->mutex);
        Json listed = Json::array();
        for (auto const& [id, channel] : state->channels)
            listed.push_back(channel);
        result = std::move(listed);
    } else {
        return false;
    }
    webview_resources::settle(call, std::move(result));
    return true;
}

} // namespace zephrin::notification
