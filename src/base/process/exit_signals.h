#pragma once

#include <functional>
#include <initializer_list>
#include <memory>

namespace zephrin {

class Runtime;

// The signals with which the system asks a program to end, received through the
// runtime: the process's handler only notes a signal, and `on_signal` runs on a worker
// of the runtime once for each one that arrives, one at a time. While the watch lives,
// none of the signals has its default effect.
class SignalWatch {
public:
    SignalWatch(Runtime&, std::initializer_list<int> signals, std::function<void(int)> on_signal);
    ~SignalWatch();
    SignalWatch(SignalWatch const&) = delete;
    SignalWatch& operator=(SignalWatch const&) = delete;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// A write to a pipe or socket whose reader has gone fails with EPIPE, and one past the
// file-size limit (RLIMIT_FSIZE) with EFBIG, instead of ending the process: each writer
// reports it as it reports a full disk. For the entry, before any thread starts;
// children get the defaults back.
void ignore_write_signals();

// Ends the process as `signal` ends it by default, so that its parent learns why it
// ended; with status 128 + signal should the signal not end it. Any thread.
[[noreturn]] void end_by_signal(int signal);

} // namespace zephrin
