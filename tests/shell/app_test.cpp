#include "shell/access.h"
#include "shell/app.h"
#include "shell/messages.h"

#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// A backend whose loop runs on the test's thread and which records what pages receive.
class RecordingBackend final : public Backend,
                               public ResponseSink,
                               public ChannelSink,
                               public std::enable_shared_from_this<RecordingBackend> {
public:
    struct Answer {
        uint64_t id;
        bool ok;
        Json value;
    };

    std::string_view name() const override { return "recording"; }
    void post(std::function<void()> task) override
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        m_wake.notify_one();
    }
    bool on_ui_thread() const override { return std::this_thread::get_id() == m_ui; }
    void run(App&) override
    {
        m_ui = std::this_thread::get_id();
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_quit || !m_queue.empty(); });
                if (m_quit)
                    return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }
    void quit() override
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
        m_wake.notify_one();
    }
    ErrorOr<void> create_window(WindowState const&) override { return {}; }
    ErrorOr<void> apply(WindowOp, WindowState const&) override { return {}; }
    void deliver_event(std::string_view label, std::string_view event, OrderedJson const&) override
    {
        events.push_back(std::string(label) + ":" + std::string(event));
    }
    std::shared_ptr<ResponseSink> response_sink() override { return self(); }
    std::shared_ptr<ChannelSink> channel_sink() override { return self(); }
    bool tray_available() const override { return false; }

    void settle(uint64_t id, bool ok, OrderedJson value) override
    {
        std::lock_guard lock(m_mutex);
        answers.push_back({ id, ok, std::move(value) });
    }
    bool send(uint32_t, std::string const&, OrderedJson) override { return true; }

    std::shared_ptr<RecordingBackend> self() { return m_self.lock(); }
    std::weak_ptr<RecordingBackend> m_self;

    std::vector<Answer> answers;
    std::vector<std::string> events;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_quit = false;
    std::thread::id m_ui = std::this_thread::get_id();
};

// Owns the recording backend through the App while the test keeps a view of it.
struct Fixture {
    RecordingBackend* backend = nullptr;
    std::unique_ptr<App> app;

    explicit Fixture(Builder builder = {}, std::shared_ptr<AccessControl const> access = nullptr)
    {
        auto owned = std::make_shared<RecordingBackend>();
        owned->m_self = owned;
        backend = owned.get();
        // The App owns backends through unique_ptr; keep the shared owner alive beside it.
        s_keep.push_back(owned);
        Context context;
        context.access = std::move(access);
        app = MUST(builder.build(std::move(context), std::unique_ptr<Backend>(new Forwarding(owned))));
    }

    // Hands every call to the shared recording backend.
    struct Forwarding final : Backend {
        explicit Forwarding(std::shared_ptr<RecordingBackend> target)
            : m_target(std::move(target))
        {
        }
        std::string_view name() const override { return m_target->name(); }
        void post(std::function<void()> task) override { m_target->post(std::move(task)); }
        bool on_ui_thread() const override { return m_target->on_ui_thread(); }
        void run(App& app) override { m_target->run(app); }
        void quit() override { m_target->quit(); }
        ErrorOr<void> create_window(WindowState const& state) override { return m_target->create_window(state); }
        ErrorOr<void> apply(WindowOp op, WindowState const& state) override { return m_target->apply(op, state); }
        void deliver_event(std::string_view l, std::string_view e, OrderedJson const& p) override
        {
            m_target->deliver_event(l, e, p);
        }
        std::shared_ptr<ResponseSink> response_sink() override { return m_target; }
        std::shared_ptr<ChannelSink> channel_sink() override { return m_target; }
        bool tray_available() const override { return false; }
        std::shared_ptr<RecordingBackend> m_target;
    };

    InvokeCall call(
        std::string command, uint64_t id, Caller caller = { "main", "zephrin://localhost/index.html", true })
    {
        InvokeCall call;
        call.command = std::move(command);
        call.caller = std::move(caller);
        call.responder = Responder(backend->self(), id);
        return call;
    }

    static inline std::vector<std::shared_ptr<RecordingBackend>> s_keep;
};

WindowDefinition window(std::string label)
{
    WindowDefinition definition;
    definition.label = std::move(label);
    return definition;
}

} // namespace

TEST(App, the_first_managed_value_of_a_type_stays)
{
    Fixture fixture;
    EXPECT_TRUE(fixture.app->manage(std::make_shared<int>(1)));
    EXPECT_FALSE(fixture.app->manage(std::make_shared<int>(2)));
    EXPECT_EQ(*fixture.app->state<int>(), 1);
    EXPECT_EQ(fixture.app->state<double>(), nullptr);
}

