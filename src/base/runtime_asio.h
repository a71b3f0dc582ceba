#pragma once

// The asio side of the runtime, for the .cpp files that drive sockets, descriptors
// and timers on it. Headers never include this.

#include "base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <optional>

namespace zephrin {

// An executor of the worker threads: a handler runs on any worker.
boost::asio::any_io_executor worker_executor(Runtime&);

// The strand behind a sequence of the runtime; nothing for a sequence over another
// loop (the UI thread), which has no asio executor.
std::optional<boost::asio::any_io_executor> strand_of(Sequence const&);

// A new strand of the workers, for one object's own handlers.
boost::asio::any_io_executor make_strand_executor(Runtime&);

} // namespace zephrin
