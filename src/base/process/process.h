#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/files/fd.h"
#include "base/process/cgroup.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <linux/filter.h>
#include <memory>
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

// Whether a child belongs to the program's tree of children, which a run's kill and the
// exit reach (see Child), or is started for the desktop and left to live on after the
// program (the browser a link opens): such a child carries no tree mark and the exit
// leaves its group alone.
enum class TreeMark {
    Yes,
    No,
};

// Whether the child and everything it starts may gain rights on exec: through a
// set-user-id or set-group-id program (sudo, su, pkexec, mount helpers) or a file's
// capabilities. NoNewPrivileges asks the kernel to refuse that for the child's whole tree
// (PR_SET_NO_NEW_PRIVS, which nothing it runs can undo): such a program then runs with
// the caller's rights only, and fails in its own words where it needs more.
enum class Privileges {
    MayGain,
    NoNewPrivileges,
};

// Kernel limits a child enters just before its program runs, which everything it starts
// inherits and none of it can lift: Landlock rulesets, each entered as a layer of its
// own, then a seccomp filter. The caller builds them in full; the child only makes the
// two system calls. Both need PR_SET_NO_NEW_PRIVS, which a confined child always gets. A
// child that cannot enter them is not run: the spawn fails.
struct Confinement {
    std::vector<UniqueFd> landlock_rulesets;
    std::vector<sock_filter> seccomp_filter;
    // A first step, taken in the child after its streams are set up and before it
    // changes to its working directory and enters the rulesets (namespaces of its own,
    // which the directory must be looked up in). It runs in this process's memory, on
    // the child's small stack, so it makes system calls only: no allocation, no lock, no
    // library state. Returns 0, or the errno of what failed, which fails the spawn.
    int (*enter)(void const* state) = nullptr;
    std::shared_ptr<void const> enter_state;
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
    TreeMark tree_mark = TreeMark::Yes;
    Privileges privileges = Privileges::MayGain;
    std::shared_ptr<Confinement const> confinement;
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
//
// A child of the program's tree (TreeMark::Yes) is started in a control group of its own
// where the system lets this process make one (tree_cgroups): everything it starts is
// born in that group and the kill reaches it there, whatever it does. Two marks, passed
// on to everything the child starts, let a kill find its descendants where there is no
// group, after they left its group and its session and their parents are gone
// (kill_process_tree): descriptor TREE_MARK_DESCRIPTOR, the read end of a pipe unique to
// the child that nothing writes to, and, for a child that inherits this process's
// environment, TREE_MARK_VARIABLE with a value unique to the child. A child given an
// environment of its own gets exactly that one. A descendant that drops both marks and
// leaves the child's process group is out of their reach.
// The orphan reaper (reap_orphans) never takes the status of a child a handle owns.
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
    // The value of TREE_MARK_VARIABLE in the child's environment; empty when it has none.
    std::string const& tree_mark() const { return m_tree_mark; }
    // The link ("pipe:[inode]") of the pipe end the child holds as TREE_MARK_DESCRIPTOR.
    std::string const& tree_pipe() const { return m_tree_pipe; }
    // When the child started, in clock ticks after boot (0 when unknown).
    unsigned long long start_time() const { return m_start; }
    // The control group that holds the child's tree; none where no group could be made.
    TreeCgroup* tree_cgroup() const { return m_cgroup.get(); }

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
    // Sends the signal to the child's whole process group (SIGKILL by default), while the
    // child is unreaped: after that its group id may be another's.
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
    std::string m_tree_mark;
    std::string m_tree_pipe;
    unsigned long long m_start = 0;
    std::unique_ptr<TreeCgroup> m_cgroup;
};

// The variable and the descriptor that mark the processes of one child's tree.
inline constexpr char const TREE_MARK_VARIABLE[] = "ZEPHRIN_PROCESS_TREE";
inline constexpr int TREE_MARK_DESCRIPTOR = 3;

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

// Kills the child's whole tree. With a control group, everything in the group, at once.
// Without one, the child's process group while the child is unreaped, and every process
// still descending from it then, every process holding the write end of one of `pipes`
// (the parent's read ends) and every process carrying one of the child's tree marks,
// which catches descendants that left with setsid or a double fork and whose parent is
// gone; these are stopped first, look after look, until a look finds no new one, so a
// tree that keeps forking cannot outrun the kill. A process is signalled only through a
// pidfd opened before it was checked, never by a pid or group id that may have passed
// to another process meanwhile. Processes of other users are out of reach and left alone.
void kill_process_tree(Child&, std::span<int const> pipes = {});

using RunCompletion = std::function<void(ErrorOr<Output>)>;

// Starts the program, feeds its input, collects both output streams up to their limits
// and waits for it, within the time limit, without a thread held while the child runs:
// the output pipes and the exit (through the pidfd) are awaited on the runtime's
// workers, and the time limit is a runtime timer armed once the child has started, so it
// fires on time however many other children run. `completion` gets the result on
// `reply_on`, exactly once: an error only when the child cannot be started or its pipes
// cannot be read (a child that fails is an Output); so does each piece for on_stdout /
// on_stderr, in order and before the completion. A stop request (options.stop) or the
// time limit kills the child's whole tree. The runtime owns the run until it ends; when
// the runtime shuts down first, the tree is killed, the child reaped and the completion
// dropped. A coroutine awaits it through completion_of (base/async/task.h).
void run_async(Runtime&, RunOptions, Sequence reply_on, RunCompletion completion);

// Makes this process the child subreaper of its descendants: one whose parent ends is
// handed to this process instead of init, so it stays within reach of a kill and is
// reaped here. Called once at start-up.
[[nodiscard]] ErrorOr<void> become_child_subreaper();

// Reaps the children this process adopted that have ended, never a child that a Child
// handle owns nor one in this process's own group (those of libraries that reap their
// own). With a runtime, the adopted children still running are watched through their
// pidfds and reaped as they end. Runs end with this, so what a run leaves behind is
// reaped at the latest when the run is over; a program that starts again in the same
// process (a restart) calls it at start for what the earlier one left. It reads the
// kernel's list of this process's children, never every process, and holds no lock that
// a spawn or a reap waits on meanwhile. Any thread.
void reap_orphans(Runtime* = nullptr);

// Kills, with SIGKILL, every process that any Child of this process started and that
// still runs: the children's control groups, their process groups and every process
// carrying one of their tree marks; then removes the control groups that are empty.
// For the exit, which must leave nothing of its children behind. Any thread.
void kill_all_child_trees();

} // namespace zephrin::process
