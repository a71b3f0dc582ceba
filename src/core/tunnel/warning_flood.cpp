/*
 * Splits warnings between logged and counted; m_last_warning moves on for left-out ones too, so a
 * steady flood never ends.
 */
#include "core/tunnel/warning_flood.h"

namespace zephrin::tunnel {

WarningFlood::Verdict WarningFlood::note(TimePoint now)
{
    if (m_last_warning && now - *m_last_warning >= QUIET)
        m_written = 0;
    m_last_warning = now;
    if (m_written < FIRST_LINES) {
        ++m_written;
        return Verdict::Write;
    }
    ++m_left_out;
    return Verdict::LeftOut;
}

} // namespace zephrin::tunnel
