#pragma once

#include "base/error.h"
#include "base/http/http_client.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The pieces every reader of a server-sent-event stream in the agent shares: the body
// cut into lines as its pieces arrive, and the client's idle limit told apart from its
// other time-outs. Not thread-safe; one reader per stream.
namespace zephrin::agent {

// Cuts a byte stream into lines at each line feed. A line is decoded as UTF-8 with
// ill-formed sequences replaced (a character split between two pieces is decoded once,
// whole, because only complete lines are decoded) and loses one carriage return at its
// end, so CR LF and LF end lines alike; a lone carriage return stays in the text.
class SseLineReader {
public:
    void push(std::string_view bytes) { m_buffer.append(bytes); }

    // The next complete line, or nothing until a line feed arrives.
    std::optional<std::string> next_line();

    // The bytes after the last line feed: an unfinished line.
    std::string_view pending() const { return std::string_view(m_buffer).substr(m_start); }

private:
    std::string m_buffer;
    // Where the unread part of the buffer starts; the read part is dropped once it is
    // most of the buffer, so a long stream costs no quadratic copying.
    size_t m_start = 0;
    // Where the search for the next line feed resumes.
    size_t m_scanned = 0;
};

// Whether the client gave up because no data came within the request's idle limit.
bool is_idle_timeout(Error const&);

} // namespace zephrin::agent
