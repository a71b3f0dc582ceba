#pragma once

#include "base/error.h"
#include "base/files/fd.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin {
class Runtime;
}

namespace zephrin::shell {

class App;

// What a second start of the program hands to the running copy.
struct SecondStart {
    std::vector<std::string> arguments;
    std::string working_directory;
};

// Called in the running copy, on the UI thread, for every second start.
using SecondStartHandler = std::function<void(App&, SecondStart const&)>;

// The answer a second start waits for, given exactly once: accept() once the running
// copy has taken the start, refuse() when it is ending. One dropped unanswered refuses,
// so a start whose task never runs (the event loop ended first) is never left waiting.
// Refusing means this copy is ending: it stops listening first, so the refused start,
// trying again, finds no copy and runs itself. Any thread; movable.
class HandOver {
public:
    struct State;
    HandOver(UniqueFd peer, std::shared_ptr<State> state);
    HandOver(HandOver&&) noexcept;
    HandOver& operator=(HandOver&&) noexcept;
    ~HandOver();

    void accept();
    void refuse();
    // Whether the copy has begun to end since the start arrived; such a start is refused.
    bool copy_is_ending() const;

private:
    void answer(std::string_view reply);

    UniqueFd m_peer;
    std::shared_ptr<State> m_state;
};

// One copy of the program per user and identifier. The running copy listens on a Unix
// socket in the user's runtime folder (or, without one, the program's cache folder); a
// later start connects, hands over its command line and working folder, waits for the
// receipt and ends. Both ends check that the peer runs as the same user, so another
// account can neither receive nor inject deep links. Thread-safe.
class SingleInstance {
public:
    enum class Role {
        // This process holds the socket and receives later starts.
        First,
        // Another copy runs; this process handed its start over and should end.
        Second,
    };

    // The socket of `identifier`: in $XDG_RUNTIME_DIR, or else in the program's own
    // cache folder, which is made private (mode 0700) and must belong to this user: a
    // folder in the shared temporary folder could be made first by another user.
    static ErrorOr<std::filesystem::path> socket_path(std::string_view identifier);

    // Takes the socket, or hands `start` to the copy that holds it. A stale socket of
    // a copy that has ended is replaced; a copy that refuses because it is ending is
    // passed over, and this start becomes the first.
    static ErrorOr<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(
        std::filesystem::path const& socket, SecondStart const& start);

    ~SingleInstance();

    // Serves later starts on the runtime's workers, every connection at once, so idle
    // or slow peers hold up no other start. Each received start goes to `deliver` on a
    // worker, with the hand-over to answer. Until this is called, starts wait.
    void listen(Runtime&, std::function<void(SecondStart, HandOver)> deliver);

    // This copy is ending: the socket goes at once, so a later start runs itself, and
    // starts not yet answered are refused. Idempotent; any thread.
    void stop();

private:
    struct Listener;
    SingleInstance(UniqueFd fd, std::shared_ptr<HandOver::State> state);

    UniqueFd m_fd;
    std::shared_ptr<HandOver::State> m_state;
    std::shared_ptr<Listener> m_listener;
};

// The single-instance guard of the application: in a second copy this hands the start
// over and ends the process with status 0 (it does not return); in the first it calls
// `handler` on the UI thread for every later start. Also registers the harness control
// "second_start" {args, cwd}, which delivers a start as if a second copy had made it.
ErrorOr<void> register_single_instance(App&, std::vector<std::string> arguments, SecondStartHandler handler);

// The application is ending: later starts are refused and run themselves instead of
// handing over to a copy that will not be there to take them.
void refuse_later_starts(App&);

} // namespace zephrin::shell
