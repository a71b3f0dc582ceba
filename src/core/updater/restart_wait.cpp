#include "core/updater/restart_wait.h"

#include "shell/app.h"

#include <vector>

namespace zephrin::updater {

RestartWaits::RestartWaits(Clock& clock)
    : m_clock(clock)
{
}

RestartWaits::~RestartWaits()
{
    // The timers go first, outside the lock: cancelling waits for one firing now, which
    // takes the lock to remove its own wait.
    std::vector<std::unique_ptr<Timer>> timers;
    {
        std::lock_guard lock(m_mutex);
        for (auto& wait : m_waits)
            timers.push_back(std::move(wait.timer));
    }
    timers.clear();
    std::list<Wait> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_waits);
    }
    for (auto& wait : left)
        wait.ended();
}

void RestartWaits::add(std::function<void()> ended)
{
    std::lock_guard lock(m_mutex);
    auto wait = m_waits.insert(m_waits.end(), Wait { std::move(ended), nullptr });
    // The iterator stays valid until the entry is erased, which only its own timer or
    // the destructor (after cancelling the timer) does.
    wait->timer = m_clock.start_timer(LIMIT, [this, wait] { expire(wait); });
}

void RestartWaits::expire(std::list<Wait>::iterator wait)
{
    std::function<void()> ended;
    std::unique_ptr<Timer> timer;
    {
        std::lock_guard lock(m_mutex);
        ended = std::move(wait->ended);
        // Destroyed outside the lock: it is this very timer, whose own cancel is a no-op.
        timer = std::move(wait->timer);
        m_waits.erase(wait);
    }
    ended();
}

size_t RestartWaits::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_waits.size();
}

RestartWaits& restart_waits(shell::App& app)
{
    if (auto existing = app.state<RestartWaits>())
        return *existing;
    (void)app.manage(std::make_shared<RestartWaits>(app.clock()));
    return *app.state<RestartWaits>();
}

} // namespace zephrin::updater
