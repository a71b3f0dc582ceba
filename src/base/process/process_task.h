#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/process/process.h"

#include <vector>

// A child's run as a step (base/async/task.h), for code written as tasks.
namespace zephrin::process {

// The output of a child run to its end through run_async, resumed on the awaiting
// step's sequence (a new one for a step started outside every sequence). A step that
// goes while it waits (a deadline overtook it, the runtime stops) kills the child's
// tree, as a stop request of the options' own does.
Task<ErrorOr<Output>> run_to_exit(Runtime&, RunOptions);

// Ends once every child has ended and been reaped, awaited together through
// wait_async, holding no thread; at once when there are none. A step that goes while it
// waits leaves the children to the runtime, which reaps them as they end.
Task<void> wait_for_exits(Runtime&, std::vector<Child>);

} // namespace zephrin::process
