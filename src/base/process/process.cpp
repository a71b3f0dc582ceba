#include "base/process/process.h"

#include "base/async/runtime_asio.h"
#include "base/files/atomic_file.h"
#include "base/files/fd.h"
#include "base/process/process_detail.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <random>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zephrin::process {

using detail::close_fd;

namespace {

    ExitStatus status_from_wait(int raw)
    {
        if (WIFSIGNALED(raw))
            return { ExitStatus::Kind::Signalled, WTERMSIG(raw) };
        return { ExitStatus::Kind::Exited, WEXITSTATUS(raw) };
    }

    // The pids of the children that Child handles own and have not reaped yet. A spawn
    // registers its child under the lock, and Child::try_wait reaps under it, so a pid
    // found here under the lock is an unreaped child of a handle.
    struct OwnedChildren {
        std::mutex mutex;
        std::unordered_set<pid_t> pids;
        // Those of them that carry the tree marks, with their starts (0 until known): the
        // exit kills their groups and looks for their trees.
        std::unordered_map<pid_t, unsigned long long> marked;
        // The tree pipes of the marked children that have no control group, for the kill
        // at exit: what such a child left behind may outlive it.
        std::unordered_set<std::string> tree_pipes;
        // Whether any marked child was ever spawned without a control group. Until one
        // was, every tree is in a group, and the exit's search of every process on the
        // machine (slow where many run) has nothing to find.
        bool any_marked_outside = false;
        // The earliest start (clock ticks since boot, as /proc gives it) of those
        // children, and how many of their starts are still unknown. A process that
        // started earlier is no descendant of any of them and inherited none of their
        // pipes, so the search reads the environment and descriptors only of those that
        // started later, while every start is known.
        unsigned long long earliest_marked_start = ULLONG_MAX;
        size_t marked_starts_unknown = 0;
    };

    // Held shared by a spawn from before its child exists until it is registered, and
    // alone by the orphan reaper while it decides, so the reaper never takes a new
    // child's status before its handle is known. Spawns do not wait on one another.
    std::shared_mutex& spawn_gate()
    {
        static auto* gate = new std::shared_mutex;
        return *gate;
    }

    OwnedChildren& owned_children()
    {
        static auto* owned = new OwnedChildren;
        return *owned;
    }

    // This process's share of the tree marks: its pid and a random part, so that a pid
    // reused by a later instance of the program never matches.
    std::string const& mark_prefix()
    {
        static std::string const prefix = [] {
            std::random_device random;
            uint64_t value = (static_cast<uint64_t>(random()) << 32) ^ random();
            return fmt::format("{}-{:016x}.", ::getpid(), value);
        }();
        return prefix;
    }

    std::string next_tree_mark()
    {
        static std::atomic<uint64_t> serial { 0 };
        return mark_prefix() + std::to_string(++serial);
    }

    // The fields of /proc/<pid>/stat that the kills use: "pid (name) state ppid pgrp ...
    // starttime ...", where the name may hold spaces and parentheses, so the fields
    // start after the last ')'.
    struct StatFields {
        char state = 0;
        int parent = 0;
        int group = 0;
        // Clock ticks after boot: a descendant never started before its ancestor.
        unsigned long long start = 0;
    };

    std::optional<StatFields> read_stat(std::string const& path)
    {
        char buffer[1024];
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
        ::close(fd);
        if (n <= 0)
            return std::nullopt;
        buffer[n] = 0;
        char const* close = std::strrchr(buffer, ')');
        StatFields fields;
        if (!close
            || std::sscanf(close + 1, " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                   &fields.state, &fields.parent, &fields.group, &fields.start)
                != 4)
            return std::nullopt;
        return fields;
    }

    int open_pidfd(pid_t pid)
    {
#ifdef SYS_pidfd_open
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
            return static_cast<int>(fd);
        }
#else
        (void)pid;
#endif
        return -1;
    }

} // namespace

std::string ExitStatus::describe() const
{
    if (kind == Kind::Signalled)
        return fmt::format("signal: {}", code);
    return fmt::format("exit code: {}", code);
}

