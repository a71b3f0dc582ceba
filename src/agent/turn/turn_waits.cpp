/*
 * Turns a callback-style consent decision into an awaited bool, so the turn's task suspends until
 * the callback is called.
 */
#include "agent/turn/turn_waits.h"

#include "agent/turn/tool_call.h"
#include "base/async/one_shot.h"

namespace zephrin::agent {

Task<bool> TurnWaits::decide(DecideConsent const& decide, ConsentQuery const& query)
{
    if (!decide)
        co_return query.read_only;
    OneShot<bool> answer;
    decide(query, answer.giver());
    co_return co_await answer.given();
}

} // namespace zephrin::agent
