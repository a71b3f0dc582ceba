#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::court_filing {

// Binds `pct_proxy_request`, whose exchange waits on the runtime (pct_proxy.h).
void bind_court_filing_commands(shell::CommandSet&);

} // namespace zephrin::court_filing
