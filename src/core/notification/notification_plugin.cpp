#include "core/notification/notification_plugin.h"

#include "base/json_record.h"
#include "base/strict_json.h"
#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/notifications.h"
#include "shell/serve.h"

namespace zephrin::notification {

namespace {

    using shell::ArgumentReader;
    using shell::CommandResult;

    // What the page asks to show. Members the desktop has no use for (sound, actions,
    // attachments) are read past.
    struct NotificationOptions {
        std::optional<Json> id;
        std::optional<std::string> title;
        std::optional<std::string> body;
        std::optional<std::string> icon;

        static constexpr auto json_record()
        {
            return json::record("NotificationOptions", json::Absent::Omit, json::field("id", &NotificationOptions::id),
                json::field("title", &NotificationOptions::title), json::field("body", &NotificationOptions::body),
                json::field("icon", &NotificationOptions::icon))
                .object_only();
        }
    };

    bool is_id(Json const& value)
    {
        return value.is_number_integer()
            && (!value.is_number_unsigned() || value.get<uint64_t>() <= uint64_t(INT64_MAX));
    }

    // The options of one notification, found in the argument `key` (or, when `key` is
    // null, in `value` itself).
    ErrorOr<NotificationOptions> options_of(ArgumentReader const& arguments, std::string_view key, Json const& value)
    {
        auto options = json::read_value<NotificationOptions>(value);
        if (!options)
            return std::unexpected(arguments.invalid(key, options.error().message));
        if (options->id && !options->id->is_null() && !is_id(*options->id))
            return std::unexpected(
                arguments.invalid(key, json::invalid_type_text(json::describe_value(*options->id), "i64")));
        return options;
    }

    // The ids a cancel or remove names: [1, 2] or [{id: 1}, ...].
    ErrorOr<std::vector<int64_t>> ids_of(ArgumentReader const& arguments)
    {
        auto listed = TRY(arguments.json("notifications"));
        if (!listed.is_array())
            return std::unexpected(arguments.invalid(
                "notifications", json::invalid_type_text(json::describe_value(listed), "a sequence")));
        std::vector<int64_t> ids;
        for (auto const& entry : listed) {
            Json const* id = &entry;
            if (entry.is_object()) {
                auto found = entry.find("id");
                id = found != entry.end() ? &*found : nullptr;
            }
            if (!id || !is_id(*id))
                return std::unexpected(arguments.invalid("notifications", "expected notification ids"));
            ids.push_back(id->get<int64_t>());
        }
        return ids;
    }

} // namespace

bool NotificationPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    ArgumentReader arguments(call);
    shell::App& app = *call.app;
    auto& state = *m_state;

    auto show = [&](NotificationOptions const& options) -> ErrorOr<void> {
        shell::NotificationRequest request { options.title.value_or(""), options.body.value_or(""),
            options.icon.value_or("") };
        auto shown = TRY(shell::notifier(app).show(request));
        std::lock_guard lock(state.mutex);
        int64_t id = options.id && !options.id->is_null() ? options.id->get<int64_t>() : state.next_id++;
        Json record = { { "id", id }, { "title", request.title }, { "body", request.body } };
        state.active.insert_or_assign(id, std::pair { shown, std::move(record) });
        return {};
    };
    auto close = [&](int64_t id) {
        std::optional<uint32_t> native;
        {
            std::lock_guard lock(state.mutex);
            if (auto found = state.active.find(id); found != state.active.end()) {
                native = found->second.first;
                state.active.erase(found);
            }
        }
        if (native)
            (void)shell::notifier(app).close(*native);
    };

    return shell::serve_if_known(call, [&]() -> std::optional<CommandResult> {
        if (command == "is_permission_granted")
            return Json(shell::notifier(app).available());
        if (command == "request_permission" || command == "permission_state" || command == "check_permissions")
            return Json(shell::notifier(app).available() ? "granted" : "denied");
        if (command == "notify" || command == "show") {
            // The desktop form wraps the options in "options"; the mobile form sends them bare.
            static Json const no_arguments = Json::object();
            Json const* wrapped = arguments.find("options");
            Json const* bare = std::get_if<Json>(&call.payload);
            auto options = TRY(options_of(arguments, "options", wrapped ? *wrapped : bare ? *bare : no_arguments));
            TRY(show(options));
            return Json();
        }
        if (command == "batch") {
            auto batch = TRY(arguments.json("notifications"));
            if (!batch.is_array())
                return std::unexpected(arguments.invalid(
                    "notifications", json::invalid_type_text(json::describe_value(batch), "a sequence")));
            // Every entry is read before any is shown, so a wrong one shows none.
            std::vector<NotificationOptions> all;
            for (auto const& entry : batch)
                all.push_back(TRY(options_of(arguments, "notifications", entry)));
            for (auto const& options : all)
                TRY(show(options));
            return Json();
        }
        if (command == "cancel" || command == "remove_active") {
            auto ids = TRY(ids_of(arguments));
            for (int64_t id : ids)
                close(id);
            return Json();
        }
        if (command == "get_pending")
            return Json::array();
        if (command == "get_active") {
            std::lock_guard lock(state.mutex);
            Json listed = Json::array();
            for (auto const& [id, entry] : state.active)
                listed.push_back(entry.second);
            return listed;
        }
        if (command == "register_action_types") {
            auto types = TRY(arguments.json("types"));
            if (!types.is_array())
                return std::unexpected(
                    arguments.invalid("types", json::invalid_type_text(json::describe_value(types), "a sequence")));
            std::lock_guard lock(state.mutex);
            state.action_types = std::move(types);
            return Json();
        }
        if (command == "register_listener") {
            std::lock_guard lock(state.mutex);
            return Json(state.next_listener++);
        }
        if (command == "remove_listener")
            return Json();
        if (command == "create_channel") {
            auto id = TRY(arguments.text("id"));
            if (id.empty())
                return std::unexpected(arguments.invalid("id", "a channel id is not empty"));
            std::lock_guard lock(state.mutex);
            state.channels.insert_or_assign(std::move(id), std::get<Json>(call.payload));
            return Json();
        }
        if (command == "delete_channel") {
            auto id = TRY(arguments.text("id"));
            std::lock_guard lock(state.mutex);
            state.channels.erase(id);
            return Json();
        }
        if (command == "list_channels") {
            std::lock_guard lock(state.mutex);
            Json listed = Json::array();
            for (auto const& [id, channel] : state.channels)
                listed.push_back(channel);
            return listed;
        }
        return std::nullopt;
    });
}

} // namespace zephrin::notification
