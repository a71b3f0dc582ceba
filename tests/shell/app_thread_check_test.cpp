#include "base/async/thread_checker.h"
#include "shell/app.h"
#include "support/test_app.h"

#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace zephrin;
using namespace zephrin::shell;

TEST(AppThreadCheck, a_ui_thread_entry_point_called_from_a_worker_aborts_in_a_debug_checks_build)
{
    if (!DEBUG_CHECKS_ENABLED)
        GTEST_SKIP() << "built without ZEPHRIN_DEBUG_CHECKS";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The test's thread is the UI thread; no loop runs what is posted.
    test_support::TestApp test_app(Builder {}, { .loop = test_support::UiLoop::Queued });
    auto* app = &test_app.app();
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
