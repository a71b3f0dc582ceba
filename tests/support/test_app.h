#pragma once

// A test application: the shell's App over a backend with no window system that
// records what pages would receive (answers, events, channel messages). Every unit
// test that needs an App builds it here.

#include "base/error.h"
#include "base/json/json.h"
#include "shell/access.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/headless/headless_backend.h"
#include "shell/headless/headless_desktop_services.h"
#include "shell/headless/headless_window_service.h"
#include "shell/invoke.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zephrin::test_support {

// How the test backend runs work posted to the UI thread.
enum class UiLoop {
    // Posted work runs at once on the posting thread, which counts as the UI thread:
    // for tests that call commands directly and wait for their answers.
    Inline,
    // Posted work queues until run() turns the loop on the thread that calls it.
    Queued,
};

class TestBackend final : public shell::Backend,
                          public shell::ResponseSink,
                          public shell::ChannelSink,
                          public std::enable_shared_from_this<TestBackend> {
public:
    struct Answer {
        uint64_t id;
        bool ok;
        Json value;
    };
    struct ChannelMessage {
        uint32_t channel;
        std::string window;
        Json payload;
    };

    explicit TestBackend(UiLoop loop)
        : m_loop(loop)
    {
    }

    std::string_view name() const override { return "test"; }
    void post(std::function<void()> task) override
    {
        if (m_loop == UiLoop::Inline)
            return task();
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        m_changed.notify_all();
    }
    bool on_ui_thread() const override { return m_loop == UiLoop::Inline || std::this_thread::get_id() == m_ui_thread; }
    void run(shell::App&) override
    {
        m_ui_thread = std::this_thread::get_id();
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_quit || !m_queue.empty(); });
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
        m_changed.notify_all();
    }
    // Runs the queued work, and what it queues in turn, on the calling thread (the UI
    // thread of a queued loop), without waiting for more.
    void run_pending()
    {
        while (true) {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_queue.empty())
                    return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
        }
    }
    ErrorOr<void> create_window(shell::WindowState const&) override { return {}; }
    ErrorOr<void> apply(shell::WindowOp, shell::WindowState const&) override { return {}; }
    void deliver_event(std::string_view label, std::string_view event, OrderedJson const&) override
    {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::string(label) + ":" + std::string(event));
    }
    std::shared_ptr<shell::ResponseSink> response_sink() override { return shared_from_this(); }
    std::shared_ptr<shell::ChannelSink> channel_sink() override { return shared_from_this(); }
    bool tray_available() const override { return false; }
    shell::DesktopServices& desktop_services(shell::App& app) override { return shell::headless_desktop_services(app); }
    shell::WindowService& window_service(shell::App& app) override { return shell::headless_window_service(app); }

    void settle(uint64_t id, bool ok, shell::JsonText value) override
    {
        std::lock_guard lock(m_mutex);
        m_answers.push_back({ id, ok, Json::parse(value.text) });
        m_changed.notify_all();
    }
    bool send(uint32_t channel, std::string const& window, OrderedJson payload) override
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back({ channel, window, Json(std::move(payload)) });
        m_changed.notify_all();
        return true;
    }

    // The answers so far, after waiting up to 10 s until there are at least `count`.
    std::vector<Answer> wait_for(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_answers.size() >= count; });
        return m_answers;
    }
    // The answer of one call, after waiting up to 10 s for it.
    std::optional<Answer> wait_for_id(uint64_t id)
    {
        std::unique_lock lock(m_mutex);
        auto find = [&]() -> std::optional<Answer> {
            for (auto const& answer : m_answers) {
                if (answer.id == id)
                    return answer;
            }
            return std::nullopt;
        };
        std::optional<Answer> found;
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return (found = find()).has_value(); });
        return found;
    }
    std::vector<Answer> answers()
    {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<ChannelMessage> channel_messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    UiLoop m_loop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    bool m_quit = false;
    std::thread::id m_ui_thread = std::this_thread::get_id();
    std::vector<Answer> m_answers;
    std::vector<std::string> m_events;
    std::vector<ChannelMessage> m_messages;
};

