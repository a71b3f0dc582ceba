#pragma once

#include "base/task.h"

// The turn is written once, as coroutines whose waits (the model's reply, a token count,
// a tool run, a consent answer) are awaited through completions (base/task.h).
namespace zephrin::agent {

template<typename T> using TurnTask = Task<T>;
using zephrin::completion_of;

} // namespace zephrin::agent
