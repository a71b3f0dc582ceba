/*
 * Moves a manual clock by hand to pin when a call waiting for a restart is answered. Answers hands
 * out callbacks that record their call's id when they run, so a test can ask at each instant which
 * waits have ended. The two ways to end a wait shown here are a minute of the clock and the
 * destruction of the waits.
 */
#include "core/updater/restart_wait.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>

namespace zephrin::updater {
namespace {

    // Which waits have ended, as "ok null" for each: what restart_app answers then.
    class Answers {
    public:
        std::function<void()> wait(uint64_t call_id)
        {
            // The callback holds a bare pointer to this object, so an Answers must outlive the
            // waits it serves; both tests declare it before them.
            return [this, call_id] {
                std::lock_guard lock(m_mutex);
                m_answers[call_id] = "ok null";
            };
        }
        std::map<uint64_t, std::string> taken()
        {
            std::lock_guard lock(m_mutex);
            return m_answers;
        }

    private:
        std::mutex m_mutex;
        std::map<uint64_t, std::string> m_answers;
    };

    TEST(RestartWait, a_restart_that_never_comes_answers_null_after_a_minute_of_the_clock)
    {
        ManualClock clock;
        auto answers = std::make_shared<Answers>();
        RestartWaits waits(clock);
        waits.add(answers->wait(1));
        clock.advance(std::chrono::seconds(30));
        waits.add(answers->wait(2));
        // The first wait is now 59.999 s old and the second 29.999 s. The next millisecond ends
        // the first alone.
        clock.advance(std::chrono::seconds(30) - std::chrono::milliseconds(1));
        EXPECT_TRUE(answers->taken().empty());
        EXPECT_EQ(waits.pending(), 2u);

        clock.advance(std::chrono::milliseconds(1));
        EXPECT_EQ(answers->taken(), (std::map<uint64_t, std::string> { { 1, "ok null" } }));
        clock.advance(std::chrono::seconds(30));
        EXPECT_EQ(answers->taken(), (std::map<uint64_t, std::string> { { 1, "ok null" }, { 2, "ok null" } }));
        EXPECT_EQ(waits.pending(), 0u);
        EXPECT_EQ(clock.pending(), 0u);
    }

    TEST(RestartWait, calls_still_waiting_when_the_application_goes_are_answered_null)
    {
        ManualClock clock;
        auto answers = std::make_shared<Answers>();
        {
            // The clock stands still in this scope, so the answer can only come from the
            // destructor.
            RestartWaits waits(clock);
            waits.add(answers->wait(7));
        }
        EXPECT_EQ(answers->taken(), (std::map<uint64_t, std::string> { { 7, "ok null" } }));
        // The timer went with the waits; a later advance finds nothing to fire.
        clock.advance(std::chrono::minutes(2));
        EXPECT_EQ(answers->taken().size(), 1u);
    }

} // namespace
} // namespace zephrin::updater