namespace {

    // The kernel reads C strings: a NUL would silently cut a program, argument, folder or
    // variable short and run something other than what the caller asked for.
    bool holds_a_nul(SpawnOptions const& options)
    {
        auto holds_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
        return holds_nul(options.program) || std::ranges::any_of(options.arguments, holds_nul)
            || (options.working_directory && holds_nul(options.working_directory->native()))
            || std::ranges::any_of(options.environment, [&](EnvironmentChange const& change) {
                   return holds_nul(change.name) || (change.value && holds_nul(*change.value));
               });
    }

    // Plans the three standard streams, making the pipes that need making: the parent's
    // ends go to `parent_ends`, the child's to `child_ends`, which the caller closes once
    // the child holds them. Returns 0, or the errno of the failure after closing them.
    int plan_streams(SpawnOptions const& options, detail::LaunchPlan& plan, std::array<int*, 3> parent_ends,
        std::array<int, 3>& child_ends)
    {
        using PlanStream = detail::LaunchPlan::Stream;
        auto close_child_ends = [&] {
            for (int& fd : child_ends)
                close_fd(fd);
        };
        std::array<Stream, 3> streams { options.stdin_stream, options.stdout_stream, options.stderr_stream };
        for (int target = 0; target < 3; ++target) {
            switch (streams[target]) {
            case Stream::Inherit:
                break;
            case Stream::Descriptor: {
                int source = target == 1 ? options.stdout_descriptor : options.stderr_descriptor;
                if (target == 0 || source < 0) {
                    close_child_ends();
                    return EBADF;
                }
                plan.streams[target] = { PlanStream::Kind::Duplicate, source, 0 };
                break;
            }
            case Stream::Null:
                plan.streams[target] = { PlanStream::Kind::OpenNull, -1, target == 0 ? O_RDONLY : O_WRONLY };
                break;
            case Stream::Pipe: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) != 0) {
                    int saved = errno;
                    close_child_ends();
                    return saved;
                }
                // For stdin the child reads; for the others it writes.
                int child_end = target == 0 ? fds[0] : fds[1];
                *parent_ends[target] = target == 0 ? fds[1] : fds[0];
                child_ends[target] = child_end;
                plan.streams[target] = { PlanStream::Kind::Duplicate, child_end, 0 };
                break;
            }
            }
        }
        return 0;
    }

    // The tree's mark for children that get an environment of their own, and for those
    // that drop it: the read end of a pipe of no other use, which every descendant
    // inherits unless it closes descriptors it does not know. Sets `tree_pipe` to the
    // pipe's name in /proc when it is made; the caller keeps the descriptor until the
    // launch.
    UniqueFd plan_tree_mark_pipe(detail::LaunchPlan& plan, std::string& tree_pipe)
    {
        UniqueFd mark_read;
        int mark[2];
        if (::pipe2(mark, O_CLOEXEC) == 0) {
            // Far from the standard streams and from the number it is given, so the
            // duplication below always makes a new descriptor.
            mark_read.reset(::fcntl(mark[0], F_DUPFD_CLOEXEC, 10));
            ::close(mark[0]);
            ::close(mark[1]);
            struct stat info { };
            if (mark_read && ::fstat(mark_read.get(), &info) == 0) {
                tree_pipe = fmt::format("pipe:[{}]", info.st_ino);
                plan.mark_descriptor = mark_read.get();
                plan.mark_target = TREE_MARK_DESCRIPTOR;
            }
        }
        return mark_read;
    }

    // The argument and environment vectors of a launch, pointing into the strings they
    // were made from.
    struct LaunchVectors {
        std::vector<char*> argv;
        std::vector<char*> envp;
    };

    LaunchVectors launch_vectors(SpawnOptions const& options, std::vector<std::string>& environment)
    {
        LaunchVectors vectors;
        vectors.argv.push_back(const_cast<char*>(options.program.c_str()));
        for (auto const& argument : options.arguments)
            vectors.argv.push_back(const_cast<char*>(argument.c_str()));
        vectors.argv.push_back(nullptr);
        for (auto& entry : environment)
            vectors.envp.push_back(entry.data());
        vectors.envp.push_back(nullptr);
        return vectors;
    }

    // Launches the plan and registers the new child as owned before the orphan reaper
    // can see its pid (see reap_orphans). A control group the child cannot enter is
    // dropped, for this child and every later one, and the launch tried again without.
    detail::LaunchResult launch_owned(
        detail::LaunchPlan& plan, std::unique_ptr<TreeCgroup>& cgroup, bool marked, std::string const& tree_pipe)
    {
        std::shared_lock gate(spawn_gate());
        if (cgroup)
            plan.cgroup_entries = cgroup->entry_descriptors();
        auto launched = detail::launch(plan);
        if (launched.failed == detail::LaunchStep::Cgroup) {
            cgroup.reset();
            plan.cgroup_entries = {};
            use_tree_cgroups(nullptr);
            launched = detail::launch(plan);
        }
        if (launched.pid > 0) {
            auto& owned = owned_children();
            std::lock_guard lock(owned.mutex);
            owned.pids.insert(launched.pid);
            if (marked) {
                owned.marked.emplace(launched.pid, 0);
                if (!cgroup) {
                    owned.any_marked_outside = true;
                    ++owned.marked_starts_unknown;
                    if (!tree_pipe.empty())
                        owned.tree_pipes.insert(tree_pipe);
                }
            }
        }
        return launched;
    }

    // Records the start of a marked child, once read, for the kill at exit.
    void note_marked_start(pid_t pid, std::optional<StatFields> const& fields, bool in_a_cgroup)
    {
        // Unreaped, so the pid is still this child's and the start is its own.
        auto& owned = owned_children();
        std::lock_guard lock(owned.mutex);
        if (fields)
            owned.marked[pid] = fields->start;
        if (!in_a_cgroup) {
            --owned.marked_starts_unknown;
            owned.earliest_marked_start = fields ? std::min(owned.earliest_marked_start, fields->start) : 0;
        }
    }

} // namespace

