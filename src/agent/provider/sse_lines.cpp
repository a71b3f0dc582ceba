#include "agent/provider/sse_lines.h"

#include "base/unicode.h"

#include <algorithm>

namespace zephrin::agent {

std::optional<std::string> SseLineReader::next_line()
{
    // Bytes already looked at hold no line feed: a long line arriving in many pieces is
    // scanned once, not once per piece.
    auto end = m_buffer.find('\n', std::max(m_start, m_scanned));
    if (end == std::string::npos) {
        m_buffer.erase(0, m_start);
        m_start = 0;
        m_scanned = m_buffer.size();
        return std::nullopt;
    }
    std::string_view line = std::string_view(m_buffer).substr(m_start, end - m_start);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto text = unicode::decode_utf8_lossy(line);
    m_start = end + 1;
    m_scanned = m_start;
    if (m_start > m_buffer.size() / 2) {
        m_buffer.erase(0, m_start);
        m_start = 0;
        m_scanned = 0;
    }
    return text;
}

std::string read_error_body(http::ResponseStream& stream, size_t limit)
{
    std::string body;
    while (body.size() < limit) {
        auto chunk = stream.next_chunk();
        if (!chunk)
            return {};
        if (!*chunk)
            break;
        body += **chunk;
    }
    return unicode::decode_utf8_lossy(body);
}

bool is_idle_timeout(Error const& error)
{
    return error.kind == ErrorKind::Timeout && error.detail == http::IDLE_TIMEOUT_DETAIL;
}

} // namespace zephrin::agent
