#pragma once

// A child run to its end for a test's set-up and checks: the runner's one form
// (process::run_async) on a runtime the calling thread turns, so that a test keeps no
// runner of its own. The run's time limit and kill grace are real time, as in the program.

#include "base/process/process.h"
#include "support/turned_runtime.h"

#include <functional>
#include <utility>

namespace zephrin::test_support {

// On `turned`, with its completion on a sequence of that runtime.
inline ErrorOr<process::Output> run_child(TurnedRuntime& turned, process::RunOptions options)
{
    return turned.wait<ErrorOr<process::Output>>(
        [&](Sequence sequence, std::function<void(ErrorOr<process::Output>)> done) {
            process::run_async(turned.runtime, std::move(options), std::move(sequence), std::move(done));
        });
}

// On a runtime of its own, made for the run: a turned runtime starts no worker thread.
inline ErrorOr<process::Output> run_child(process::RunOptions options)
{
    TurnedRuntime turned;
    return run_child(turned, std::move(options));
}

} // namespace zephrin::test_support