ErrorOr<Child> Child::spawn(SpawnOptions const& options)
{
    auto fail = [&](int error_number) { return std::unexpected(Error::from_errno(options.program, error_number)); };
    if (holds_a_nul(options))
        return fail(EINVAL);

    Child child;
    bool const marked = options.tree_mark == TreeMark::Yes;
    if (marked && options.inherit_environment == InheritEnvironment::Yes)
        child.m_tree_mark = next_tree_mark();
    auto environment = detail::child_environment(options, child.m_tree_mark);
    auto program = detail::resolve_program(options.program, environment);
    if (!program)
        return fail(program.error());

    detail::LaunchPlan plan;
    // Child ends of the pipes; closed here once the child holds them.
    std::array<int, 3> child_ends { -1, -1, -1 };
    if (int failed = plan_streams(options, plan, { &child.m_stdin, &child.m_stdout, &child.m_stderr }, child_ends))
        return fail(failed);
    if (options.working_directory)
        plan.working_directory = options.working_directory->c_str();
    plan.no_new_privileges = options.privileges == Privileges::NoNewPrivileges || options.confinement;
    std::vector<int> rulesets;
    std::vector<UniqueFd> ruleset_copies;
    sock_fprog filter {};
    if (options.confinement) {
        // The child sets up its streams and tree mark on the lowest descriptors before it
        // enters the rulesets: a ruleset there would be replaced first.
        constexpr int ABOVE_THE_CHILD_S_OWN = TREE_MARK_DESCRIPTOR + 1;
        for (auto const& ruleset : options.confinement->landlock_rulesets) {
            int fd = ruleset.get();
            if (fd < ABOVE_THE_CHILD_S_OWN) {
                ruleset_copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, ABOVE_THE_CHILD_S_OWN));
                if (!ruleset_copies.back())
                    return fail(errno);
                fd = ruleset_copies.back().get();
            }
            rulesets.push_back(fd);
        }
        plan.landlock_rulesets = rulesets;
        plan.enter = options.confinement->enter;
        plan.enter_state = options.confinement->enter_state.get();
        if (auto const& program = options.confinement->seccomp_filter; !program.empty()) {
            filter.len = static_cast<unsigned short>(program.size());
            filter.filter = const_cast<sock_filter*>(program.data());
            plan.seccomp_filter = &filter;
        }
    }
    UniqueFd mark_read;
    if (marked)
        mark_read = plan_tree_mark_pipe(plan, child.m_tree_pipe);
    // Descriptors that another thread opened without close-on-exec must not leak in.
    plan.close_from = child.m_tree_pipe.empty() ? TREE_MARK_DESCRIPTOR : TREE_MARK_DESCRIPTOR + 1;
    struct rlimit descriptors { };
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        plan.descriptor_limit = static_cast<int>(std::min<rlim_t>(descriptors.rlim_cur, 1 << 20));

    auto vectors = launch_vectors(options, environment);
    plan.path = program->c_str();
    plan.argv = vectors.argv.data();
    plan.envp = vectors.envp.data();

    // A marked child's whole tree lives in a control group of its own where the system
    // lets this process make one; the marks stay for where it does not.
    std::shared_ptr<TreeCgroups> groups = marked ? tree_cgroups() : nullptr;
    if (groups) {
        if (auto made = groups->make())
            child.m_cgroup = std::move(*made);
    }

    auto launched = launch_owned(plan, child.m_cgroup, marked, child.m_tree_pipe);
    for (int& fd : child_ends)
        close_fd(fd);
    if (launched.pid <= 0 && launched.failed == detail::LaunchStep::Confinement)
        return std::unexpected(
            Error::from_errno(options.program + ": the command sandbox could not be entered", launched.error));
    if (launched.pid <= 0)
        return fail(launched.error);
    child.m_pid = launched.pid;
    child.m_pidfd = open_pidfd(launched.pid);
    auto fields = read_stat(fmt::format("/proc/{}/stat", launched.pid));
    if (fields)
        child.m_start = fields->start;
    if (marked)
        note_marked_start(launched.pid, fields, child.m_cgroup != nullptr);
    return child;
}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidfd(std::exchange(other.m_pidfd, -1))
    , m_stdin(std::exchange(other.m_stdin, -1))
    , m_stdout(std::exchange(other.m_stdout, -1))
    , m_stderr(std::exchange(other.m_stderr, -1))
    , m_status(std::exchange(other.m_status, std::nullopt))
    , m_tree_mark(std::move(other.m_tree_mark))
    , m_tree_pipe(std::move(other.m_tree_pipe))
    , m_start(other.m_start)
    , m_cgroup(std::move(other.m_cgroup))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        this->~Child();
        new (this) Child(std::move(other));
    }
    return *this;
}

