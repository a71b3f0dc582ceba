#include "core/bluetooth/ble_queue.h"

#include "base/json/json_record.h"

#include "fake_appliance.h"

#include <condition_variable>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace zephrin::bluetooth::testing {
namespace {

    using namespace std::chrono_literals;

    // Records answers and lets a test wait for them.
    class Answers final : public shell::ResponseSink {
    public:
        void settle(uint64_t call_id, bool ok, shell::JsonText value) override
        {
            std::lock_guard lock(m_mutex);
            m_order.push_back(call_id);
            m_answers[call_id] = (ok ? "ok " : "err ") + value.text;
            m_changed.notify_all();
        }
        bool wait_for(size_t count)
        {
            std::unique_lock lock(m_mutex);
            return m_changed.wait_for(lock, 10s, [&] { return m_order.size() >= count; });
        }
        std::vector<uint64_t> order()
        {
            std::lock_guard lock(m_mutex);
            return m_order;
        }
        std::string answer(uint64_t id)
        {
            std::lock_guard lock(m_mutex);
            return m_answers[id];
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        std::vector<uint64_t> m_order;
        std::map<uint64_t, std::string> m_answers;
    };

    // Whether file work asked now runs within the limit, that is whether the blocking
    // pool has a thread free for it. The promise is shared, so work that runs after a
    // timed-out wait finds it still there.
    bool file_work_runs_within(Runtime& runtime, std::chrono::seconds limit)
    {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        runtime.run_blocking([] { return 1; }, runtime.make_sequence(), [ran](int) { ran->set_value(); });
        return done.wait_for(limit) == std::future_status::ready;
    }

    // A long command holds its link until the test lets it go.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::function<void(int)> open;

