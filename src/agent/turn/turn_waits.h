#pragma once

#include "agent/provider/chat_stream.h"
#include "agent/provider/token_counting.h"
#include "agent/tools/agent_tool.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "records/session.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

// Where a turn waits: the runtime and clock its steps' tasks wait on (the model's reply, a
// token count, a tool run), and the consent answer. Each is `co_await`ed in the turn's
// tasks; it runs on the runtime, holding no thread meanwhile, and ends as a task of the
// turn's sequence.
namespace zephrin::agent {

struct ConsentQuery;

// The consent decision: `answered` gets true to let the call run, once, later or at
// once, on any thread.
using DecideConsent = std::function<void(ConsentQuery const&, std::function<void(bool)> answered)>;

// The turn's runtime, its clock (time limits and pauses) and `sequence`, the turn's, where
// its waits end. What an awaited wait reads by reference stays the awaiting step's until
// the wait has ended.
class TurnWaits {
public:
    TurnWaits(Runtime& runtime, Clock& clock, Sequence sequence)
        : m_runtime(runtime)
        , m_clock(clock)
        , m_sequence(std::move(sequence))
    {
    }

    // Asks `decide` when the turn has one, else allows only read-only calls. An answer
    // that can no longer come (every holder of it went) ends the turn's step where it waits.
    static Task<bool> decide(DecideConsent const& decide, ConsentQuery const& query);

    // Where the turn's waits go: the model's stream, its counts, its tools' runs and the
    // short file work of the checks that look at the workspace (on_blocking_pool).
    Runtime& runtime() const { return m_runtime; }
    Clock& clock() const { return m_clock; }
    Sequence const& sequence() const { return m_sequence; }

private:
    Runtime& m_runtime;
    Clock& m_clock;
    Sequence m_sequence;
};

} // namespace zephrin::agent
