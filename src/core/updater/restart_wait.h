#pragma once

#include "base/clock.h"
#include "shell/invoke.h"

#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace zephrin::shell {
class App;
}

namespace zephrin::updater {

// The restart_app calls waiting for the restart that replaces the process. A restart
// never answers them; one that does not come within the limit (nothing came of the
// request) answers null then, on a timer of the clock rather than on a thread that
// sleeps. Calls still waiting when the waits go (the runtime stopped first) are
// answered null at that point. Any thread.
class RestartWaits {
public:
    static constexpr std::chrono::minutes LIMIT { 1 };

    explicit RestartWaits(Clock&);
    ~RestartWaits();
    RestartWaits(RestartWaits const&) = delete;
    RestartWaits& operator=(RestartWaits const&) = delete;

    void add(shell::Responder);
    size_t pending() const;

private:
    struct Wait {
        shell::Responder responder;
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
