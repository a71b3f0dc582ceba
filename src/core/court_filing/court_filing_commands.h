#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::court_filing {

// Binds `pct_proxy_request`; it runs on the blocking pool.
void bind_court_filing_commands(bridge::Dispatcher&);

} // namespace zephrin::court_filing
