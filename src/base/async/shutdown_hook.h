#pragma once

#include <functional>
#include <memory>

namespace zephrin {

class Runtime;

// Runs `task` when the runtime's shutdown() begins, before it joins the pools, on the
// thread that shuts down (at once when the runtime has stopped already); dropping the
// handle first unregisters it, and the handle must not outlive the runtime (a service
// of the workers' loop may hold it: it goes before the hooks do). For work that waits on
// a pool thread for a signal of its own (a device's reply), whose task wakes it so that
// the join cannot wait for ever, and for a thread of a service's own that must end
// before the workers' do. A task must not register or drop a handle.
[[nodiscard]] std::shared_ptr<void> on_shutdown(Runtime&, std::function<void()> task);

} // namespace zephrin
