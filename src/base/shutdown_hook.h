#pragma once

#include <functional>
#include <memory>

namespace zephrin {

class Runtime;

// Runs `task` when the runtime's shutdown() begins, before it joins the pools, on the
// thread that shuts down (at once when the runtime has stopped already); dropping the
// handle first unregisters it, and the handle must not outlive the runtime. For the one
// kind of work that still waits on a pool thread for a signal of its own (a device's
// reply): the task wakes it so that the join cannot wait for ever. A task must not
// register or drop a handle.
[[nodiscard]] std::shared_ptr<void> on_shutdown(Runtime&, std::function<void()> task);

} // namespace zephrin
