#include "core/updater/restart_wait.h"

#include <gtest/gtest.h>
#include <map>

namespace zephrin::updater {
namespace {

    class Answers final : public shell::ResponseSink {
    public:
        void settle(uint64_t call_id, bool ok, shell::JsonText value) override
        {
            std::lock_guard lock(m_mutex);
            m_answers[call_id] = (ok ? "ok " : "err ") + value.text;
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
        waits.add(shell::Responder(answers, 1));
        clock.advance(std::chrono::seconds(30));
        waits.add(shell::Responder(answers, 2));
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
            RestartWaits waits(clock);
            waits.add(shell::Responder(answers, 7));
        }
        EXPECT_EQ(answers->taken(), (std::map<uint64_t, std::string> { { 7, "ok null" } }));
        // The timer went with the waits; a later advance finds nothing to fire.
        clock.advance(std::chrono::minutes(2));
        EXPECT_EQ(answers->taken().size(), 1u);
    }

} // namespace
} // namespace zephrin::updater