Child::~Child()
{
    if (running()) {
        kill_group();
        wait();
    }
    close_all();
}

void Child::close_all()
{
    close_fd(m_stdin);
    close_fd(m_stdout);
    close_fd(m_stderr);
    close_fd(m_pidfd);
}

int Child::take_stdin() { return std::exchange(m_stdin, -1); }
int Child::take_stdout() { return std::exchange(m_stdout, -1); }
int Child::take_stderr() { return std::exchange(m_stderr, -1); }
void Child::close_stdin() { close_fd(m_stdin); }

std::optional<ExitStatus> Child::try_wait()
{
    if (m_status || m_pid <= 0)
        return m_status;
    int raw = 0;
    pid_t result;
    auto& owned = owned_children();
    std::lock_guard lock(owned.mutex);
    do {
        result = ::waitpid(m_pid, &raw, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == m_pid)
        m_status = status_from_wait(raw);
    else if (result < 0)
        m_status = ExitStatus { ExitStatus::Kind::Exited, -1 }; // reaped elsewhere; nothing left to wait for
    if (m_status) {
        owned.pids.erase(m_pid);
        owned.marked.erase(m_pid);
    }
    return m_status;
}

ExitStatus Child::wait()
{
    if (m_status || m_pid <= 0)
        return m_status.value_or(ExitStatus {});
    // Waits without reaping, so the lock is held only for the reap itself.
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) { }
    if (auto status = try_wait())
        return *status;
    m_status = ExitStatus { ExitStatus::Kind::Exited, -1 };
    return *m_status;
}

