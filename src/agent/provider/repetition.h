#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A model can fall into a loop and write the same words until its output limit. The
// detector watches one channel of a streamed reply (content or reasoning) and reports
// such a loop early so the stream can be stopped.
namespace zephrin::agent {

struct RepetitionHit {
    // The first tokens of the repeated unit (at most 24) joined by blanks, at most 180
    // UTF-16 units.
    std::string detail;
    // Tokens in the repeated unit.
    uint64_t period { 0 };
    // Consecutive copies the matching rule asked for.
    uint64_t repeats { 0 };

    bool operator==(RepetitionHit const&) const = default;
};

// One per channel and reply, used on the stream's task only. It keeps the last 24000
// UTF-16 units of the channel and, after every 32 new units, looks whether the token
// sequence of that window ends in repeated copies of a unit that holds a word. A check
// costs time proportional to the window, never to the whole reply.
class RepetitionDetector {
public:
    // The recent text of the channel: at most 24000 UTF-16 units, or 24001 when a
    // character of two units straddles the cut.
    std::string_view window() const { return std::string_view(m_buffer).substr(m_start); }
    uint64_t units_since_check() const { return m_units_since_check; }

private:
    friend std::optional<RepetitionHit> repetition_detector_push(RepetitionDetector&, std::string_view);

    // The window is m_buffer from m_start on; the front is dropped lazily so a stream
    // of small pieces does not move the whole window each time.
    std::string m_buffer;
    size_t m_start { 0 };
    uint64_t m_window_units { 0 };
    uint64_t m_units_since_check { 0 };
};

// Feeds one piece of the channel's text; a hit when the window now ends in a loop. The
// detector is never reset, so later pieces may report the same loop again.
std::optional<RepetitionHit> repetition_detector_push(RepetitionDetector& detector, std::string_view text);

} // namespace zephrin::agent
