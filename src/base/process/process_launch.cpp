// A child's start, written out rather than left to posix_spawn, because the child must
// enter its control group before its program runs: a group joined from outside after
// the start would miss what the program forks first. The child shares this process's
// memory until its program runs (as posix_spawn's does), so what it does is prepared
// in full beforehand and it makes nothing but system calls.

#include "base/process/process_detail.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The C library's own name for clone(). The thread sanitizer wraps clone() as though it
// made a forked process and resets its state in the child; a child that shares this
// process's memory shares that state too, and the parent then dies. posix_spawn calls the
// library's clone from inside for the same reason; this name is one no sanitizer wraps.
extern "C" int __clone( // NOLINT(bugprone-reserved-identifier): the library's exported name
    int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace zephrin::process::detail {

namespace {

    // The kernel's signal set and its sigaction, as the raw calls take them (glibc's
    // wrappers refuse the signals it keeps for itself, which must be reset too).
    using KernelSignalSet = uint64_t;
    struct KernelSigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        KernelSignalSet mask;
    };
    constexpr int LAST_SIGNAL = 64;

    struct ChildState {
        LaunchPlan const* plan;
        int error;
        LaunchStep failed;
    };

    constexpr size_t CHILD_STACK_SIZE = 128 * 1024;

// Runs in the child, on its own stack, in this process's memory: no allocation, no lock,
// no library state, and no instrumentation of the sanitizers, whose per-thread state
// belongs to the waiting parent thread.
#define ZEPHRIN_IN_LAUNCHED_CHILD __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))

    // The steps up to the program; returns the one that failed, with errno set.
    ZEPHRIN_IN_LAUNCHED_CHILD inline __attribute__((always_inline)) LaunchStep prepare_child(LaunchPlan const& plan)
    {
        // Every handler back to its default before any signal can come through.
        KernelSigaction fallback {};
        fallback.handler = SIG_DFL;
        for (int signal_number = 1; signal_number <= LAST_SIGNAL; ++signal_number) {
            if (signal_number != SIGKILL && signal_number != SIGSTOP)
                ::syscall(SYS_rt_sigaction, signal_number, &fallback, nullptr, sizeof(KernelSignalSet));
        }
        if (::syscall(SYS_setpgid, 0, 0) != 0)
            return LaunchStep::Setup;
        if (plan.no_new_privileges && ::syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0)
            return LaunchStep::Setup;

        for (int entry : plan.cgroup_entries) {
            if (::syscall(SYS_write, entry, "0", 1) != 1)
                return LaunchStep::Cgroup;
        }

        for (int target = 0; target < 3; ++target) {
            auto const& stream = plan.streams[target];
            if (stream.kind == LaunchPlan::Stream::Kind::Duplicate) {
                // A descriptor duplicated onto itself only loses its close-on-exec flag.
                long result = stream.source == target ? ::syscall(SYS_fcntl, target, F_SETFD, 0)
                                                      : ::syscall(SYS_dup3, stream.source, target, 0);
                if (result < 0)
                    return LaunchStep::Setup;
            } else if (stream.kind == LaunchPlan::Stream::Kind::OpenNull) {
                long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", stream.flags, 0);
                if (fd < 0)
                    return LaunchStep::Setup;
                if (fd != target) {
                    if (::syscall(SYS_dup3, fd, target, 0) < 0)
                        return LaunchStep::Setup;
                    ::syscall(SYS_close, fd);
                }
            }
        }

        if (plan.enter) {
            if (int error = plan.enter(plan.enter_state); error != 0) {
                errno = error;
                return LaunchStep::Confinement;
            }
        }
        if (plan.working_directory && ::syscall(SYS_chdir, plan.working_directory) != 0)
            return LaunchStep::Directory;
        if (plan.mark_descriptor >= 0 && ::syscall(SYS_dup3, plan.mark_descriptor, plan.mark_target, 0) < 0)
            return LaunchStep::Setup;
        // After the directory: a ruleset may leave the child no right to the folder it
        // was started in, which it holds all the same.
        for (int ruleset : plan.landlock_rulesets) {
            if (::syscall(SYS_landlock_restrict_self, ruleset, 0U) != 0)
                return LaunchStep::Confinement;
        }
        if (plan.seccomp_filter && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, plan.seccomp_filter) != 0)
            return LaunchStep::Confinement;
        if (::syscall(SYS_close_range, plan.close_from, ~0U, 0) != 0) {
            for (int fd = plan.close_from; fd < plan.descriptor_limit; ++fd)
                ::syscall(SYS_close, fd);
        }
        KernelSignalSet none = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);

        ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
        return LaunchStep::Exec;
    }

    ZEPHRIN_IN_LAUNCHED_CHILD int child_main(void* raw)
    {
        auto* state = static_cast<ChildState*>(raw);
        state->failed = prepare_child(*state->plan);
        state->error = errno;
        ::syscall(SYS_exit_group, 127);
        return 127;
    }

#undef ZEPHRIN_IN_LAUNCHED_CHILD

} // namespace

LaunchResult launch(LaunchPlan const& plan)
{
    void* stack
        = ::mmap(nullptr, CHILD_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return { -1, errno, LaunchStep::Start };
    ChildState state { &plan, 0, LaunchStep::None };

    // Every signal blocked, glibc's own among them, so that no handler of this process
    // runs in the child while it shares this memory; the child resets them all.
    KernelSignalSet all = ~KernelSignalSet { 0 };
    KernelSignalSet previous = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &previous, sizeof all);
    // CLONE_VFORK: this thread goes on once the child runs its program or has ended.
    pid_t pid
        = ::__clone(child_main, static_cast<char*>(stack) + CHILD_STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, &state);
    int clone_error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    ::munmap(stack, CHILD_STACK_SIZE);

    if (pid < 0)
        return { -1, clone_error, LaunchStep::Start };
    if (state.failed != LaunchStep::None) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) { }
        return { -1, state.error, state.failed };
    }
    return { pid, 0, LaunchStep::None };
}

} // namespace zephrin::process::detail
