// The first turn of curl for a request, taken on the thread that started the request
// when nobody drives curl meanwhile (base/http/http_gate.h).

#include "base/http/http_transfer.h"

namespace zephrin::http::detail {

void Driver::begin(std::shared_ptr<AsyncTransfer> const& transfer)
{
    // Inside a task of the strand this may be inside a callback of curl, which must not
    // be entered again: the hop begins as a task of its own.
    if (!m_gate.held_here()) {
        bool begun = false;
        auto here = [&] { begun = m_begins_waiting.load() == 0 && transfer->begin_here(); };
        if (m_gate.try_run(here) && begun)
            return;
    }
    ++m_begins_waiting;
    asio::post(m_strand, [this, transfer] {
        --m_begins_waiting;
        transfer->begin_hop();
    });
}

// On the thread that started the request, holding the driver's gate: the first hop
// begins here when its first turn of curl only sends on a connection (or opens one
// without blocking): curl is set up, the hop is plain http and needs no name looked
// up. Anything else (loading libcurl, a look-up, a TLS handshake) stays on the
// client's thread. False when the hop has not begun.
bool AsyncTransfer::begin_here()
{
    if (m_state == State::Done || m_driver.stopping() || !m_driver.multi() || m_hop.url.scheme() != "http")
        return false;
    auto proxy = proxy_from_environment(m_hop.url.scheme());
    if (!names_to_look_up(m_hop.url, proxy.proxy, proxy.no_proxy).empty())
        return false;
    begin_hop();
    return true;
}

} // namespace zephrin::http::detail
