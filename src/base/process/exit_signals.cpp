/*
 * Turns signals into calls of a handler through an asio signal set, and sets how the process
 * itself reacts to some signals. The watch and its pending wait share one state: each wait arms
 * the next, until the watch's destructor cancels it.
 */
#include "base/process/exit_signals.h"

#include "base/async/runtime_asio.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace zephrin {

namespace asio = boost::asio;

struct SignalWatch::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor executor, std::function<void(int)> handler)
        : signals(std::move(executor))
        , on_signal(std::move(handler))
    {
    }

    void wait_for_next()
    {
        // The captured pointer keeps the state alive until the cancelled wait has completed, even
        // after the watch is gone. The next wait starts only once the handler has returned, so
        // calls never overlap.
        signals.async_wait([self = shared_from_this()](boost::system::error_code const& error, int signal) {
            if (error)
                return;
            self->on_signal(signal);
            self->wait_for_next();
        });
    }

    asio::signal_set signals;
    std::function<void(int)> on_signal;
};

SignalWatch::SignalWatch(Runtime& runtime, std::initializer_list<int> signals, std::function<void(int)> on_signal)
    : m_state(std::make_shared<State>(make_strand_executor(runtime), std::move(on_signal)))
{
    for (int signal : signals) {
        m_state->signals.add(signal);
        // asio's handler interrupts what other threads wait on; restarted, a read or a
        // wait of theirs goes on as if nothing had come.
        struct sigaction installed { };
        if (::sigaction(signal, nullptr, &installed) == 0) {
            installed.sa_flags |= SA_RESTART;
            ::sigaction(signal, &installed, nullptr);
        }
    }
    // Must follow make_shared, since shared_from_this() needs an owner.
    m_state->wait_for_next();
}

SignalWatch::~SignalWatch()
{
    boost::system::error_code ignored;
    m_state->signals.cancel(ignored);
}

void ignore_write_signals()
{
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

void end_by_signal(int signal)
{
    ::signal(signal, SIG_DFL);
    // A blocked signal would only stay pending after raise(). If the process survives, SIGTERM
    // (15) gives status 143.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

} // namespace zephrin
