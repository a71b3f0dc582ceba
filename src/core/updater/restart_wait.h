#pragma once

#include "base/async/clock.h"

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace zephrin::shell {
class App;
}

namespace zephrin::updater {

// The restart_app calls waiting for the restart that replaces the process. A restart
// never ends them; one that does not come within the limit (nothing came of the
// request) ends each wait then, on a timer of the clock rather than on a thread that
// sleeps. Waits still there when the waits go (the runtime stopped first) end at that
// point. Each wait's `ended` is called once, on any thread.
class RestartWaits {
public:
    static constexpr std::chrono::minutes LIMIT { 1 };

    explicit RestartWaits(Clock&);
    ~RestartWaits();
    RestartWaits(RestartWaits const&) = delete;
    RestartWaits& operator=(RestartWaits const&) = delete;

    void add(std::function<void()> ended);
    size_t pending() const;

private:
    struct Wait {
        std::function<void()> ended;
        std::unique_ptr<Timer> timer;
    };

    void expire(std::list<Wait>::iterator);

    Clock& m_clock;
    mutable std::mutex m_mutex;
    std::list<Wait> m_waits;
};

// The application's waits, made on first use (managed state).
RestartWaits& restart_waits(shell::App&);

} // namespace zephrin::updater
