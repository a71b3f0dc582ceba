#pragma once

#include "base/error.h"
#include "base/fd.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {

class App;

// What a second start of the program hands to the running copy.
struct SecondStart {
    std::vector<std::string> arguments;
    std::string working_directory;
};

// Called in the running copy, on the UI thread, for every second start.
using SecondStartHandler = std::function<void(App&, SecondStart const&)>;

// One copy of the program per user and identifier. The running copy listens on a Unix
// socket in the user's runtime folder; a later start connects, hands over its command
// line and working folder, waits for the receipt and ends. Both ends check that the
// peer runs as the same user, so another account can neither receive nor inject
// deep links. Thread-safe; the listener thread lives until the process ends.
class SingleInstance {
public:
    enum class Role {
        // This process holds the socket and receives later starts.
        First,
        // Another copy runs; this process handed its start over and should end.
        Second,
    };

    // The socket of `identifier`: in $XDG_RUNTIME_DIR, or else in a private folder
    // (mode 0700, owned by this user) below the temporary folder.
    static ErrorOr<std::filesystem::path> socket_path(std::string_view identifier);

    // Takes the socket, or hands `start` to the copy that holds it. A stale socket of
    // a copy that has ended is replaced.
    static ErrorOr<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(
        std::filesystem::path const& socket, SecondStart const& start);

    ~SingleInstance();

    // Starts the listener thread; each received start goes to `deliver` on that thread.
    void listen(std::function<void(SecondStart)> deliver);

private:
    explicit SingleInstance(UniqueFd fd, std::filesystem::path socket);

    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// The single-instance guard of the application: in a second copy this hands the start
// over and ends the process with status 0 (it does not return); in the first it calls
// `handler` on the UI thread for every later start. Also registers the harness control
// "second_start" {args, cwd}, which delivers a start as if a second copy had made it.
ErrorOr<void> register_single_instance(App&, std::vector<std::string> arguments, SecondStartHandler handler);

} // namespace zephrin::shell
