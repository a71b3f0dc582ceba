#include "core/notification/notification_plugin.h"
#include "shell/notifications.h"
#include "support/test_app.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <set>

using namespace zephrin;
using namespace zephrin::notification;
using test_support::TestApp;

namespace {

class GrantEverything final : public shell::AccessControl {
public:
    CheckResult check_plugin_call(std::string_view, shell::Caller const&) const override { return nullptr; }
};

// A notification server that takes every call and answers only when the test says so,
// from the test's thread as the desktop's UI loop would. Titles in `refused` are refused
// with "could not show the notification: <title> refused".
class LateNotifier final : public shell::Notifier {
public:
    bool answers_available = true;
    std::set<std::string> refused;

    void available(std::function<void(bool)> done) override
    {
        hold("available", [this, done] { done(answers_available); });
    }
    void show(shell::NotificationRequest const& request, std::function<void()>,
        std::function<void(ErrorOr<uint32_t>)> done) override
    {
        hold("show " + request.title, [this, title = request.title, done] {
            if (refused.contains(title))
                return done(make_error("could not show the notification: " + title + " refused"));
            done(m_next_id++);
        });
    }
    void close(uint32_t id, std::function<void(ErrorOr<void>)> done) override
    {
        hold("close " + std::to_string(id), [done] { done(make_error("could not close the notification: gone")); });
    }

    // Waits up to 10 s until `count` calls wait for their answer.
    bool wait_for_waiting(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_waiting.size() >= count; });
    }
    // Answers the calls that wait now, oldest first.
    void answer_waiting()
    {
        std::deque<std::function<void()>> answers;
        {
            std::lock_guard lock(m_mutex);
            answers.swap(m_waiting);
        }
        for (auto& answer : answers)
            answer();
    }
    // Answers every call, also those the answers lead to, until `done` holds (at most 10 s).
    void answer_until(std::function<bool()> const& done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            wait_for_more(std::chrono::milliseconds(50));
            answer_waiting();
        }
    }
    std::vector<std::string> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void hold(std::string call, std::function<void()> answer)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        m_waiting.push_back(std::move(answer));
        m_changed.notify_all();
    }
    bool wait_for_more(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return !m_waiting.empty(); });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_waiting;
    std::vector<std::string> m_calls;
    uint32_t m_next_id = 100;
};

struct NotificationPluginFixture : testing::Test {
    LateNotifier notifier;
    TestApp app = make();

    TestApp make()
    {
        shell::Builder builder;
        builder.plugin(std::make_unique<NotificationPlugin>(&notifier));
        // One blocking thread: a command that held it while the server thinks would
        // leave file work nowhere to run.
        builder.runtime_options({ .workers = 2, .blocking_threads = 1, .network_threads = 1 });
        return TestApp(std::move(builder), { .access = std::make_shared<GrantEverything>() });
    }

    // Hands the call over as a page would; returns its id without waiting.
    uint64_t send(std::string_view command, Json arguments = Json::object())
    {
        auto call = app.call("plugin:notification|" + std::string(command), std::move(arguments));
        uint64_t id = call.responder.call_id();
        app.app().handle_invoke(std::move(call));
        return id;
    }

    bool answered(uint64_t id)
    {
        for (auto const& answer : app.backend().answers()) {
            if (answer.id == id)
                return true;
        }
        return false;
    }

    // Whether a job of the blocking pool runs to its end within 5 s.
    bool blocking_pool_is_free()
    {
        std::mutex mutex;
        std::condition_variable ran;
        bool done = false;
        app.app().runtime().run_blocking([] { return 1; }, app.app().runtime().make_sequence(),
            [&](int) {
                std::lock_guard lock(mutex);
                done = true;
                ran.notify_all();
            });
        std::unique_lock lock(mutex);
        return ran.wait_for(lock, std::chrono::seconds(5), [&] { return done; });
    }

    Json active() { return app.invoke("plugin:notification|get_active").value; }
};

} // namespace

