#include "agent/turn/turn_waits.h"

#include "agent/turn/tool_call.h"

namespace zephrin::agent {

void TurnWaits::ask_consent(DecideConsent const& decide, ConsentQuery const& query, std::function<void(bool)> done)
{
    if (decide)
        return decide(query, std::move(done));
    done(query.read_only);
}

} // namespace zephrin::agent