// The App owns its backend through a unique_ptr while the test keeps the shared test
// backend; this hands every call on to it.
class ForwardingBackend final : public shell::Backend {
public:
    explicit ForwardingBackend(std::shared_ptr<TestBackend> target)
        : m_target(std::move(target))
    {
    }
    std::string_view name() const override { return m_target->name(); }
    void post(std::function<void()> task) override { m_target->post(std::move(task)); }
    bool on_ui_thread() const override { return m_target->on_ui_thread(); }
    void run(shell::App& app) override { m_target->run(app); }
    void quit() override { m_target->quit(); }
    ErrorOr<void> create_window(shell::WindowState const& state) override { return m_target->create_window(state); }
    ErrorOr<void> apply(shell::WindowOp op, shell::WindowState const& state) override
    {
        return m_target->apply(op, state);
    }
    void deliver_event(std::string_view label, std::string_view event, OrderedJson const& payload) override
    {
        m_target->deliver_event(label, event, payload);
    }
    std::shared_ptr<shell::ResponseSink> response_sink() override { return m_target; }
    std::shared_ptr<shell::ChannelSink> channel_sink() override { return m_target; }
    bool tray_available() const override { return false; }
    bool starts_desktop_programs() const override { return m_target->starts_desktop_programs(); }
    shell::DesktopServices& desktop_services(shell::App& app) override { return m_target->desktop_services(app); }
    shell::WindowService& window_service(shell::App& app) override { return m_target->window_service(app); }

private:
    std::shared_ptr<TestBackend> m_target;
};

struct TestAppOptions {
    UiLoop loop = UiLoop::Inline;
    std::shared_ptr<shell::AccessControl const> access = nullptr;
    shell::Context context = {};
    // The App runs on the headless backend instead (its windows, tray and harness
    // controls), with the test's thread as its UI thread; calls made through TestApp
    // still answer to the test backend.
    std::optional<shell::HeadlessBackend::Options> headless = std::nullopt;
};

// One application and its test backend; calls are numbered from 1.
class TestApp {
public:
    explicit TestApp(shell::Builder builder = {}, TestAppOptions options = {})
        : m_backend(std::make_shared<TestBackend>(options.loop))
    {
        options.context.access = std::move(options.access);
        std::unique_ptr<shell::Backend> backend;
        if (options.headless)
            backend = std::make_unique<shell::HeadlessBackend>(*options.headless);
        else
            backend = std::make_unique<ForwardingBackend>(m_backend);
        m_app = MUST(builder.build(std::move(options.context), std::move(backend)));
    }

    shell::App& app() { return *m_app; }
    TestBackend& backend() { return *m_backend; }
    // Ends the application early (before the test's other members go).
    void reset() { m_app.reset(); }

    // A call from a page of the program's own interface in the main window.
    shell::InvokeCall call(std::string_view command, shell::Payload payload = Json::object(),
        shell::Caller caller = { "main", "zephrin://localhost/index.html", true })
    {
        shell::InvokeCall made;
        made.command = std::string(command);
        made.payload = std::move(payload);
        made.caller = std::move(caller);
        made.responder = shell::Responder(m_backend, m_next_id++);
        made.app = m_app.get();
        return made;
    }

    // The answer of the call with this id, after waiting for it.
    TestBackend::Answer answer_of(uint64_t id)
    {
        if (auto answer = m_backend->wait_for_id(id))
            return *answer;
        return { id, false, Json("no answer") };
    }

    // Hands the call to the App as a backend would and waits for its answer.
    TestBackend::Answer invoke(std::string_view command, shell::Payload payload = Json::object(),
        shell::Caller caller = { "main", "zephrin://localhost/index.html", true })
    {
        auto made = call(command, std::move(payload), std::move(caller));
        uint64_t id = made.responder.call_id();
        m_app->handle_invoke(std::move(made));
        return answer_of(id);
    }

private:
    std::shared_ptr<TestBackend> m_backend;
    std::unique_ptr<shell::App> m_app;
    uint64_t m_next_id = 1;
};

} // namespace zephrin::test_support