TEST_F(NotificationPluginFixture, commands_that_ask_the_server_hold_no_thread_and_answer_once_it_has_answered)
{
    struct Case {
        std::string command;
        Json arguments;
        Json answer;
    };
    std::vector<Case> const cases = {
        { "is_permission_granted", Json::object(), true },
        { "request_permission", Json::object(), "granted" },
        { "permission_state", Json::object(), "granted" },
        { "check_permissions", Json::object(), "granted" },
        { "notify", { { "options", { { "id", 7 }, { "title", "Riunione" }, { "body", "tra 5 minuti" } } } }, nullptr },
        // The mobile form sends the options bare.
        { "show", { { "title", "Bare" } }, nullptr },
        { "batch", { { "notifications", Json::array({ { { "title", "A" } }, { { "title", "B" } } }) } }, nullptr },
    };
    std::vector<uint64_t> ids;
    for (auto const& each : cases)
        ids.push_back(send(each.command, each.arguments));

    // Each command has asked the server once (a batch one entry at a time) and waits.
    ASSERT_TRUE(notifier.wait_for_waiting(cases.size()));
    EXPECT_TRUE(blocking_pool_is_free());
    EXPECT_EQ(active(), Json::array());
    for (size_t index = 0; index < cases.size(); ++index)
        EXPECT_FALSE(answered(ids[index])) << cases[index].command;

    notifier.answer_until(
        [&] { return std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return answered(id); }); });
    for (size_t index = 0; index < cases.size(); ++index) {
        auto answer = app.answer_of(ids[index]);
        EXPECT_TRUE(answer.ok) << cases[index].command << ": " << answer.value;
        EXPECT_EQ(answer.value, cases[index].answer) << cases[index].command;
    }
    EXPECT_EQ(notifier.calls(),
        (std::vector<std::string> {
            "available", "available", "available", "available", "show Riunione", "show Bare", "show A", "show B" }));
    EXPECT_EQ(active(),
        Json::parse(R"([{"id":1,"title":"Bare","body":""},{"id":2,"title":"A","body":""},)"
                    R"({"id":3,"title":"B","body":""},{"id":7,"title":"Riunione","body":"tra 5 minuti"}])"));

    // A cancel forgets at once, asks the server to close every one together and answers
    // once it has answered them all, a failed close included.
    uint64_t cancel = send("cancel", { { "notifications", Json::array({ 7, { { "id", 2 } }, 99 }) } });
    ASSERT_TRUE(notifier.wait_for_waiting(2));
    EXPECT_TRUE(blocking_pool_is_free());
    EXPECT_FALSE(answered(cancel));
    notifier.answer_waiting();
    auto cancelled = app.answer_of(cancel);
    EXPECT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_EQ(cancelled.value, nullptr);
    auto calls = notifier.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
        (std::vector<std::string> { "close 100", "close 102" }));
    EXPECT_EQ(active(), Json::parse(R"([{"id":1,"title":"Bare","body":""},{"id":3,"title":"B","body":""}])"));

    // Nothing left to close answers without asking.
    EXPECT_EQ(app.invoke("plugin:notification|remove_active", Json { { "notifications", Json::array({ 7 }) } }).value,
        nullptr);
    EXPECT_EQ(notifier.calls().size(), calls.size());
}

TEST_F(NotificationPluginFixture, what_the_server_refuses_reaches_the_page_as_it_said_it)
{
    notifier.answers_available = false;
    notifier.refused = { "Bad" };
    struct Case {
        std::string command;
        Json arguments;
        bool ok;
        Json answer;
        std::vector<std::string> calls;
    };
    std::vector<Case> const cases = {
        { "is_permission_granted", Json::object(), true, false, { "available" } },
        { "request_permission", Json::object(), true, "denied", { "available" } },
        { "notify", { { "options", { { "title", "Bad" } } } }, false, "could not show the notification: Bad refused",
            { "show Bad" } },
        // The first refusal ends a batch: what came before stays shown, nothing after is asked.
        { "batch",
            { { "notifications",
                Json::array({ { { "title", "Fine" } }, { { "title", "Bad" } }, { { "title", "Never" } } }) } },
            false, "could not show the notification: Bad refused", { "show Fine", "show Bad" } },
        // A wrong entry is found before anything is shown.
        { "batch", { { "notifications", Json::array({ { { "title", "Fine" } }, { { "title", 5 } } }) } }, false,
            "invalid args `notifications` for command `batch`: invalid type: integer `5`, expected a string", {} },
        { "notify", { { "options", { { "id", "seven" }, { "title", "T" } } } }, false,
            "invalid args `options` for command `notify`: invalid type: string \"seven\", expected i64", {} },
    };
    for (auto const& each : cases) {
        size_t before = notifier.calls().size();
        uint64_t id = send(each.command, each.arguments);
        notifier.answer_until([&] { return answered(id); });
        auto answer = app.answer_of(id);
        EXPECT_EQ(answer.ok, each.ok) << each.command << " " << each.arguments << ": " << answer.value;
        EXPECT_EQ(answer.value, each.answer) << each.command << " " << each.arguments;
        auto calls = notifier.calls();
        EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), each.calls)
            << each.command << " " << each.arguments;
    }
    EXPECT_EQ(active(), Json::parse(R"([{"id":1,"title":"Fine","body":""}])"));
}
