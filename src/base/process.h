#pragma once

#include "base/error.h"
#include "base/runtime.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zephrin::process {

// This process's environment changes while the program runs (the proxy variables), and
// setenv may move the table that getenv and a spawn walk. Every reader and writer of
// variables that change after start-up holds this lock for the moment of access.
[[nodiscard]] std::unique_lock<std::mutex> lock_environment();

// A variable of this process's environment, read under that lock; none when unset.
std::optional<std::string> environment_variable(char const* name);

// How a child's environment is built: the parent's (or an empty one), then the
// changes in order. A change without a value removes the variable.
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> value;
};

enum class InheritEnvironment {
    Yes,
    No,
};

// Where one of the child's standard streams goes.
enum class Stream {
    Null, // /dev/null
    Pipe, // a pipe to this process
    Inherit, // this process's own stream
    Descriptor, // a descriptor of this process, named in SpawnOptions (a log file)
};

struct SpawnOptions {
    // A name without "/" is looked up in PATH; arguments never pass through a shell.
    std::string program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;
    InheritEnvironment inherit_environment = InheritEnvironment::Yes;
    std::vector<EnvironmentChange> environment;
    Stream stdin_stream = Stream::Null;
    Stream stdout_stream = Stream::Pipe;
    Stream stderr_stream = Stream::Pipe;
    // For Stream::Descriptor: the descriptors the child's streams are duplicated from. The
    // caller keeps its own and closes them after the spawn.
    int stdout_descriptor = -1;
    int stderr_descriptor = -1;
};

// How a child ended.
struct ExitStatus {
    enum class Kind {
        Exited, // returned from main or called exit; `code` holds the status
        Signalled, // killed by a signal; `code` holds its number
    };
    Kind kind = Kind::Exited;
    int code = 0;

    bool success() const { return kind == Kind::Exited && code == 0; }
    // "exit code: 3" or "signal: 9".
    std::string describe() const;
};

// One running child. The child leads its own process group, so a kill reaches its
// own children too. Owned by one thread at a time. A child still running when its
// handle is destroyed is killed with its group and reaped, so no handle leaks a
// process or a zombie.
class Child {
public:
    // Fails with "<program>: <OS error> (os error N)" when the program cannot be
    // started (missing, not executable, bad working directory).
    [[nodiscard]] static ErrorOr<Child> spawn(SpawnOptions const&);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }

    // The parent's ends of the pipes asked for, -1 otherwise. The handle owns them;
    // take_* hands one over to the caller, who must close it.
    int stdin_fd() const { return m_stdin; }
    int stdout_fd() const { return m_stdout; }
    int stderr_fd() const { return m_stderr; }
    int take_stdin();
    int take_stdout();
    int take_stderr();
    void close_stdin();

    // A descriptor that becomes readable when the child ends (a pidfd), or -1 where
    // the kernel has none.
    int exit_fd() const { return m_pidfd; }

    // Reaps the child if it has ended; nothing while it runs.
    std::optional<ExitStatus> try_wait();
    // Blocks until the child ends.
    ExitStatus wait();
    // Sends the signal to the child's whole process group (SIGKILL by default).
    void kill_group(int signal_number = 9);
    bool running() const { return m_pid > 0 && !m_status; }
    std::optional<ExitStatus> status() const { return m_status; }

private:
    Child() = default;
    void close_all();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    std::optional<ExitStatus> m_status;
};

// Waits for the child to end without holding a thread: the workers watch its pidfd
// (a blocking-pool thread waits where the kernel has none). `completion` gets its
// status on a worker, or on `on`. The runtime owns the child until then; when the
// runtime shuts down first, the child is killed with its group and reaped, as any
// Child is when its handle goes.
void wait_async(Runtime&, Child, std::function<void(ExitStatus)> completion, std::optional<Sequence> on = std::nullopt);

struct RunOptions {
    SpawnOptions spawn;
    // Bytes written to the child's standard input, which is then closed. Without
    // it the child reads /dev/null.
    std::optional<std::string> input;
    // At most this many bytes of each stream are kept; the rest is read and dropped
    // so the child never blocks on a full pipe.
    size_t stdout_limit = 16 * 1024 * 1024;
    size_t stderr_limit = 16 * 1024 * 1024;
    // From the start to the end of the child and of its output. When it runs out the
    // child's process group is killed.
    std::optional<std::chrono::milliseconds> timeout;
    // A stop request kills the child's process group the same way.
    std::stop_token stop;
    // When set, each piece of a stream goes here as it is read, in place of the text
    // (and the limit) of Output: for callers that keep output their own way.
    std::function<void(std::string_view)> on_stdout;
    std::function<void(std::string_view)> on_stderr;
    // After a time-out or a stop, the kill reaches the child's whole tree (see
    // kill_process_tree) and the output still on its way is read for this long at most;
    // a process out of reach may hold a pipe open for ever, so then the run ends anyway.
    std::chrono::milliseconds kill_grace { 0 };
};

struct Output {
    enum class Ending {
        Completed, // the child ended and both streams reached their end
        TimedOut, // the time limit ran out; the group was killed
        Stopped, // a stop was requested; the group was killed
    };
    Ending ending = Ending::Completed;
    // The child's status; after a kill, the status the kill produced.
    ExitStatus status;
    // The status came from the child's own end, before any kill (a child that exited
    // while a descendant kept its output open still has this set after a time-out).
    bool exited_before_kill = false;
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
};

// Kills the child's process group and everything else that keeps the run going: every
// process still descending from the child, every member of its group (also after the
// leader was reaped) and every process holding the write end of one of `pipes` (the
// parent's read ends), which catches descendants that left with setsid and whose parent
// is gone. Processes of other users are out of reach and left alone.
void kill_process_tree(Child&, std::span<int const> pipes = {});

// Starts the program, feeds its input, collects both output streams up to their
// limits and waits for it, within the time limit. Fails only when the child cannot
// be started or its pipes cannot be read; a child that fails is an Output.
[[nodiscard]] ErrorOr<Output> run(RunOptions const&);

} // namespace zephrin::process
