/*
 * Drives an App over a test backend that records the events and answers sent to pages. The loop is
 * queued: work given to post_to_ui waits until run turns the loop on the test's own thread, so
 * tests post their steps first and then call run. run passes each RunEvent to its callback, which
 * may hold an exit back, and returns the exit code. The command tests call handle_invoke directly
 * and read the recorded answers without running the loop.
 */
#include "shell/access.h"
#include "shell/app.h"
#include "shell/messages.h"
#include "shell/serve.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

using test_support::TestApp;
using test_support::UiLoop;

// Tests here turn the App's own loop on the test's thread.
TestApp queued_app(Builder builder = {}) { return TestApp(std::move(builder), { .loop = UiLoop::Queued }); }

WindowDefinition window(std::string label)
{
    WindowDefinition definition;
    definition.label = std::move(label);
    return definition;
}

} // namespace

TEST(App, the_first_managed_value_of_a_type_stays)
{
    TestApp fixture = queued_app();
    // manage keeps one value for each type and returns false when the type is taken. The second
    // pointer is not stored, and asking for a type nobody managed gives null.
    EXPECT_TRUE(fixture.app().manage(std::make_shared<int>(1)));
    EXPECT_FALSE(fixture.app().manage(std::make_shared<int>(2)));
    EXPECT_EQ(*fixture.app().state<int>(), 1);
    EXPECT_EQ(fixture.app().state<double>(), nullptr);
}

TEST(App, a_held_back_exit_request_keeps_the_loop_running)
{
    std::vector<std::optional<int>> requests;
    TestApp fixture = queued_app();
    auto& app = fixture.app();
    // The second request is posted from inside the first task, so it comes up only after the loop
    // has gone on. Request 3 is held back by the callback, then request 4 passes and becomes the
    // result of run.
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

TEST(App, a_restart_gives_way_to_an_exit_requested_before_it_is_handled)
{
    // The exit's answer has gone out by then; the restart would replace the process
    // and lose it.
    TestApp fixture = queued_app();
    auto& app = fixture.app();
    // Both requests are made in one task, so the loop cannot handle the restart before the exit is
    // known. The callback then hears of the exit alone.
    app.post_to_ui([&] {
        app.request_restart();
        app.request_exit(4);
    });
    std::vector<std::optional<int>> requests;
    int code = app.run([&](App&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested)
            requests.push_back(event.code);
    });
    EXPECT_EQ(code, 4);
    EXPECT_EQ(requests, (std::vector<std::optional<int>> { 4 }));
}

TEST(App, a_failing_setup_hook_ends_the_run_with_the_fatal_status)
{
    Builder builder;
    builder.setup([](App&) -> ErrorOr<void> { return make_error("Main window not found"); });
    TestApp fixture = queued_app(std::move(builder));
    // The setup error makes run return its status instead of going on with the loop. An empty
    // callback is accepted.
    EXPECT_EQ(fixture.app().run({}), SETUP_FAILURE_EXIT_CODE);
}

TEST(App, close_requests_pass_through_the_window_event_handler)
{
    Builder builder;
    // Only `main` has its close held back. Other windows close because the handler leaves the
    // event as it is.
    builder.on_window_event([](App&, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested && event.label == "main")
            event.prevent_close();
    });
    TestApp fixture = queued_app(std::move(builder));
    auto& app = fixture.app();
    std::optional<int> exit_code;
    app.post_to_ui([&] {
        MUST(app.create_window(window("main")));
        MUST(app.create_window(window("tab-1")));
        // A close request goes to the handler first, so `main` stays and `tab-1` goes. destroy
        // does not ask, which is why it can remove `main` afterwards.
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
    // An exit caused by the last window going away carries no code, unlike one made through
    // request_exit, and run then returns 0.
    EXPECT_EQ(exit_code, std::nullopt);
}

TEST(App, events_reach_native_listeners_and_pages)
{
    TestApp fixture = queued_app();
    auto& app = fixture.app();
    std::vector<std::string> heard;
    app.post_to_ui([&] {
        auto main = MUST(app.create_window(window("main")));
        MUST(app.create_window(window("widget")));
        main.listen("frontend-ready", [&](Json const&) { heard.push_back("main"); });
        // An empty target hears an event whichever window it is meant for, while the listener on
        // `main` hears broadcasts and events sent to `main`.
        app.listen("", "frontend-ready", [&](Json const&) { heard.push_back("any"); });
        app.emit("frontend-ready", nullptr);
        app.emit_to("widget", "frontend-ready", nullptr);
        // The exit is posted, not requested at once, so that anything the emits have queued comes
        // first.
        app.post_to_ui([&] { app.request_exit(); });
    });
    app.run({});
    // The broadcast reaches both listeners, and the event for `widget` reaches just the one
    // without a target. On the page side the broadcast gives one delivery for each window and the
    // targeted event gives a third.
    EXPECT_EQ(heard, (std::vector<std::string> { "main", "any", "any" }));
    EXPECT_EQ(fixture.backend().events(),
        (std::vector<std::string> { "main:frontend-ready", "widget:frontend-ready", "widget:frontend-ready" }));
}

TEST(App, own_commands_are_refused_to_remote_pages_and_unknown_ones_named)
{
    Builder builder;
    // Returning false says that the command is not known here, and the App then answers with the
    // unknown-command text. Returning true means the handler has taken over the responder.
    builder.invoke_handler([](InvokeCall& call) {
        if (call.command != "greet")
            return false;
        settle(call, OrderedJson("hello"));
        return true;
    });
    TestApp fixture = queued_app(std::move(builder));
    auto& app = fixture.app();
    app.handle_invoke(fixture.call("greet"));
    // A remote page is refused before the question of whether the command exists, although `greet`
    // does.
    app.handle_invoke(fixture.call("greet", Json::object(), { "main", "https://example.com/", false }));
    app.handle_invoke(fixture.call("Greet"));
    // A `plugin:` command gets the refusal text and not the unknown-command one.
    app.handle_invoke(fixture.call("plugin:app|version"));
    auto answers = fixture.backend().answers();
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
        // The exception is caught around the handler, and its text becomes the answer to the page.
        if (call.command == "boom")
            throw std::runtime_error("exploded");
        // The responder moves into a local that dies at the end of the block. Its destruction
        // rejects the call, so the page gets an answer although the handler returned true without
        // settling.
        Responder dropped = std::move(call.responder);
        return true;
    });
    TestApp fixture = queued_app(std::move(builder));
    fixture.app().handle_invoke(fixture.call("boom"));
    fixture.app().handle_invoke(fixture.call("forget"));
    auto answers = fixture.backend().answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value, "exploded");
    EXPECT_FALSE(answers[1].ok);
}

TEST(Responder, settles_once)
{
    TestApp fixture = queued_app();
    auto call = fixture.call("probe");
    settle(call, OrderedJson(1));
    EXPECT_FALSE(call.responder.pending());
    // The responder is already spent, so this does nothing: one answer stays recorded, and it is
    // the successful one.
    std::move(call.responder).reject("again");
    ASSERT_EQ(fixture.backend().answers().size(), 1u);
    EXPECT_TRUE(fixture.backend().answers()[0].ok);
}