        auto pass()
        {
            return completion_of<int>([this](std::function<void(int)> done) {
                std::lock_guard lock(mutex);
                open = std::move(done);
                changed.notify_all();
            });
        }
        bool wait_entered()
        {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, 10s, [&] { return open != nullptr; });
        }
        void let_go()
        {
            std::function<void(int)> done;
            {
                std::lock_guard lock(mutex);
                done = std::move(open);
            }
            done(1);
        }
    };

    // With two blocking threads, twenty commands queued behind a long one hold none of
    // them: file work on the pool still runs, and the queue answers in arrival order.
    TEST(BleQueue, commands_queued_behind_a_long_one_hold_no_pool_thread)
    {
        BleFixture ble;
        Runtime runtime({ .workers = 2, .blocking_threads = 2, .network_threads = 1 });
        BleQueue queue(runtime, ble.manager);
        auto answers = std::make_shared<Answers>();
        Gate gate;

        queue.run(shell::Responder(answers, 1), [&](BleManager&) -> Task<shell::CommandResult> {
            (void)co_await gate.pass();
            co_return OrderedJson("long");
        });
        ASSERT_TRUE(gate.wait_entered());
        constexpr uint64_t QUEUED = 20;
        for (uint64_t id = 2; id < 2 + QUEUED; ++id)
            queue.run(shell::Responder(answers, id), [id](BleManager& manager) -> Task<shell::CommandResult> {
                co_return OrderedJson(manager.holds_device() ? 0 : id);
            });

        EXPECT_TRUE(file_work_runs_within(runtime, 10s));
        EXPECT_TRUE(answers->order().empty());

        gate.let_go();
        ASSERT_TRUE(answers->wait_for(1 + QUEUED));
        std::vector<uint64_t> expected;
        for (uint64_t id = 1; id < 2 + QUEUED; ++id)
            expected.push_back(id);
        EXPECT_EQ(answers->order(), expected);
        EXPECT_EQ(answers->answer(1), "ok \"long\"");
        EXPECT_EQ(answers->answer(21), "ok 21");
    }

    // A command whose work throws is answered with the text, and the queue moves on.
    TEST(BleQueue, a_failing_command_answers_its_error_and_passes_the_link_on)
    {
        BleFixture ble;
        Runtime runtime({ .workers = 2, .blocking_threads = 1, .network_threads = 1 });
        BleQueue queue(runtime, ble.manager);
        auto answers = std::make_shared<Answers>();
        queue.run(shell::Responder(answers, 1), [](BleManager&) -> Task<shell::CommandResult> {
            throw std::runtime_error("the radio broke");
            co_return OrderedJson(nullptr);
        });
        queue.run(shell::Responder(answers, 2),
            [](BleManager&) -> Task<shell::CommandResult> { co_return make_error("refused"); });
        queue.run(
            shell::Responder(answers, 3), [](BleManager&) -> Task<shell::CommandResult> { co_return OrderedJson(3); });
        ASSERT_TRUE(answers->wait_for(3));
        EXPECT_EQ(answers->answer(1), "err \"the radio broke\"");
        EXPECT_EQ(answers->answer(2), "err \"refused\"");
        EXPECT_EQ(answers->answer(3), "ok 3");
    }

    // A scan waits out its phases on timers of the clock: for its whole length the only
    // blocking thread stays free, and the answer comes once the clock has passed the
    // filtered phase.
    TEST(BleQueue, a_scan_holds_no_pool_thread_while_it_waits_out_its_phases)
    {
        BleFixture ble;
        // A manager of the test's own, on the queue's runtime of threads: the clock moves
        // only when the test moves it.
        std::atomic<bool> scanning { false };
        BleManager manager(
            BleContext { &ble.clock, [&ble] { return Pending<std::shared_ptr<Client>>::ready(ble.client); },
                [&scanning](LogLevel, std::string_view text) {
                    if (text.starts_with("Starting scan"))
                        scanning = true;
                },
                [] { return true; } });
        Runtime runtime({ .workers = 2, .blocking_threads = 1, .network_threads = 1 });
        BleQueue queue(runtime, manager);
        auto answers = std::make_shared<Answers>();
        auto move_clock_until_answered = [&](size_t count) {
            for (int i = 0; i < 1000 && answers->order().size() < count; ++i) {
                ble.clock.advance(100ms);
                std::this_thread::sleep_for(1ms);
            }
            return answers->wait_for(count);
        };
        queue.run(shell::Responder(answers, 1), [](BleManager& link) -> Task<shell::CommandResult> {
            auto initialised = co_await link.initialize();
            co_return OrderedJson(initialised.has_value());
        });
        ASSERT_TRUE(move_clock_until_answered(1));
        ASSERT_EQ(answers->answer(1), "ok true");
        queue.run(shell::Responder(answers, 2), [](BleManager& link) -> Task<shell::CommandResult> {
            auto found = co_await link.scan(10000);
            co_return json::to_ordered_value(found.value());
        });
        // The scan has started its filtered phase before the file work is asked.
        for (int i = 0; i < 5000 && !scanning; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(scanning);

        EXPECT_TRUE(file_work_runs_within(runtime, 5s));
        EXPECT_EQ(answers->order().size(), 1u);

        // The filtered phase is four seconds of the clock; the appliance answers it.
        ASSERT_TRUE(move_clock_until_answered(2));
        EXPECT_THAT(answers->answer(2), ::testing::StartsWith("ok [{"));
        EXPECT_THAT(answers->answer(2), ::testing::HasSubstr("0A:1B:2C:3D:4E:5F"));
        EXPECT_THAT(ble.adapter->scans, ::testing::ElementsAre(std::vector<std::string> { SERVICE }));
    }

    // A shutdown ends the wait of the command in progress, so the command answers
    // rather than staying suspended on a radio that never answers.
    TEST(BleQueue, a_shutdown_ends_the_wait_of_the_command_in_progress)
    {
        ManualClock clock;
        // A client that never comes, on a clock that never moves: on a runtime of threads
        // the manager waits as in the program, until the shutdown ends it.
        BleManager manager(BleContext {
            &clock, [] { return Pending<std::shared_ptr<Client>>(); }, [](LogLevel, std::string_view) {}, {} });
        Runtime runtime({ .workers = 2, .blocking_threads = 1, .network_threads = 1 });
        auto answers = std::make_shared<Answers>();
        std::atomic<bool> started { false };
        std::atomic<bool> ended { false };
        {
            BleQueue queue(runtime, manager);
            queue.run(shell::Responder(answers, 1), [&](BleManager& link) -> Task<shell::CommandResult> {
                started = true;
                auto initialised = co_await link.initialize();
                ended = true;
                co_return OrderedJson(initialised.has_value());
            });
            for (int i = 0; i < 1000 && !started; ++i)
                std::this_thread::sleep_for(1ms);
            // Let the command reach its wait, which no clock will end.
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(started);
            EXPECT_FALSE(ended);
            auto before = std::chrono::steady_clock::now();
            runtime.shutdown();
            EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
            EXPECT_TRUE(ended);
        }
    }

    // Runs after every task already posted to the sequence, so a wake posted by a timer
    // has resumed its command, and the command has started its next wait, by the time
    // this returns.
    void settle_sequence(Sequence const& sequence)
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool ran = false;
        sequence.post([&] {
            std::lock_guard lock(mutex);
            ran = true;
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return ran; }));
    }

    // Whether a short job on the blocking pool runs within a few seconds of real time.
    bool blocking_pool_is_free(Runtime& runtime)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto ran = done->get_future();
        runtime.run_blocking([] { return 1; }, runtime.make_sequence(), [done](int) { done->set_value(); });
        return ran.wait_for(5s) == std::future_status::ready;
    }

    // Commands waiting on an appliance that fails or never answers, on a runtime with one
    // blocking thread: while each waits (in its retry pauses, its time-outs, its
    // exchange) that thread stays free for file work, and the command answers exactly
    // when its bound passes on the clock, not a step earlier.
    TEST(BleQueue, commands_waiting_on_a_silent_appliance_hold_no_thread_and_end_on_time)
    {
        struct Case {
            std::string name;
            std::function<void(BleFixture&)> arrange;
            BleQueue::Command command;
            std::chrono::milliseconds bound;
            std::string answer;
        };
        auto as_text = [](Task<ErrorOr<std::string>> task) -> Task<shell::CommandResult> {
            auto result = co_await std::move(task);
            if (!result)
                co_return std::unexpected(std::move(result.error()));
            co_return OrderedJson(*result);
        };
        auto as_null = [](Task<ErrorOr<void>> task) -> Task<shell::CommandResult> {
            auto result = co_await std::move(task);
            if (!result)
                co_return std::unexpected(std::move(result.error()));
            co_return OrderedJson(nullptr);
        };
        std::vector<Case> cases = {
            { "a connect refused three times pauses 1 s and 2 s between its attempts",
                [](BleFixture& ble) {
                    (void)ble.run(ble.manager.initialize());
                    ble.appliance->connect_reactions
                        = { Reaction::fail("refused 1"), Reaction::fail("refused 2"), Reaction::fail("refused 3") };
                },
                [as_null](BleManager& manager) { return as_null(manager.connect("0A:1B:2C:3D:4E:5F")); }, 3000ms,
                "err \"Failed to connect to device: Connection failed after 3 retries: refused 3\"" },
            { "a connect the appliance never answers times out after 6 s and a 3 s disconnect",
                [](BleFixture& ble) {
                    (void)ble.run(ble.manager.initialize());
                    ble.appliance->connect_reactions = { Reaction::never() };
                    ble.appliance->disconnect_reaction = Reaction::never();
                },
                [as_null](BleManager& manager) { return as_null(manager.connect("0A:1B:2C:3D:4E:5F")); }, 9000ms,
                "err \"Failed to connect to device: Connection failed after 3 retries: connection attempt timed "
                "out\"" },
            { "an initialisation whose client never comes",
                [](BleFixture& ble) {
                    // The fixture's client is ready at once; this one never is.
                    ble.client->adapters_reaction = Reaction::never();
                },
                [as_null](BleManager& manager) { return as_null(manager.initialize()); }, 5000ms,
                "err \"Failed to initialize BLE: Timeout waiting for response\"" },
            { "credentials sent to an appliance that never replies", [](BleFixture& ble) { ble.connect(); },
                [as_text](BleManager& manager) {
                    return as_text(manager.send_wifi_credentials({ "Home", "pw" }));
                },
                30000ms, "err \"Failed to send WiFi credentials: Timeout waiting for response\"" },
            { "a network list asked of an appliance that never replies, paging included",
                [](BleFixture& ble) { ble.connect(); },
                [](BleManager& manager) -> Task<shell::CommandResult> {
                    auto listed = co_await manager.list_wifi_networks();
                    co_return std::unexpected(std::move(listed.error()));
                },
                21000ms, "err \"Failed to list WiFi networks: Timeout waiting for response\"" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            BleFixture ble;
            c.arrange(ble);
            ble.restart_stopwatch();
            Runtime runtime({ .workers = 2, .blocking_threads = 1, .network_threads = 1 });
            BleQueue queue(runtime, ble.manager);
            auto answers = std::make_shared<Answers>();
            queue.run(shell::Responder(answers, 1), c.command);
            settle_sequence(queue.sequence());
            auto step = 10ms;
            while (ble.elapsed() + step < c.bound) {
                ble.clock.advance(step);
                settle_sequence(queue.sequence());
                if (ble.elapsed() == c.bound / 2) {
                    EXPECT_TRUE(blocking_pool_is_free(runtime));
                }
            }
            EXPECT_TRUE(answers->order().empty()) << answers->answer(1);
            ble.clock.advance(step);
            settle_sequence(queue.sequence());
            ASSERT_EQ(answers->order().size(), 1u);
            EXPECT_EQ(answers->answer(1), c.answer);
        }
    }

} // namespace
} // namespace zephrin::bluetooth::testing
