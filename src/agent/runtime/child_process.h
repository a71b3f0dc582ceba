#pragma once

#include "agent/text/text.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/process/process.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// One child process run for a tool: both outputs captured apart with bounded memory, a
// time-out, a stop when the turn is cancelled, a kill that reaches the whole tree and a
// short grace after it so that output already written is not lost.
namespace zephrin::agent {

struct ProcessRunResult {
    std::string stdout_text;
    std::string stderr_text;
    // Why the child could not start (its message the system's reason); nothing else is
    // set then.
    std::optional<Error> start_error;
    // The child's own exit code; none when a signal ended it.
    std::optional<int32_t> exit_code;
    bool timed_out = false;
    bool cancelled = false;
};

// The time-out argument of a tool in milliseconds: a number, a numeric text, null or a
// boolean, clamped to [1000, maximum]; anything unusable gives the default.
double parse_timeout_ms(Json const* value, double default_ms, double maximum_ms);

// Runs the child to its end, its time-out or the cancellation without a thread held
// meanwhile: its pipes and exit are awaited on the runtime, the result on the awaiting
// step's sequence. Never fails; every failure is described by the result. A step that
// goes while it waits (the runtime shuts down first) kills the child's tree.
Task<ProcessRunResult> run_child_process(
    Runtime&, process::SpawnOptions const&, double timeout_ms, std::stop_token cancel);

// A stream's text as it is read: decoded as UTF-8 (a character split between reads is
// decoded once; ill-formed bytes become U+FFFD) and cut in the middle to 60000 UTF-16
// units each time it passes 120000, so a chatty child costs bounded memory.
class CappedStreamText {
public:
    void append(std::string_view bytes);
    std::string finish();

private:
    std::string m_text;
    uint64_t m_units = 0;
    Utf8StreamDecoder m_decoder;
};

// The output text of a run: standard output, then "[stderr]" and standard error, each
// without trailing white space and left out when blank.
std::string combine_process_output(std::string_view out, std::string_view err);

} // namespace zephrin::agent