void Child::kill_group(int signal_number)
{
    // Only while the leader is unreaped is its group id surely still ours.
    if (running())
        ::kill(-m_pid, signal_number);
}

namespace {

    struct AsyncWait {
        Child child;
        std::function<void(ExitStatus)> completion;
        std::optional<Sequence> on;
        std::optional<boost::asio::posix::stream_descriptor> exit_descriptor;

        static void deliver(std::shared_ptr<AsyncWait> const& wait, ExitStatus status)
        {
            if (wait->on)
                wait->on->post([wait, status] { wait->completion(status); });
            else
                wait->completion(status);
        }
    };

} // namespace

void wait_async(Runtime& runtime, Child child, std::function<void(ExitStatus)> completion, std::optional<Sequence> on)
{
    auto wait = std::make_shared<AsyncWait>(AsyncWait { std::move(child), std::move(completion), std::move(on), {} });
    if (auto status = wait->child.try_wait()) {
        runtime.spawn([wait, status = *status] { AsyncWait::deliver(wait, status); });
        return;
    }
    // The descriptor takes its own copy: the child keeps its pidfd for try_wait's sake.
    int exit_fd = wait->child.exit_fd() >= 0 ? ::fcntl(wait->child.exit_fd(), F_DUPFD_CLOEXEC, 0) : -1;
    if (exit_fd < 0) {
        runtime.spawn_blocking([wait] { AsyncWait::deliver(wait, wait->child.wait()); });
        return;
    }
    auto strand = wait->on ? strand_of(*wait->on) : std::nullopt;
    wait->exit_descriptor.emplace(strand ? *strand : worker_executor(runtime), exit_fd);
    wait->exit_descriptor->async_wait(
        boost::asio::posix::stream_descriptor::wait_read, [wait](boost::system::error_code error) {
            if (error)
                return;
            // A pidfd turns readable once the child has ended, so this reaps it.
            auto status = wait->child.try_wait();
            AsyncWait::deliver(wait, status ? *status : wait->child.wait());
        });
}

namespace {

    struct ProcessEntry {
        pid_t pid = 0;
        pid_t parent = 0;
        pid_t group = 0;
        char state = 0;
        unsigned long long start = 0;
    };

    // Every process this one can see, from /proc/<pid>/stat.
    std::vector<ProcessEntry> list_processes()
    {
        std::vector<ProcessEntry> entries;
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator("/proc", ignored)) {
            auto name = entry.path().filename().string();
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            auto fields = read_stat((entry.path() / "stat").string());
            if (!fields)
                continue;
            entries.push_back({ static_cast<pid_t>(std::atoi(name.c_str())), fields->parent, fields->group,
                fields->state, fields->start });
        }
        return entries;
    }

    // The value of the process's tree mark, from the environment it was started with;
    // empty when it has none or cannot be read (another user's, or gone).
    std::string tree_mark_of(pid_t pid)
    {
        int fd = ::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        // An environment is at most a few megabytes; the mark is looked for as a whole
        // entry, NUL before and after.
        std::string environment(1, '\0');
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0)
                environment.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        auto key = fmt::format("{}{}=", '\0', TREE_MARK_VARIABLE);
        size_t at = environment.find(key);
        if (at == std::string::npos)
            return {};
        size_t start = at + key.size();
        size_t end = environment.find('\0', start);
        return environment.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }

    // Whether the process holds a descriptor whose link, as /proc shows it, passes the test.
    template<typename Test> bool holds_descriptor(pid_t pid, Test test)
    {
        std::error_code ignored;
        for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ignored)) {
            char target[64];
            ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target);
            if (n <= 0)
                continue;
            if (test(std::string_view(target, static_cast<size_t>(n))))
                return true;
        }
        return false;
    }

    // Whether the process holds one of the pipes, by the pipe's inode as /proc shows it.
    bool holds_pipe(pid_t pid, std::span<std::string const> pipe_links)
    {
        return holds_descriptor(pid, [&](std::string_view link) {
            return std::find(pipe_links.begin(), pipe_links.end(), link) != pipe_links.end();
        });
    }

} // namespace