TEST(App, a_held_back_exit_request_keeps_the_loop_running)
{
    std::vector<std::optional<int>> requests;
    Fixture fixture;
    auto& app = *fixture.app;
    app.post_to_ui([&] {
        app.request_exit(3);
        app.post_to_ui([&] { app.request_exit(4); });
    });
    int code = app.run([&](App&, RunEvent& event) {
        if (event.kind != RunEvent::Kind::ExitRequested)
            return;
        requests.push_back(event.code);
        if (requests.size() == 1)
            event.prevent_exit();
    });
    EXPECT_EQ(code, 4);
    EXPECT_EQ(requests, (std::vector<std::optional<int>> { 3, 4 }));
}

TEST(App, a_failing_setup_hook_ends_the_run_with_the_fatal_status)
{
    Builder builder;
    builder.setup([](App&) -> ErrorOr<void> { return make_error("Main window not found"); });
    Fixture fixture(std::move(builder));
    EXPECT_EQ(fixture.app->run({}), SETUP_FAILURE_EXIT_CODE);
}

TEST(App, close_requests_pass_through_the_window_event_handler)
{
    Builder builder;
    builder.on_window_event([](App&, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested && event.label == "main")
            event.prevent_close();
    });
    Fixture fixture(std::move(builder));
    auto& app = *fixture.app;
    std::optional<int> exit_code;
    app.post_to_ui([&] {
        MUST(app.create_window(window("main")));
        MUST(app.create_window(window("tab-1")));
        app.handle_close_request("main");
        app.handle_close_request("tab-1");
        EXPECT_TRUE(app.window("main").has_value());
        EXPECT_FALSE(app.window("tab-1").has_value());
        // Destroying the last window ends the application.
        MUST(app.window("main")->destroy());
    });
    int code = app.run([&](App&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested)
            exit_code = event.code;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(exit_code, std::nullopt);
}

TEST(App, events_reach_native_listeners_and_pages)
{
    Fixture fixture;
    auto& app = *fixture.app;
    std::vector<std::string> heard;
    app.post_to_ui([&] {
        auto main = MUST(app.create_window(window("main")));
        MUST(app.create_window(window("widget")));
        main.listen("frontend-ready", [&](Json const&) { heard.push_back("main"); });
        app.listen("", "frontend-ready", [&](Json const&) { heard.push_back("any"); });
        app.emit("frontend-ready", nullptr);
        app.emit_to("widget", "frontend-ready", nullptr);
        app.post_to_ui([&] { app.request_exit(); });
    });
    app.run({});
    EXPECT_EQ(heard, (std::vector<std::string> { "main", "any", "any" }));
    EXPECT_EQ(fixture.backend->events,
        (std::vector<std::string> { "main:frontend-ready", "widget:frontend-ready", "widget:frontend-ready" }));
}

TEST(App, own_commands_are_refused_to_remote_pages_and_unknown_ones_named)
{
    Builder builder;
    builder.invoke_handler([](InvokeCall& call) {
        if (call.command != "greet")
            return false;
        std::move(call.responder).resolve("hello");
        return true;
    });
    Fixture fixture(std::move(builder));
    auto& app = *fixture.app;
    app.handle_invoke(fixture.call("greet", 1));
    app.handle_invoke(fixture.call("greet", 2, { "main", "https://example.com/", false }));
    app.handle_invoke(fixture.call("Greet", 3));
    app.handle_invoke(fixture.call("plugin:app|version", 4));
    auto const& answers = fixture.backend->answers;
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[1].value, messages::not_allowed("greet"));
    EXPECT_EQ(answers[2].value, messages::unknown_command("Greet"));
    EXPECT_EQ(answers[3].value, messages::not_allowed("plugin:app|version"));
}

TEST(App, a_throwing_command_is_answered_and_a_dropped_responder_rejects)
{
    Builder builder;
    builder.invoke_handler([](InvokeCall& call) -> bool {
        if (call.command == "boom")
            throw std::runtime_error("exploded");
        Responder dropped = std::move(call.responder);
        return true;
    });
    Fixture fixture(std::move(builder));
    fixture.app->handle_invoke(fixture.call("boom", 1));
    fixture.app->handle_invoke(fixture.call("forget", 2));
    auto const& answers = fixture.backend->answers;
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value, "exploded");
    EXPECT_FALSE(answers[1].ok);
}

TEST(Responder, settles_once)
{
    Fixture fixture;
    Responder responder(fixture.backend->self(), 7);
    std::move(responder).resolve(1);
    EXPECT_FALSE(responder.pending());
    std::move(responder).reject("again");
    ASSERT_EQ(fixture.backend->answers.size(), 1u);
    EXPECT_TRUE(fixture.backend->answers[0].ok);
}
