#include "core/notification/notification_plugin.h"

#include "base/json_record.h"
#include "base/strict_json.h"
#include "base/task.h"
#include "base/thread_checker.h"
#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/notifications.h"
#include "shell/serve.h"

#include <algorithm>
#include <atomic>
#include <map>

namespace zephrin::notification {

// What the plug-in keeps; only tasks of its sequence touch it.
struct NotificationRecords {
    // The interface's id -> the notifier's id and what was shown.
    std::map<int64_t, std::pair<uint32_t, Json>> active;
    std::map<std::string, Json> channels;
    Json action_types = Json::array();
    int64_t next_id = 1;
    uint64_t next_listener = 1;
};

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

    // What a command works with; copied into each command's frame.
    struct Context {
        shell::Notifier* notifier;
        Sequence sequence;
        std::shared_ptr<NotificationRecords> records;
    };

    // Awaits one answer of the notifier: `ask(reply)` starts the call, and the step
    // resumes on the plug-in's sequence with the value given to `reply`, whichever
    // thread the notifier answers on (the UI thread on the desktop).
    template<typename T, typename Ask> auto answer_of(Sequence sequence, Ask ask)
    {
        return completion_of<T>([sequence = std::move(sequence), ask = std::move(ask)](auto done) mutable {
            ask([sequence, done = std::move(done)](T value) {
                sequence.post([done, value = std::move(value)]() mutable { done(std::move(value)); });
            });
        });
    }

    // The notifier's calls as steps to await. Lambdas and braced lists stay out of the
    // coroutines' own bodies: g++ 12 destroys captures of a lambda made in a co_await's
    // operand twice.
    auto server_available(Context const& context)
    {
        return answer_of<bool>(
            context.sequence, [notifier = context.notifier](auto reply) { notifier->available_async(reply); });
    }

    auto shown(Context const& context, shell::NotificationRequest request)
    {
        return answer_of<ErrorOr<uint32_t>>(
            context.sequence, [notifier = context.notifier, request = std::move(request)](auto reply) {
                notifier->show_async(request, nullptr, reply);
            });
    }

    // Done once the server has answered every close; a close that fails leaves nothing to do.
    auto all_closed(Context const& context, std::vector<uint32_t> ids)
    {
        return answer_of<bool>(context.sequence, [notifier = context.notifier, ids = std::move(ids)](auto reply) {
            auto left = std::make_shared<std::atomic<size_t>>(ids.size());
            for (uint32_t id : ids) {
                notifier->close_async(id, [left, reply](ErrorOr<void>) {
                    if (left->fetch_sub(1) == 1)
                        reply(true);
                });
            }
        });
    }

    shell::NotificationRequest request_of(NotificationOptions const& options)
    {
        return { options.title.value_or(""), options.body.value_or(""), options.icon.value_or("") };
    }

    // Keeps what was shown for get_active, under the page's id or a new one.
    void remember(NotificationRecords& records, NotificationOptions const& options, uint32_t shown)
    {
        int64_t id = options.id && !options.id->is_null() ? options.id->get<int64_t>() : records.next_id++;
        Json record = { { "id", id }, { "title", options.title.value_or("") }, { "body", options.body.value_or("") } };
        records.active.insert_or_assign(id, std::pair { shown, std::move(record) });
    }

    // Takes the notifications out of the records; gives the notifier's ids of those found.
    std::vector<uint32_t> forget(NotificationRecords& records, std::vector<int64_t> const& ids)
    {
        std::vector<uint32_t> shown;
        for (int64_t id : ids) {
            if (auto found = records.active.find(id); found != records.active.end()) {
                shown.push_back(found->second.first);
                records.active.erase(found);
            }
        }
        return shown;
    }

    Task<CommandResult> is_permission_granted(Context context)
    {
        bool available = co_await server_available(context);
        co_return OrderedJson(available);
    }

    Task<CommandResult> permission_state(Context context)
    {
        bool available = co_await server_available(context);
        co_return OrderedJson(available ? "granted" : "denied");
    }

    // Shows the notifications one after another; the first the server refuses ends the
    // command with its error and shows none after it.
    Task<CommandResult> show_each(Context context, std::vector<NotificationOptions> all)
    {
        for (auto const& options : all) {
            auto result = co_await shown(context, request_of(options));
            if (!result)
                co_return std::unexpected(std::move(result.error()));
            ASSERT_ON_SEQUENCE(context.sequence);
            remember(*context.records, options, *result);
        }
        co_return OrderedJson();
    }

    // Forgets the notifications at once and asks the server to close them all together;
    // answers once it has answered every close.
    Task<CommandResult> close_each(Context context, std::vector<int64_t> ids)
    {
        auto shown = forget(*context.records, ids);
        if (!shown.empty())
            co_await all_closed(context, std::move(shown));
        co_return OrderedJson();
    }

