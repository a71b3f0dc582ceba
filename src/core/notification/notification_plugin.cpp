#include "core/notification/notification_plugin.h"

#include "base/async/task.h"
#include "base/async/thread_checker.h"
#include "base/json/json_record.h"
#include "base/json/strict_json.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/notifications.h"
#include "shell/serve.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <variant>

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

    using shell::Arguments;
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
    ErrorOr<NotificationOptions> options_of(Arguments const& arguments, std::string_view key, Json const& value)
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
    ErrorOr<std::vector<int64_t>> ids_of(Arguments const& arguments)
    {
        Json const& listed = arguments.json("notifications");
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

    // The notifier's calls as steps to await.
    auto server_available(Context const& context)
    {
        return answer_of<bool>(
            context.sequence, [notifier = context.notifier](auto reply) { notifier->available(reply); });
    }

    auto shown(Context const& context, shell::NotificationRequest request)
    {
        return answer_of<ErrorOr<uint32_t>>(
            context.sequence, [notifier = context.notifier, request = std::move(request)](auto reply) {
                notifier->show(request, nullptr, reply);
            });
    }

    // Done once the server has answered every close; a close that fails leaves nothing to do.
    auto all_closed(Context const& context, std::vector<uint32_t> ids)
    {
        return answer_of<bool>(context.sequence, [notifier = context.notifier, ids = std::move(ids)](auto reply) {
            auto left = std::make_shared<std::atomic<size_t>>(ids.size());
            for (uint32_t id : ids) {
                notifier->close(id, [left, reply](ErrorOr<void>) {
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

    // A command's work, on the plug-in's sequence: an answer from the records alone, or
    // a step that awaits the server.
    using Work = std::function<std::variant<CommandResult, Task<CommandResult>>(Context const&)>;

    // What the work threw, as its answer.
    CommandResult thrown_answer(std::exception_ptr failure)
    {
        try {
            std::rethrow_exception(failure);
        } catch (std::exception const& exception) {
            return make_error(exception.what());
        } catch (...) {
            return make_error("the notification command failed");
        }
    }

    // Runs the work on the plug-in's sequence and answers from its end, now or once the
    // server has answered.
    Task<CommandResult> run_on_sequence(Context context, ErrorOr<Work> prepared)
    {
        auto work = CO_TRY(std::move(prepared));
        co_return co_await completion_of<CommandResult>([&](std::function<void(CommandResult)> done) {
            context.sequence.post([context, work = std::move(work), done] {
                ASSERT_ON_SEQUENCE(context.sequence);
                auto failed = [done](std::exception_ptr failure) { done(thrown_answer(failure)); };
                std::optional<Task<CommandResult>> waiting;
                try {
                    auto answered = work(context);
                    if (auto* now = std::get_if<CommandResult>(&answered))
                        return done(std::move(*now));
                    waiting.emplace(std::move(std::get<Task<CommandResult>>(answered)));
                } catch (...) {
                    return failed(std::current_exception());
                }
                std::move(*waiting).start(done, failed);
            });
        });
    }

    // The using-directive stays in here: the module's files share unity batches.
    namespace notification_table {
        using namespace shell::params;

        // Options may come wrapped in "options" (the desktop form) or bare (the mobile form).
        constexpr shell::Param SHOW[] = { optional_any_json("options"), optional_any_json("id"),
            optional_any_json("title"), optional_any_json("body"), optional_any_json("icon") };
        constexpr shell::Param BATCH[] = { any_json("notifications") };
        constexpr shell::Param CLOSE[] = { any_json("notifications") };
        constexpr shell::Param ACTION_TYPES[] = { any_json("types") };
        // A channel is kept as the page described it.
        constexpr shell::Param CREATE_CHANNEL[]
            = { text("id"), optional_any_json("name"), optional_any_json("description"), optional_any_json("sound"),
                  optional_any_json("lights"), optional_any_json("lightColor"), optional_any_json("vibration"),
                  optional_any_json("importance"), optional_any_json("visibility") };
        constexpr shell::Param DELETE_CHANNEL[] = { text("id") };

        // Read on the calling thread; the work runs on the plug-in's sequence.
        constexpr shell::CommandSpec NOTIFICATION_COMMANDS[] = {
            { "batch", BATCH, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "cancel", CLOSE, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "check_permissions", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "create_channel", CREATE_CHANNEL, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "delete_channel", DELETE_CHANNEL, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "get_active", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "get_pending", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "is_permission_granted", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "list_channels", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "notify", SHOW, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "permission_state", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "register_action_types", ACTION_TYPES, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "register_listener", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "remove_active", CLOSE, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "remove_listener", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "request_permission", {}, shell::Mode::Sync, shell::Owner::DesktopWidgets },
            { "show", SHOW, shell::Mode::Sync, shell::Owner::DesktopWidgets },
        };
    } // namespace notification_table

    ErrorOr<NotificationOptions> shown_options(Arguments const& arguments)
    {
        if (arguments.present("options"))
            return options_of(arguments, "options", arguments.json("options"));
        Json bare = Json::object();
        for (char const* key : { "id", "title", "body", "icon" }) {
            if (arguments.present(key))
                bare[key] = arguments.json(key);
        }
        return options_of(arguments, "options", bare);
    }

} // namespace

NotificationPlugin::NotificationPlugin(shell::Notifier* notifier)
    : m_commands(notification_table::NOTIFICATION_COMMANDS)
    , m_notifier(notifier)
    , m_records(std::make_shared<NotificationRecords>())
{
    // A body over arguments already read: `prepare` reads them and gives the work.
    auto on_sequence = [this](auto prepare) {
        return [this, prepare](Arguments& arguments) -> Task<CommandResult> {
            ErrorOr<Work> work = prepare(arguments);
            VERIFY(m_sequence.has_value());
            // Looked up on the calling thread at each call rather than at setup: the
            // harness makes its services on first use.
            Context context { m_notifier ? m_notifier : &shell::notifier(arguments.app()), *m_sequence, m_records };
            return run_on_sequence(std::move(context), std::move(work));
        };
    };
    auto reading_nothing = [](auto work) { return [work](Arguments&) -> ErrorOr<Work> { return Work(work); }; };
    using Done = std::variant<CommandResult, Task<CommandResult>>;

    MUST(m_commands.bind("is_permission_granted",
        on_sequence(reading_nothing([](Context const& context) -> Done { return is_permission_granted(context); }))));
    auto state = on_sequence(reading_nothing([](Context const& context) -> Done { return permission_state(context); }));
    MUST(m_commands.bind("request_permission", state));
    MUST(m_commands.bind("permission_state", state));
    MUST(m_commands.bind("check_permissions", state));
    auto show = on_sequence([](Arguments& arguments) -> ErrorOr<Work> {
        std::vector<NotificationOptions> all;
        all.push_back(TRY(shown_options(arguments)));
        return Work([all](Context const& context) -> Done { return show_each(context, all); });
    });
    MUST(m_commands.bind("notify", show));
    MUST(m_commands.bind("show", show));
    MUST(m_commands.bind("batch", on_sequence([](Arguments& arguments) -> ErrorOr<Work> {
        Json const& batch = arguments.json("notifications");
        if (!batch.is_array())
            return std::unexpected(
                arguments.invalid("notifications", json::invalid_type_text(json::describe_value(batch), "a sequence")));
        // Every entry is read before any is shown, so a wrong one shows none.
        std::vector<NotificationOptions> all;
        for (auto const& entry : batch)
            all.push_back(TRY(options_of(arguments, "notifications", entry)));
        return Work([all](Context const& context) -> Done { return show_each(context, all); });
    })));
    auto close = on_sequence([](Arguments& arguments) -> ErrorOr<Work> {
        auto ids = TRY(ids_of(arguments));
        return Work([ids](Context const& context) -> Done { return close_each(context, ids); });
    });
    MUST(m_commands.bind("cancel", close));
    MUST(m_commands.bind("remove_active", close));
    MUST(m_commands.bind("get_pending",
        on_sequence(reading_nothing([](Context const&) -> Done { return CommandResult(OrderedJson::array()); }))));
    MUST(m_commands.bind("get_active", on_sequence(reading_nothing([](Context const& context) -> Done {
        OrderedJson listed = OrderedJson::array();
        for (auto const& [id, entry] : context.records->active)
            listed.push_back(OrderedJson(entry.second));
        return CommandResult(std::move(listed));
    }))));
    MUST(m_commands.bind("register_action_types", on_sequence([](Arguments& arguments) -> ErrorOr<Work> {
        Json const& types = arguments.json("types");
        if (!types.is_array())
            return std::unexpected(
                arguments.invalid("types", json::invalid_type_text(json::describe_value(types), "a sequence")));
        return Work([types](Context const& context) -> Done {
            context.records->action_types = types;
            return CommandResult(OrderedJson());
        });
    })));
    MUST(m_commands.bind("register_listener", on_sequence(reading_nothing([](Context const& context) -> Done {
        return CommandResult(OrderedJson(context.records->next_listener++));
    }))));
    MUST(m_commands.bind("remove_listener",
        on_sequence(reading_nothing([](Context const&) -> Done { return CommandResult(OrderedJson()); }))));
    MUST(m_commands.bind("create_channel", on_sequence([](Arguments& arguments) -> ErrorOr<Work> {
        std::string const& id = arguments.text("id");
        if (id.empty())
            return std::unexpected(arguments.invalid("id", "a channel id is not empty"));
        Json channel = Json::object();
        for (auto const& param : notification_table::CREATE_CHANNEL) {
            if (arguments.present(param.key))
                channel[std::string(param.key)] = param.key == "id" ? Json(id) : arguments.json(param.key);
        }
        return Work([id, channel](Context const& context) -> Done {
            context.records->channels.insert_or_assign(id, channel);
            return CommandResult(OrderedJson());
        });
    })));
    MUST(m_commands.bind("delete_channel", on_sequence([](Arguments& arguments) -> ErrorOr<Work> {
        return Work([id = arguments.text("id")](Context const& context) -> Done {
            context.records->channels.erase(id);
            return CommandResult(OrderedJson());
        });
    })));
    MUST(m_commands.bind("list_channels", on_sequence(reading_nothing([](Context const& context) -> Done {
        OrderedJson listed = OrderedJson::array();
        for (auto const& [id, channel] : context.records->channels)
            listed.push_back(OrderedJson(channel));
        return CommandResult(std::move(listed));
    }))));
}

NotificationPlugin::~NotificationPlugin() = default;

void NotificationPlugin::setup(shell::App& app) { m_sequence = app.runtime().make_sequence(); }

} // namespace zephrin::notification
