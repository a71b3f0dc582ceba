#pragma once

#include "base/clock.h"
#include "core/bluetooth/ble_client.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_manager.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>

// How the manager waits: a completion, a stream item or an alarm of the clock, all
// seen through one Signal, never a sleep. Internal to the module.
namespace zephrin::bluetooth {

// Rings once the clock reaches `at`; ringing wakes the signal's waiters. Destroying it
// cancels the timer, so the signal must outlive it.
class Alarm {
public:
    Alarm(Clock& clock, Clock::TimePoint at, Signal& signal)
    {
        if (at <= clock.now()) {
            m_rang = true;
            return;
        }
        m_timer = clock.start_timer(at - clock.now(), [this, &signal] {
            std::lock_guard lock(signal.mutex);
            m_rang = true;
            signal.wake.notify_all();
        });
    }
    ~Alarm() { m_timer.reset(); }
    Alarm(Alarm const&) = delete;
    Alarm& operator=(Alarm const&) = delete;

    bool rang() const { return m_rang; }

private:
    std::atomic<bool> m_rang { false };
    std::unique_ptr<Timer> m_timer;
};

// The waits in progress, so that the program's stop can end them: a waiter registers
// its signal with the signal's mutex released, and a stop marks the registry, then
// locks each registered signal to wake it. A waiter checks the mark under its own
// mutex before it sleeps, so a wake cannot fall between the check and the sleep.
class WaitRegistry {
public:
    void add(Signal& signal)
    {
        std::lock_guard lock(m_mutex);
        m_waiting.insert(&signal);
    }
    void remove(Signal& signal)
    {
        std::lock_guard lock(m_mutex);
        // One entry: two waiters may share a signal.
        m_waiting.erase(m_waiting.find(&signal));
    }
    bool stopped() const { return m_stopped.load(); }
    void stop()
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        for (auto* signal : m_waiting) {
            std::lock_guard wake(signal->mutex);
            signal->wake.notify_all();
        }
    }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_stopped { false };
    std::multiset<Signal*> m_waiting;
};

// Waits under `lock` until `ready()`, or until the program stops; in tests the
// context's idle hook moves time on. No timed wake-ups: completions, stream items,
// alarms of the clock and the program's stop (WaitRegistry) wake the waiter.
template<typename Ready>
void block(WaitContext const& context, Signal& signal, std::unique_lock<std::mutex>& lock, Ready ready)
{
    auto stopping = [&] { return context.waits->stopped() || (context.stopping && context.stopping()); };
    if (ready() || stopping())
        return;
    if (context.idle) {
        while (!ready() && !stopping()) {
            lock.unlock();
            context.idle();
            lock.lock();
        }
        return;
    }
    // Registered with the signal's mutex released: the registry locks it to wake it.
    lock.unlock();
    context.waits->add(signal);
    lock.lock();
    while (!ready() && !stopping())
        signal.wake.wait(lock);
    lock.unlock();
    context.waits->remove(signal);
    lock.lock();
}

inline Clock::Duration seconds(uint64_t count) { return std::chrono::seconds(static_cast<int64_t>(count)); }

// The operation's outcome, or nothing when `limit` passed first (the operation is then
// abandoned).
template<typename T>
std::optional<ClientResult<T>> bounded(WaitContext const& context, Pending<T> pending, Clock::Duration limit)
{
    auto& state = pending.state();
    Alarm alarm(*context.clock, context.clock->now() + limit, state.signal);
    std::unique_lock lock(state.signal.mutex);
    block(context, state.signal, lock, [&] { return state.result.has_value() || alarm.rang(); });
    if (state.result)
        return std::move(*state.result);
    return std::nullopt;
}

// One client operation under a limit of whole seconds: its value, the client's
// failure converted, or the time-out.
template<typename T> ErrorOr<T> with_timeout(WaitContext const& context, Pending<T> pending, uint64_t limit_seconds)
{
    auto outcome = bounded(context, std::move(pending), seconds(limit_seconds));
    if (!outcome)
        return std::unexpected(ble_errors::timeout());
    if (!*outcome)
        return std::unexpected(ble_errors::from_client(outcome->error().message));
    return std::move(**outcome);
}

inline void pause(WaitContext const& context, Clock::Duration duration)
{
    Signal signal;
    Alarm alarm(*context.clock, context.clock->now() + duration, signal);
    std::unique_lock lock(signal.mutex);
    block(context, signal, lock, [&] { return alarm.rang(); });
}

inline bool flip(WaitContext const& context)
{
    if (context.coin)
        return context.coin();
    thread_local std::minstd_rand generator { std::random_device {}() };
    return (generator() & 1) != 0;
}

enum class Awaited : uint8_t {
    Item,
    Deadline,
    Ended,
};

struct StreamWait {
    Awaited what;
    Notification item;
};

// The next notification or the deadline, whichever comes first; when both are ready
// the side is taken at random. With `ended_counts` false an ended stream leaves only
// the deadline to wait for.
inline StreamWait next_or_deadline(
    WaitContext const& context, NotificationStream& stream, Clock::TimePoint deadline, bool ended_counts = true)
{
    auto& signal = stream.signal();
    Alarm alarm(*context.clock, deadline, signal);
    std::unique_lock lock(signal.mutex);
    block(context, signal, lock,
        [&] { return stream.has_item_locked() || alarm.rang() || (ended_counts && stream.ended_locked()); });
    bool item = stream.has_item_locked();
    if (item && alarm.rang())
        item = flip(context);
    if (item)
        return { Awaited::Item, stream.pop_locked() };
    if (alarm.rang())
        return { Awaited::Deadline, {} };
    return { Awaited::Ended, {} };
}

// Takes and drops whatever the stream holds right now.
inline void drain(NotificationStream& stream)
{
    std::lock_guard lock(stream.signal().mutex);
    while (stream.has_item_locked())
        stream.pop_locked();
}

} // namespace zephrin::bluetooth