    // The commands that ask the notification server: their arguments are read first,
    // then the returned step awaits the server. Nothing for any other command.
    ErrorOr<std::optional<Task<CommandResult>>> waiting_command(
        std::string_view command, shell::InvokeCall const& call, Context const& context)
    {
        ArgumentReader arguments(call);
        if (command == "is_permission_granted")
            return is_permission_granted(context);
        if (command == "request_permission" || command == "permission_state" || command == "check_permissions")
            return permission_state(context);
        if (command == "notify" || command == "show") {
            // The desktop form wraps the options in "options"; the mobile form sends them bare.
            static Json const no_arguments = Json::object();
            Json const* wrapped = arguments.find("options");
            Json const* bare = std::get_if<Json>(&call.payload);
            auto options = TRY(options_of(arguments, "options", wrapped ? *wrapped : bare ? *bare : no_arguments));
            std::vector<NotificationOptions> all;
            all.push_back(std::move(options));
            return show_each(context, std::move(all));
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
            return show_each(context, std::move(all));
        }
        if (command == "cancel" || command == "remove_active")
            return close_each(context, TRY(ids_of(arguments)));
        return std::optional<Task<CommandResult>>();
    }

    // The commands answered from the records alone. Nothing for any other command.
    std::optional<CommandResult> record_command(
        std::string_view command, shell::InvokeCall const& call, NotificationRecords& records)
    {
        ArgumentReader arguments(call);
        if (command == "get_pending")
            return Json::array();
        if (command == "get_active") {
            Json listed = Json::array();
            for (auto const& [id, entry] : records.active)
                listed.push_back(entry.second);
            return listed;
        }
        if (command == "register_action_types") {
            auto types = TRY(arguments.json("types"));
            if (!types.is_array())
                return std::unexpected(
                    arguments.invalid("types", json::invalid_type_text(json::describe_value(types), "a sequence")));
            records.action_types = std::move(types);
            return Json();
        }
        if (command == "register_listener")
            return Json(records.next_listener++);
        if (command == "remove_listener")
            return Json();
        if (command == "create_channel") {
            auto id = TRY(arguments.text("id"));
            if (id.empty())
                return std::unexpected(arguments.invalid("id", "a channel id is not empty"));
            records.channels.insert_or_assign(std::move(id), std::get<Json>(call.payload));
            return Json();
        }
        if (command == "delete_channel") {
            auto id = TRY(arguments.text("id"));
            records.channels.erase(id);
            return Json();
        }
        if (command == "list_channels") {
            Json listed = Json::array();
            for (auto const& [id, channel] : records.channels)
                listed.push_back(channel);
            return listed;
        }
        return std::nullopt;
    }

    constexpr std::string_view COMMANDS[]
        = { "is_permission_granted", "request_permission", "permission_state", "check_permissions", "notify", "show",
              "batch", "cancel", "remove_active", "get_pending", "get_active", "register_action_types",
              "register_listener", "remove_listener", "create_channel", "delete_channel", "list_channels" };

    // Runs one command on the plug-in's sequence and settles its call, now or once the
    // server has answered.
    void run(std::string const& command, std::shared_ptr<shell::InvokeCall> call, Context const& context)
    {
        ASSERT_ON_SEQUENCE(context.sequence);
        std::optional<Task<CommandResult>> waiting;
        try {
            if (auto answered = record_command(command, *call, *context.records))
                return shell::settle(*call, std::move(*answered));
            auto started = waiting_command(command, *call, context);
            if (!started)
                return shell::settle(*call, std::unexpected(std::move(started.error())));
            VERIFY(started->has_value());
            waiting.emplace(std::move(**started));
        } catch (...) {
            return shell::settle_thrown(*call, std::current_exception());
        }
        std::move(*waiting).start([call](CommandResult result) { shell::settle(*call, std::move(result)); },
            [call](std::exception_ptr failure) { shell::settle_thrown(*call, failure); });
    }

} // namespace

NotificationPlugin::NotificationPlugin(shell::Notifier* notifier)
    : m_notifier(notifier)
    , m_records(std::make_shared<NotificationRecords>())
{
}

NotificationPlugin::~NotificationPlugin() = default;

void NotificationPlugin::setup(shell::App& app) { m_sequence = app.runtime().make_sequence(); }

bool NotificationPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (std::find(std::begin(COMMANDS), std::end(COMMANDS), command) == std::end(COMMANDS))
        return false;
    VERIFY(m_sequence.has_value());
    // Looked up on the calling thread at each call rather than at setup: the harness
    // makes its services on first use.
    Context context { m_notifier ? m_notifier : &shell::notifier(*call.app), *m_sequence, m_records };
    auto owned = std::make_shared<shell::InvokeCall>(std::move(call));
    m_sequence->post([command = std::string(command), owned, context] { run(command, owned, context); });
    return true;
}

} // namespace zephrin::notification
