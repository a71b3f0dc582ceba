#pragma once

#include "base/clock.h"
#include "base/task.h"
#include "core/bluetooth/ble_client.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

// How the manager's commands wait: each wait is `co_await`ed and ends with a
// completion, a stream item, a deadline of the clock or the program's stop, whichever
// comes first. The command is suspended meanwhile and resumed as a task of its
// sequence, holding no thread (tests turn the runtime and move a manual clock with
// base/task.h's run_to_end). Internal to the module.
namespace zephrin::bluetooth {

// One wait suspended on the runtime. Whichever of the watched state, the deadline's
// timer and the program's stop comes first claims it; the claim posts the resumption
// to the sequence, except the stop's, which resumes the command at once on the thread
// that stops (the runtime drops posts from then on). Resumed at most once.
struct WaitState {
    WaitState(std::coroutine_handle<> handle_, Sequence resume_on_)
        : handle(handle_)
        , resume_on(std::move(resume_on_))
    {
    }

    std::coroutine_handle<> handle;
    Sequence resume_on;
    std::atomic<bool> claimed { false };
    std::atomic<bool> resumed { false };
    // Touched by the waiting command only.
    std::unique_ptr<Timer> timer;

    void resume_once()
    {
        if (!resumed.exchange(true))
            handle.resume();
    }
};

inline void wake(std::shared_ptr<WaitState> const& state)
{
    if (!state->claimed.exchange(true))
        state->resume_on.post([state] { state->resume_once(); });
}

// The waits suspended on the runtime, so that the program's stop can end them. From
// the stop on, every wait ends at once as if its deadline had passed.
class WaitRegistry {
public:
    // False when the program stops already: the wait must not suspend.
    bool add(std::shared_ptr<WaitState> const& state)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return false;
        m_waiting.insert(state);
        return true;
    }
    void remove(std::shared_ptr<WaitState> const& state)
    {
        std::lock_guard lock(m_mutex);
        m_waiting.erase(state);
    }
    bool stopped() const { return m_stopped.load(); }
    void stop()
    {
        std::vector<std::shared_ptr<WaitState>> waiting;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            waiting.assign(m_waiting.begin(), m_waiting.end());
        }
        // Without the registry's mutex: a resumed command removes its wait.
        for (auto const& state : waiting) {
            state->claimed = true;
            state->resume_once();
        }
    }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_stopped { false };
    std::set<std::shared_ptr<WaitState>> m_waiting;
};

inline bool stopping(WaitContext const& context)
{
    return context.waits->stopped() || (context.stopping && context.stopping());
}

// Awaits whichever comes first: `ready()` (asked with the signal's mutex held, at the
// start and at every change the signal reports; no signal, never ready), the deadline
// on the context's clock, or the program's stop. Resumes with `outcome(rang)`, where
// `rang` tells whether the deadline had passed (or the program stopped) by then; the
// outcome reads the state itself.
template<typename Ready, typename Outcome> class Wait {
public:
    Wait(WaitContext const& context, Signal* signal, Clock::TimePoint deadline, Ready ready, Outcome outcome)
        : m_context(context)
        , m_signal(signal)
        , m_deadline(deadline)
        , m_ready(std::move(ready))
        , m_outcome(std::move(outcome))
    {
    }

    bool await_ready() { return over(); }

    template<typename Promise> bool await_suspend(std::coroutine_handle<Promise> handle)
    {
        // A command resumes on the sequence its task was started on (base/task.h).
        auto const& sequence = handle.promise().sequence;
        VERIFY(sequence.has_value());
        auto state = std::make_shared<WaitState>(handle, *sequence);
        m_state = state;
        // The command runs on the sequence its wakes post to, so none of them resumes it
        // before this returns; only the stop may, once the wait is registered, which
        // comes last.
        auto now = m_context.clock->now();
        state->timer = m_context.clock->start_timer(
            std::max(m_deadline - now, Clock::Duration::zero()), [state] { wake(state); });
        if (m_signal) {
            std::lock_guard lock(m_signal->mutex);
            m_signal->watcher = [state, ready = m_ready] {
                if (ready())
                    wake(state);
            };
            if (m_ready())
                wake(state);
        }
        if (!m_context.waits->add(state)) {
            // Stopping: carry on at once, and a wake already posted finds it resumed.
            state->resumed = true;
            release();
            return false;
        }
        return true;
    }

    auto await_resume()
    {
        release();
        return m_outcome(stopping(m_context) || m_context.clock->now() >= m_deadline);
    }

private:
    bool over()
    {
        if (stopping(m_context) || m_context.clock->now() >= m_deadline)
            return true;
        if (!m_signal)
            return false;
        std::lock_guard lock(m_signal->mutex);
        return m_ready();
    }

    void release()
    {
        if (!m_state)
            return;
        if (m_signal) {
            std::lock_guard lock(m_signal->mutex);
            m_signal->watcher = nullptr;
        }
        m_state->timer.reset();
        m_context.waits->remove(m_state);
        m_state.reset();
    }

    WaitContext const& m_context;
    Signal* m_signal;
    Clock::TimePoint m_deadline;
    Ready m_ready;
    Outcome m_outcome;
    std::shared_ptr<WaitState> m_state;
};

