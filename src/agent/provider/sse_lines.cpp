#include "agent/provider/sse_lines.h"

#include "base/text/unicode.h"

#include <algorithm>
#include <utility>

namespace zephrin::agent {

namespace {

    // Lines from this size on leave in the reader's buffer itself.
    constexpr size_t HANDOVER_SIZE = 64 * 1024;

} // namespace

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
    if (m_start == 0 && line.size() >= HANDOVER_SIZE && unicode::is_valid_utf8(line)) {
        // A long line (a whole reply in one event) is handed over in the buffer that
        // gathered it, not copied: the copy would double what the line costs, and the
        // buffer would keep its size for the rest of the stream.
        std::string rest = m_buffer.substr(end + 1);
        std::string text = std::exchange(m_buffer, std::move(rest));
        text.resize(line.size());
        m_scanned = 0;
        return text;
    }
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

bool is_idle_timeout(Error const& error)
{
    return error.kind == ErrorKind::Timeout && error.detail == http::IDLE_TIMEOUT_DETAIL;
}

} // namespace zephrin::agent
