#include "agent/provider/sse_lines.h"

#include "base/unicode.h"

namespace zephrin::agent {

std::optional<std::string> SseLineReader::next_line()
{
    auto end = m_buffer.find('\n', m_start);
    if (end == std::string::npos) {
        m_buffer.erase(0, m_start);
        m_start = 0;
        return std::nullopt;
    }
    std::string_view line = std::string_view(m_buffer).substr(m_start, end - m_start);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    auto text = unicode::decode_utf8_lossy(line);
    m_start = end + 1;
    if (m_start > m_buffer.size() / 2) {
        m_buffer.erase(0, m_start);
        m_start = 0;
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
    return error.kind == ErrorKind::Timeout && error.message == http::IDLE_TIMEOUT_TEXT;
}

} // namespace zephrin::agent