namespace {

    bool signal_through(int pidfd, int signal_number)
    {
#ifdef SYS_pidfd_send_signal
        return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
#else
        (void)pidfd;
        (void)signal_number;
        return false;
#endif
    }

    // A process stopped by stop_then_kill, held through its pidfd.
    struct HeldProcess {
        unsigned long long start = 0;
        UniqueFd pidfd;
    };

    // The processes stopped so far, by pid.
    class HeldProcesses {
    public:
        bool holds(ProcessEntry const& process) const
        {
            auto found = m_held.find(process.pid);
            return found != m_held.end() && found->second.start == process.start;
        }
        // The start of the held process with this pid, if one is held.
        std::optional<unsigned long long> start_of(pid_t pid) const
        {
            auto found = m_held.find(pid);
            return found == m_held.end() ? std::nullopt : std::optional(found->second.start);
        }
        void add(pid_t pid, unsigned long long start, UniqueFd pidfd)
        {
            m_held.insert_or_assign(pid, HeldProcess { start, std::move(pidfd) });
        }
        void kill_all()
        {
            for (auto& [pid, process] : m_held)
                signal_through(process.pidfd.get(), SIGKILL);
            m_held.clear();
        }

    private:
        std::unordered_map<pid_t, HeldProcess> m_held;
    };

    // Looks this many times at most for processes to stop; each look stops all it finds,
    // and a stopped process forks no more, so the looks soon find no new one.
    constexpr int STOP_PASSES = 32;

    // Stops every process that `picks` chooses from a list of all processes, look after
    // look until a look chooses no new one, then kills them all. `picks` gets the list
    // and the processes stopped so far, which it need not choose again and whose
    // descendants it should choose too. A process is signalled only through a pidfd
    // opened before its start time was checked against the list's, so a pid that passed
    // to another process since is left alone.
    template<typename Picks> void stop_then_kill(Picks picks)
    {
        HeldProcesses held;
        for (int pass = 0; pass < STOP_PASSES; ++pass) {
            auto processes = list_processes();
            bool added = false;
            for (ProcessEntry const& entry : picks(processes, std::as_const(held))) {
                if (held.holds(entry))
                    continue;
                UniqueFd pidfd(open_pidfd(entry.pid));
                if (!pidfd && (errno == EMFILE || errno == ENFILE)) {
                    // Out of descriptors: what is held is killed now to free them.
                    held.kill_all();
                    pidfd.reset(open_pidfd(entry.pid));
                }
                if (!pidfd)
                    continue;
                auto now = read_stat(fmt::format("/proc/{}/stat", entry.pid));
                if (!now || now->start != entry.start || now->state == 'Z')
                    continue;
                if (signal_through(pidfd.get(), SIGSTOP)) {
                    held.add(entry.pid, entry.start, std::move(pidfd));
                    added = true;
                }
            }
            if (!added)
                break;
        }
        held.kill_all();
    }

    // Adds to `chosen` every process of the list that descends from a chosen or held one
    // and is not held yet.
    void add_descendants(
        std::vector<ProcessEntry> const& processes, HeldProcesses const& held, std::vector<ProcessEntry>& chosen)
    {
        // The starts of the chosen by pid, so that a pid reused by a later process is no
        // parent of one that started before it.
        std::unordered_map<pid_t, unsigned long long> parents;
        for (auto const& process : chosen)
            parents.emplace(process.pid, process.start);
        auto start_of_parent = [&](pid_t pid) -> std::optional<unsigned long long> {
            if (auto found = parents.find(pid); found != parents.end())
                return found->second;
            return held.start_of(pid);
        };
        bool grew = true;
        while (grew) {
            grew = false;
            for (auto const& process : processes) {
                if (process.state == 'Z' || parents.contains(process.pid) || held.holds(process))
                    continue;
                auto parent_start = start_of_parent(process.parent);
                if (!parent_start || process.start < *parent_start)
                    continue;
                parents.emplace(process.pid, process.start);
                chosen.push_back(process);
                grew = true;
            }
        }
    }

} // namespace

