#include "app/setup.h"
#include "base/clock.h"
#include "shell/app.h"

#include <deque>
#include <thread>

#include <gtest/gtest.h>

using namespace zephrin;

TEST(DeepLinks, an_argument_is_a_deep_link_when_it_begins_with_the_scheme_and_two_slashes)
{
    struct Case {
        std::string_view argument;
        bool deep_link;
    };
    Case const cases[] = {
        { "veltrix-zephrin://chat/1", true },
        { "veltrix-zephrin://", true },
        { "VELTRIX-ZEPHRIN://chat", false },
        { "veltrix-zephrin:chat", false },
        { "veltrix-zephrin:/chat", false },
        { "veltrix-zephrin", false },
        { "veltrix://chat", false },
        { "xveltrix-zephrin://chat", false },
        { "", false },
    };
    for (auto const& [argument, deep_link] : cases)
        EXPECT_EQ(app::is_deep_link(argument, "veltrix-zephrin"), deep_link) << argument;
}

TEST(DeepLinks, the_desktop_entry_quotes_the_program_path)
{
    auto entry = app::deep_link_desktop_entry("Zephrin", "/opt/my apps/zeph\"rin$%\\x", "veltrix-zephrin");
    EXPECT_NE(entry.find("Exec=\"/opt/my apps/zeph\\\\\"rin\\\\$%%\\\\\\\\x\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/veltrix-zephrin;\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
}

namespace {

// A backend whose UI thread is the test's thread; posted tasks wait until drained.
class QueueBackend final : public shell::Backend, public shell::ResponseSink, public shell::ChannelSink {
public:
    explicit QueueBackend(std::shared_ptr<std::deque<std::function<void()>>> queue)
        : m_queue(std::move(queue))
    {
    }
    std::string_view name() const override { return "queue"; }
    void post(std::function<void()> task) override { m_queue->push_back(std::move(task)); }
    bool on_ui_thread() const override { return std::this_thread::get_id() == m_ui; }
    void run(shell::App&) override { }
    void quit() override { }
    ErrorOr<void> create_window(shell::WindowState const&) override { return {}; }
    ErrorOr<void> apply(shell::WindowOp, shell::WindowState const&) override { return {}; }
    void deliver_event(std::string_view, std::string_view, OrderedJson const&) override { }
    std::shared_ptr<shell::ResponseSink> response_sink() override { return { std::shared_ptr<void>(), this }; }
    std::shared_ptr<shell::ChannelSink> channel_sink() override { return { std::shared_ptr<void>(), this }; }
    bool tray_available() const override { return false; }
    void settle(uint64_t, bool, shell::JsonText) override { }
    bool send(uint32_t, std::string const&, OrderedJson) override { return true; }

private:
    std::shared_ptr<std::deque<std::function<void()>>> m_queue;
    std::thread::id m_ui = std::this_thread::get_id();
};

struct DelayedShowFixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<std::deque<std::function<void()>>> ui_queue = std::make_shared<std::deque<std::function<void()>>>();
    std::unique_ptr<shell::App> app;

    DelayedShowFixture()
    {
        shell::Builder builder;
        builder.clock(clock).runtime_options({ .workers = 2 });
        app = MUST(builder.build(shell::Context {}, std::make_unique<QueueBackend>(ui_queue)));
        shell::WindowDefinition hidden;
        hidden.visible = false;
        (void)MUST(app->create_window(hidden));
    }

    void run_ui_tasks()
    {
        while (!ui_queue->empty()) {
            auto task = std::move(ui_queue->front());
            ui_queue->pop_front();
            task();
        }
    }

    bool main_visible() const { return app->window_state("main")->visible; }
};

} // namespace

TEST(DelayedMainWindowShow, shows_the_main_window_once_the_delay_has_passed)
{
    DelayedShowFixture fixture;
    app::show_main_window_later(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
    fixture.clock->advance(app::MAIN_WINDOW_SHOW_DELAY - std::chrono::milliseconds(1));
    fixture.run_ui_tasks();
    EXPECT_FALSE(fixture.main_visible());
    fixture.clock->advance(std::chrono::milliseconds(1));
    fixture.run_ui_tasks();
    EXPECT_TRUE(fixture.main_visible());
}

TEST(DelayedMainWindowShow, is_cancelled_when_the_application_goes_before_it_fires)
{
    auto clock = std::make_shared<ManualClock>();
    {
        DelayedShowFixture fixture;
        clock = fixture.clock;
        app::show_main_window_later(*fixture.app, app::MAIN_WINDOW_SHOW_DELAY);
        EXPECT_EQ(clock->pending(), 1u);
    }
    // The application is gone; a timer still armed would reach into it here.
    EXPECT_EQ(clock->pending(), 0u);
    clock->advance(std::chrono::hours(1));
}
