#pragma once

#include "base/async/clock.h"
#include "base/async/task.h"
#include "core/bluetooth/ble_client.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_manager.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

// What is Bluetooth's own in the manager's waits, which are base/async/task.h's: a client's
// failure and a passed limit as the command's errors, and the wait for the next
// notification. Internal to the module.
namespace zephrin::bluetooth {

inline Clock::Duration seconds(uint64_t count) { return std::chrono::seconds(static_cast<int64_t>(count)); }

// A client operation's outcome under a limit as the command's: its value, the client's
// failure converted, or the time-out.
template<typename T> ErrorOr<T> command_outcome(std::optional<ErrorOr<T>> outcome)
{
    if (!outcome)
        return std::unexpected(ble_errors::timeout());
    if (!*outcome)
        return std::unexpected(ble_errors::from_client(outcome->error().message));
    return std::move(**outcome);
}

template<typename T> Task<std::optional<ErrorOr<T>>> BleManager::within(Pending<T> pending, Clock::Duration limit)
{
    return with_deadline<ErrorOr<T>>(*m_context.clock, limit, std::move(pending), &m_stop);
}

template<typename T> Task<ErrorOr<T>> BleManager::timed(Pending<T> pending, uint64_t limit_seconds)
{
    co_return command_outcome(co_await within(std::move(pending), seconds(limit_seconds)));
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

namespace stream_wait {

    // The race of the stream's next item (or its end, when that counts) and the deadline.
    // Not a coroutine, so the lambdas it hands on are made outside every co_await.
    inline Task<std::optional<std::variant<Done, Done>>> next_item_or_deadline(NotificationStream& stream,
        EndCounts ends, Clock& clock, Clock::TimePoint deadline, std::function<bool()> pick, StopSource& stop)
    {
        auto timer = std::make_shared<std::unique_ptr<Timer>>();
        return first_of<Done, Done>(
            [&stream, ends](std::function<void(Done)> done) { stream.when_ready(ends, [done] { done(Done {}); }); },
            [&clock, deadline, timer](std::function<void(Done)> done) {
                *timer = clock.start_timer(
                    std::max(deadline - clock.now(), Clock::Duration::zero()), [done] { done(Done {}); });
            },
            std::move(pick), &stop);
    }

} // namespace stream_wait

// The next notification or the deadline, whichever comes first; when both are ready the
// side is taken at random (the context's coin). With EndCounts::No an ended stream leaves
// only the deadline to wait for. The program's stop counts as the deadline.
inline Task<StreamWait> BleManager::next_or_deadline(
    NotificationStream& stream, Clock::TimePoint deadline, EndCounts ends)
{
    auto side
        = co_await stream_wait::next_item_or_deadline(stream, ends, *m_context.clock, deadline, m_context.coin, m_stop);
    stream.stop_waiting();
    bool item = stream.has_item();
    if (!side || m_stop.stopped()) {
        // The stop is a deadline that has passed: an item that is there too may still be
        // taken, neither side preferred.
        if (item)
            item = m_context.coin ? m_context.coin() : fair_coin();
        if (item)
            co_return StreamWait { Awaited::Item, std::move(*stream.take()) };
        co_return StreamWait { Awaited::Deadline, {} };
    }
    if (side->index() == 1)
        co_return StreamWait { Awaited::Deadline, {} };
    if (item)
        co_return StreamWait { Awaited::Item, std::move(*stream.take()) };
    co_return StreamWait { Awaited::Ended, {} };
}

} // namespace zephrin::bluetooth
