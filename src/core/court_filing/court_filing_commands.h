#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::court_filing {

// Binds `pct_proxy_request`, whose exchange waits on the runtime (pct_proxy.h).
void bind_court_filing_commands(bridge::Dispatcher&);

} // namespace zephrin::court_filing
