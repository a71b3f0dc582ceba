#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace zephrin::tunnel {

// How the warnings that the far end's datagrams cause reach the log: the first
// FIRST_LINES of a flood one line each, as they come, then, while it lasts, one line a
// second with the count of those left out. Anyone who can send to the tunnel's port
// could otherwise write a log line, and send the page a log event, per forged
// datagram. A flood ends once QUIET has passed without a warning; the next one starts
// with its first lines again. Pure; not thread-safe.
class WarningFlood {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr size_t FIRST_LINES = 10;
    // How long after the first warning left out its count is written.
    static constexpr std::chrono::seconds SUMMARY_AFTER { 1 };
    static constexpr std::chrono::seconds QUIET { 60 };

    enum class Verdict {
        Write, // the warning's own line
        LeftOut, // counted instead; take_left_out() gives the count for the summary
    };
    // One more warning, at `now`.
    Verdict note(TimePoint now);
    // The count of warnings left out since the last summary, which it resets.
    uint64_t take_left_out() { return std::exchange(m_left_out, 0); }

private:
    std::optional<TimePoint> m_last_warning;
    size_t m_written = 0;
    uint64_t m_left_out = 0;
};

} // namespace zephrin::tunnel
