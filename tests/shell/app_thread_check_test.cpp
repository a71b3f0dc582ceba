#include "base/thread_checker.h"
#include "shell/app.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// A backend whose UI thread is the test's thread; nothing runs a loop.
class StillBackend final : public Backend, public ResponseSink, public ChannelSink {
public:
    std::string_view name() const override { return "still"; }
    void post(std::function<void()>) override { }
    bool on_ui_thread() const override { return std::this_thread::get_id() == m_ui; }
    void run(App&) override { }
    void quit() override { }
    ErrorOr<void> create_window(WindowState const&) override { return {}; }
    ErrorOr<void> apply(WindowOp, WindowState const&) override { return {}; }
    void deliver_event(std::string_view, std::string_view, OrderedJson const&) override { }
    std::shared_ptr<ResponseSink> response_sink() override { return { std::shared_ptr<void>(), this }; }
    std::shared_ptr<ChannelSink> channel_sink() override { return { std::shared_ptr<void>(), this }; }
    bool tray_available() const override { return false; }
    void settle(uint64_t, bool, shell::JsonText) override { }
    bool send(uint32_t, std::string const&, OrderedJson) override { return true; }

private:
    std::thread::id m_ui = std::this_thread::get_id();
};

} // namespace

TEST(AppThreadCheck, a_ui_thread_entry_point_called_from_a_worker_aborts_in_a_debug_checks_build)
{
    if (!DEBUG_CHECKS_ENABLED)
        GTEST_SKIP() << "built without ZEPHRIN_DEBUG_CHECKS";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto app = MUST(Builder().build(Context {}, std::make_unique<StillBackend>()));
    // On the UI thread the same call passes the check.
    app->handle_close_request("main");
    EXPECT_DEATH(
        {
            std::promise<void> returned;
            app->runtime().spawn([&] {
                app->handle_close_request("main");
                returned.set_value();
            });
            returned.get_future().wait();
        },
        "on_ui_thread");
}
