#include "base/async/clock.h"

#include "base/async/runtime_asio.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <utility>

namespace zephrin {

namespace asio = boost::asio;

namespace {

    // What a timer's handle and its firing share: the task runs at most once, never
    // after a cancel has returned, and a cancel waits for a task running elsewhere.
    class TimerState {
    public:
        explicit TimerState(std::function<void()> task)
            : m_task(std::move(task))
        {
        }

        void fire()
        {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                if (m_done)
                    return;
                m_done = true;
                task = std::move(m_task);
                // Held while the task runs, so that a cancel from elsewhere waits for it.
                m_running_on = std::this_thread::get_id();
                struct Reset {
                    std::atomic<std::thread::id>& running_on;
                    ~Reset() { running_on = std::thread::id {}; }
                } reset { m_running_on };
                task();
            }
        }

        void cancel()
        {
            // The task cancelling its own timer: it has fired already.
            if (m_running_on.load() == std::this_thread::get_id())
                return;
            std::function<void()> dropped;
            std::lock_guard lock(m_mutex);
            m_done = true;
            dropped = std::move(m_task);
        }

        bool done() const
        {
            std::lock_guard lock(m_mutex);
            return m_done;
        }

    private:
        mutable std::mutex m_mutex;
        std::function<void()> m_task;
        bool m_done = false;
        std::atomic<std::thread::id> m_running_on;
    };

    class StateTimer final : public Timer {
    public:
        // `withdraw`, when given, takes the timer's wait out of its queue once it is
        // cancelled.
        explicit StateTimer(std::shared_ptr<TimerState> state, std::function<void()> withdraw = {})
            : m_state(std::move(state))
            , m_withdraw(std::move(withdraw))
        {
        }
        ~StateTimer() override { StateTimer::cancel(); }
        void cancel() override
        {
            m_state->cancel();
            if (auto withdraw = std::exchange(m_withdraw, {}))
                withdraw();
        }

    private:
        std::shared_ptr<TimerState> m_state;
        std::function<void()> m_withdraw;
    };

} // namespace

std::unique_ptr<Timer> RuntimeClock::start_timer(Duration delay, std::function<void()> task, std::optional<Sequence> on)
{
    auto state = std::make_shared<TimerState>(std::move(task));
    // A sequence of the runtime runs the task straight from its strand; another loop
    // gets it posted. Once started, the asio timer is touched only on its strand: a
    // cancel drops the task at once and posts the timer's own cancel there, so that its
    // wait, with what the wait holds, leaves the queue then rather than when it would
    // have been due (a long cap cancelled at once, as every harness message's allowance
    // is, held its wait for all that time). A wait that has ended, or that a shutdown of
    // the runtime dropped with the rest, is gone: nothing is posted then.
    std::optional<asio::any_io_executor> strand = on ? strand_of(*on) : std::nullopt;
    auto timer = std::make_shared<asio::steady_timer>(strand ? *strand : make_strand_executor(m_runtime));
    timer->expires_after(delay);
    timer->async_wait(
        [timer, state, on = std::move(on), on_strand = strand.has_value()](boost::system::error_code error) {
            if (error)
                return;
            if (!on)
                state->fire();
            else if (on_strand)
                on->run_here([&state] { state->fire(); });
            else
                on->post([state] { state->fire(); });
        });
    std::weak_ptr<asio::steady_timer> waiting = timer;
    return std::make_unique<StateTimer>(std::move(state), [waiting = std::move(waiting)] {
        if (auto timer = waiting.lock())
            asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    });
}

struct ManualClock::Entry {
    TimePoint due;
    uint64_t order = 0;
    std::optional<Sequence> on;
    std::shared_ptr<TimerState> state;
};

ManualClock::~ManualClock() = default;

Clock::TimePoint ManualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

std::unique_ptr<Timer> ManualClock::start_timer(Duration delay, std::function<void()> task, std::optional<Sequence> on)
{
    auto state = std::make_shared<TimerState>(std::move(task));
    std::lock_guard lock(m_mutex);
    auto entry
        = std::make_shared<Entry>(Entry { m_now + std::max(delay, Duration::zero()), m_next_order++, on, state });
    m_entries.push_back(std::move(entry));
    return std::make_unique<StateTimer>(std::move(state));
}

void ManualClock::advance(Duration step)
{
    TimePoint target;
    {
        std::lock_guard lock(m_mutex);
        target = m_now + step;
    }
    while (true) {
        std::shared_ptr<Entry> next;
        {
            std::lock_guard lock(m_mutex);
            std::erase_if(m_entries, [](auto const& entry) { return entry->state->done(); });
            auto earliest = std::min_element(m_entries.begin(), m_entries.end(),
                [](auto const& a, auto const& b) { return std::tie(a->due, a->order) < std::tie(b->due, b->order); });
            if (earliest == m_entries.end() || (*earliest)->due > target) {
                m_now = target;
                return;
            }
            next = *earliest;
            m_entries.erase(earliest);
            // A task sees the time it was due at.
            m_now = std::max(m_now, next->due);
        }
        if (next->on)
            next->on->post([state = next->state] { state->fire(); });
        else
            next->state->fire();
    }
}

std::optional<Clock::TimePoint> ManualClock::next_due() const
{
    std::lock_guard lock(m_mutex);
    std::optional<TimePoint> earliest;
    for (auto const& entry : m_entries) {
        if (!entry->state->done() && (!earliest || entry->due < *earliest))
            earliest = entry->due;
    }
    return earliest;
}

size_t ManualClock::pending() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [](auto const& entry) { return !entry->state->done(); }));
}

} // namespace zephrin
