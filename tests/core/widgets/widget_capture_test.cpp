#include "base/async/clock.h"
#include "bridge/command_table.h"
#include "core/widgets/widget_commands.h"
#include "shell/command_set.h"
#include "support/test_app.h"

#include <gtest/gtest.h>
#include <thread>

namespace zephrin::widgets {
namespace {

    using namespace std::chrono_literals;

    // The capture waits for the widget windows to leave the screen on the application's
    // clock: no picture (and no answer) before 150 ms of it have passed, whatever time
    // passes for real, and no thread held meanwhile.
    TEST(WidgetCapture, the_picture_is_taken_once_the_hide_delay_has_passed_on_the_clock)
    {
        auto clock = std::make_shared<ManualClock>();
        shell::Builder builder;
        builder.clock(clock);
        test_support::TestApp test_app(std::move(builder));
        shell::CommandSet dispatcher(bridge::command_table());
        bind_widget_commands(dispatcher);

        auto call = test_app.call("capture_screenshot");
        uint64_t id = call.responder.call_id();
        ASSERT_TRUE(dispatcher.invoke(call));
        for (int i = 0; i < 1000 && clock->pending() == 0; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(clock->pending(), 1u);
        std::this_thread::sleep_for(200ms);
        clock->advance(149ms);
        EXPECT_TRUE(test_app.backend().answers().empty());

        clock->advance(1ms);
        auto answer = test_app.answer_of(id);
        EXPECT_TRUE(answer.ok) << answer.value.dump();
        ASSERT_TRUE(answer.value.is_string());
        EXPECT_FALSE(answer.value.get<std::string>().empty());
    }

} // namespace
} // namespace zephrin::widgets
