#pragma once

// The asio side of the runtime, for the .cpp files that drive sockets, descriptors
// and timers on it. Headers never include this.

#include "base/async/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zephrin {

// An executor of the worker threads: a handler runs on any worker.
boost::asio::any_io_executor worker_executor(Runtime&);

// The strand behind a sequence of the runtime; nothing for a sequence over another
// loop (the UI thread), which has no asio executor.
std::optional<boost::asio::any_io_executor> strand_of(Sequence const&);

// A new strand of the workers, for one object's own handlers.
boost::asio::any_io_executor make_strand_executor(Runtime&);

// How long a thread of the runtime that has run work stays idle before it gives way.
std::chrono::milliseconds keep_alive_of(Runtime&);

// Opens the acceptor, binds it to the endpoint and listens there; the error of the first
// step that fails, or none.
template<typename Acceptor>
boost::system::error_code open_listening(Acceptor& acceptor, typename Acceptor::endpoint_type const& endpoint)
{
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    return error;
}

// The threads that serve a loop. A thread that has run work and then finds none for the
// keep-alive hands its place to a fresh thread and ends, so that glibc empties its cache
// of freed blocks (it does so only as a thread ends) and the heap around them can be
// trimmed; the fresh one joins it and trims before it takes any work. The count never
// changes, so nothing has to start threads on demand, and a fresh thread, which has no
// cache to give back, waits for its first work without a limit: an idle program keeps
// its threads. A thread waiting in the reactor hands it to another waiting thread as it
// leaves (asio does so for any thread whose wait ends).
class ServingThreads {
public:
    ServingThreads(boost::asio::io_context&, std::chrono::milliseconds keep_alive);
    // join(), which the loop's stop must come before.
    ~ServingThreads();
    ServingThreads(ServingThreads const&) = delete;
    ServingThreads& operator=(ServingThreads const&) = delete;

    void start(unsigned count);
    // After the loop's stop(); from none of these threads. A thread that ended and was
    // replaced is joined by its replacement, which is among those joined here.
    void join();

private:
    void serve(std::shared_ptr<std::thread> const& predecessor);
    size_t run_one_while_kept(uint64_t renewals);
    bool hand_over_to_a_fresh_thread();

    boost::asio::io_context& m_context;
    std::chrono::milliseconds const m_keep_alive;
    std::mutex m_mutex;
    // A thread ending when idle swaps itself for a fresh one here. Both under m_mutex.
    std::vector<std::thread> m_threads;
    bool m_joined = false;
};

} // namespace zephrin