inline Clock::Duration seconds(uint64_t count) { return std::chrono::seconds(static_cast<int64_t>(count)); }

// The operation's outcome, or nothing when `limit` passed first (the operation is then
// abandoned).
template<typename T> auto bounded(WaitContext const& context, Pending<T> pending, Clock::Duration limit)
{
    auto* state = &pending.state();
    return Wait(
        context, &state->signal, context.clock->now() + limit, [state] { return state->result.has_value(); },
        [pending](bool) -> std::optional<ErrorOr<T>> {
            auto& state = pending.state();
            std::lock_guard lock(state.signal.mutex);
            if (state.result)
                return std::move(*state.result);
            return std::nullopt;
        });
}

// One client operation under a limit of whole seconds: its value, the client's
// failure converted, or the time-out.
template<typename T> auto with_timeout(WaitContext const& context, Pending<T> pending, uint64_t limit_seconds)
{
    auto* state = &pending.state();
    return Wait(
        context, &state->signal, context.clock->now() + seconds(limit_seconds),
        [state] { return state->result.has_value(); },
        [pending](bool) -> ErrorOr<T> {
            auto& state = pending.state();
            std::lock_guard lock(state.signal.mutex);
            if (!state.result)
                return std::unexpected(ble_errors::timeout());
            if (!*state.result)
                return std::unexpected(ble_errors::from_client(state.result->error().message));
            return std::move(**state.result);
        });
}

inline auto pause(WaitContext const& context, Clock::Duration duration)
{
    return Wait(
        context, nullptr, context.clock->now() + duration, [] { return false; }, [](bool) { return Done {}; });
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
// the deadline to wait for. The program's stop counts as the deadline.
inline auto next_or_deadline(
    WaitContext const& context, NotificationStream& stream, Clock::TimePoint deadline, bool ended_counts = true)
{
    return Wait(
        context, &stream.signal(), deadline,
        [&stream, ended_counts] { return stream.has_item_locked() || (ended_counts && stream.ended_locked()); },
        [&context, &stream](bool rang) -> StreamWait {
            std::lock_guard lock(stream.signal().mutex);
            bool item = stream.has_item_locked();
            if (item && rang)
                item = flip(context);
            if (item)
                return { Awaited::Item, stream.pop_locked() };
            if (rang)
                return { Awaited::Deadline, {} };
            return { Awaited::Ended, {} };
        });
}

// Takes and drops whatever the stream holds right now.
inline void drain(NotificationStream& stream)
{
    std::lock_guard lock(stream.signal().mutex);
    while (stream.has_item_locked())
        stream.pop_locked();
}

} // namespace zephrin::bluetooth
