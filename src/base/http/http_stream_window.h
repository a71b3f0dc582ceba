#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace zephrin::http::detail {

// How far a streaming request's body may run ahead of its consumer. The transfer's
// strand hands pieces over and pauses the transfer while more than `limit` bytes wait;
// the consumer, on its own sequence, releases each piece once handled and wakes the
// transfer when the backlog is down again. The two sides run at the same time on
// different threads, so each publishes its own step before it reads the other's
// (sequentially consistent atomics): whichever acts second sees the first, and a
// pause is never left without the release that wakes it.
class StreamWindow {
public:
    // `between_steps`, for tests only, runs inside should_pause after the backlog was
    // first found too large and before the pause is published: the moment at which a
    // consumer catching up is easiest to miss.
    explicit StreamWindow(uint64_t limit, std::function<void()> between_steps = {})
        : m_limit(limit)
        , m_between_steps(std::move(between_steps))
    {
    }

    // Strand, before a piece is handed over: whether the transfer pauses instead. When
    // it does, a later release() or resume_now() says when it may go on.
    bool should_pause()
    {
        if (m_unconsumed.load() <= m_limit)
            return false;
        if (m_between_steps)
            m_between_steps();
        m_paused.store(true);
        // A consumer that caught up before it could see the pause has woken nobody.
        if (m_unconsumed.load() <= m_limit) {
            m_paused.store(false);
            return false;
        }
        return true;
    }

    // Strand: a transfer paused for another reason (its consumer asked) is paused here
    // too, so the wake-up finds it.
    void mark_paused() { m_paused.store(true); }

    // Strand: a piece of `size` bytes goes to the consumer.
    void handed_over(uint64_t size) { m_unconsumed += size; }

    // Consumer: the piece has been handled. True when the transfer waits for exactly
    // this to go on, so the caller wakes it.
    bool release(uint64_t size) { return m_unconsumed.fetch_sub(size) - size <= m_limit && m_paused.load(); }

    // Strand, when woken: whether the paused transfer may go on now (the pause is then
    // over). A wake-up that came too early changes nothing; a later release wakes it
    // again.
    bool resume_now()
    {
        if (!m_paused.load() || m_unconsumed.load() > m_limit)
            return false;
        m_paused.store(false);
        return true;
    }

    bool paused() const { return m_paused.load(); }

private:
    uint64_t const m_limit;
    std::function<void()> m_between_steps;
    // Bytes handed over whose handling has not ended.
    std::atomic<uint64_t> m_unconsumed { 0 };
    std::atomic<bool> m_paused { false };
};

} // namespace zephrin::http::detail