void kill_process_tree(Child& child, std::span<int const> pipes)
{
    pid_t const leader = child.pid();
    if (leader <= 0)
        return;
    // Nothing escapes the control group, and the kill ends it all in one step.
    if (auto* group = child.tree_cgroup(); group && group->kill())
        return;

    // The leader's pid and group id are the child's only while it is unreaped; this
    // thread owns the handle, so that holds until the kill is over. The group holds
    // still while the tree is looked for, so that its members' children are still theirs.
    bool const leader_ours = child.running();
    child.kill_group(SIGSTOP);

    std::vector<std::string> pipe_links;
    for (int fd : pipes) {
        struct stat info { };
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode))
            pipe_links.push_back(fmt::format("pipe:[{}]", info.st_ino));
    }
    if (!child.tree_pipe().empty())
        pipe_links.push_back(child.tree_pipe());

    pid_t const self = ::getpid();
    stop_then_kill([&](std::vector<ProcessEntry> const& processes, HeldProcesses const& held) {
        std::vector<ProcessEntry> chosen;
        for (auto const& process : processes) {
            // A zombie holds nothing any more and is past killing; a process started
            // before the child is none of its descendants and holds none of its pipes.
            if (process.pid == self || process.state == 'Z' || process.start < child.start_time()
                || held.holds(process))
                continue;
            if ((leader_ours && (process.pid == leader || process.group == leader))
                || (!pipe_links.empty() && holds_pipe(process.pid, pipe_links))
                || (!child.tree_mark().empty() && tree_mark_of(process.pid) == child.tree_mark()))
                chosen.push_back(process);
        }
        add_descendants(processes, held, chosen);
        return chosen;
    });
    child.kill_group(SIGKILL);
}

ErrorOr<void> become_child_subreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return std::unexpected(Error::from_errno("child subreaper", errno));
    return {};
}

namespace {

    // Adopted children still running, watched through their pidfds; a pid is watched
    // once. Leaked on purpose: the runtime's workers may touch it until the very end.
    struct WatchedOrphans {
        std::mutex mutex;
        std::unordered_set<pid_t> pids;
    };

    WatchedOrphans& watched_orphans()
    {
        static auto* watched = new WatchedOrphans;
        return *watched;
    }

    void watch_orphan(Runtime& runtime, pid_t pid, UniqueFd pidfd)
    {
        {
            auto& watched = watched_orphans();
            std::lock_guard lock(watched.mutex);
            if (!watched.pids.insert(pid).second)
                return;
        }
        auto descriptor
            = std::make_shared<boost::asio::posix::stream_descriptor>(worker_executor(runtime), pidfd.release());
        descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
            [descriptor, pid, &runtime](boost::system::error_code error) {
                {
                    std::lock_guard lock(watched_orphans().mutex);
                    watched_orphans().pids.erase(pid);
                }
                if (!error)
                    reap_orphans(&runtime);
            });
    }

    // The children of this process, from the kernel's list of each of its threads' (an
    // adopted orphan goes to one of them); where the kernel keeps no such list, from
    // every process's parent.
    std::vector<pid_t> children_of_this_process()
    {
        std::vector<pid_t> children;
        std::error_code error;
        bool listed = false;
        for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
            int fd = ::open((task.path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            listed = true;
            std::string text;
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0)
                    text.append(buffer, static_cast<size_t>(n));
            }
            ::close(fd);
            char const* cursor = text.c_str();
            char* end = nullptr;
            for (long pid = std::strtol(cursor, &end, 10); end != cursor; pid = std::strtol(cursor, &end, 10)) {
                children.push_back(static_cast<pid_t>(pid));
                cursor = end;
            }
        }
        if (!listed) {
            pid_t const self = ::getpid();
            for (auto const& process : list_processes()) {
                if (process.parent == self)
                    children.push_back(process.pid);
            }
        }
        return children;
    }

} // namespace

void reap_orphans(Runtime* runtime)
{
    pid_t const own_group = ::getpgrp();
    // Looked at before any lock is taken: a pidfd holds each child, whatever happens to
    // its pid meanwhile.
    struct Candidate {
        pid_t pid;
        UniqueFd pidfd;
    };
    std::vector<Candidate> candidates;
    for (pid_t pid : children_of_this_process()) {
        UniqueFd pidfd(open_pidfd(pid));
        if (!pidfd)
            continue;
        // Children in our own group are those a library started, which reap their own.
        auto fields = read_stat(fmt::format("/proc/{}/stat", pid));
        if (!fields || fields->group == own_group)
            continue;
        candidates.push_back({ pid, std::move(pidfd) });
    }
    if (candidates.empty())
        return;

    std::vector<Candidate> running;
    {
        std::unique_lock gate(spawn_gate());
        auto& owned = owned_children();
        std::lock_guard lock(owned.mutex);
        for (auto& candidate : candidates) {
            if (owned.pids.contains(candidate.pid))
                continue;
            // Reaps exactly the process the pidfd holds, if it has ended; one that was
            // reaped meanwhile is no child any more and fails.
            siginfo_t info {};
            int result;
            do {
                result = ::waitid(P_PIDFD, static_cast<id_t>(candidate.pidfd.get()), &info, WEXITED | WNOHANG);
            } while (result < 0 && errno == EINTR);
            if (result == 0 && info.si_pid == 0)
                running.push_back(std::move(candidate));
        }
    }
    if (runtime && !runtime->stopped()) {
        for (auto& candidate : running)
            watch_orphan(*runtime, candidate.pid, std::move(candidate.pidfd));
    }
}

void kill_all_child_trees()
{
    if (auto groups = tree_cgroups_if_open())
        groups->kill_all();

    auto& owned = owned_children();
    // Each owned child leads its group while it is unreaped, which the lock ensures.
    auto signal_groups = [&](int signal_number) {
        std::lock_guard lock(owned.mutex);
        for (auto const& [leader, start] : owned.marked)
            ::kill(-leader, signal_number);
    };
    std::unordered_map<pid_t, unsigned long long> leaders;
    std::unordered_set<std::string> tree_pipes;
    unsigned long long started_since = 0;
    {
        std::lock_guard lock(owned.mutex);
        if (!owned.any_marked_outside) {
            for (auto const& [leader, start] : owned.marked)
                ::kill(-leader, SIGKILL);
            return;
        }
        leaders = owned.marked;
        tree_pipes = owned.tree_pipes;
        if (owned.marked_starts_unknown == 0)
            started_since = owned.earliest_marked_start;
    }

    // The groups hold still while the trees are looked for, as in kill_process_tree; the
    // children's own descendants are found through them, marked or not.
    signal_groups(SIGSTOP);
    pid_t const self = ::getpid();
    std::string const& prefix = mark_prefix();
    stop_then_kill([&](std::vector<ProcessEntry> const& processes, HeldProcesses const& held) {
        std::vector<ProcessEntry> chosen;
        for (auto const& process : processes) {
            if (process.pid == self || process.state == 'Z' || process.start < started_since || held.holds(process))
                continue;
            auto leader = leaders.find(process.pid);
            if ((leader != leaders.end() && leader->second == process.start && process.start != 0)
                || tree_mark_of(process.pid).starts_with(prefix)
                || holds_descriptor(
                    process.pid, [&](std::string_view link) { return tree_pipes.contains(std::string(link)); }))
                chosen.push_back(process);
        }
        add_descendants(processes, held, chosen);
        return chosen;
    });
    signal_groups(SIGKILL);
}

} // namespace zephrin::process
