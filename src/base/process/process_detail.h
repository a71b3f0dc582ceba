#pragma once

// Shared between the parts of the process runner (the spawn and the asynchronous
// runner); not for other users.

#include <cstddef>
#include <expected>
#include <linux/filter.h>
#include <span>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace zephrin::process {
struct SpawnOptions;
}

namespace zephrin::process::detail {

// The child's environment as "NAME=value" texts: this process's own when the options
// inherit it, with their changes and the tree mark (when not empty) applied.
std::vector<std::string> child_environment(SpawnOptions const&, std::string const& tree_mark);

// Finds a bare program name in the PATH the child will see, as a shell would but
// without one. Returns the errno of the best failure when nothing fits.
std::expected<std::string, int> resolve_program(
    std::string const& program, std::vector<std::string> const& environment);

// Closes a descriptor that may be open and marks it closed.
inline void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Writes to a pipe whose reader may have gone; the SIGPIPE that would kill this
// process is held back on this thread and consumed.
ssize_t write_without_sigpipe(int fd, char const* data, size_t size);

// What a new child does between its start and its program, prepared in full beforehand:
// meanwhile it shares this process's memory and makes nothing but system calls.
struct LaunchPlan {
    char const* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;

    // Each standard stream, in order: left as inherited, a duplicate of a descriptor, or
    // /dev/null opened with `flags`.
    struct Stream {
        enum class Kind : unsigned char {
            Inherit,
            Duplicate,
            OpenNull,
        };
        Kind kind = Kind::Inherit;
        int source = -1;
        int flags = 0;
    };
    Stream streams[3];
    char const* working_directory = nullptr;
    // Duplicated to `mark_target` when not negative.
    int mark_descriptor = -1;
    int mark_target = -1;
    // Every descriptor from this one up is closed before the program runs.
    int close_from = 3;
    // Where closing a range is not offered, descriptors are closed one by one up to this.
    int descriptor_limit = 1024;
    // Set for a child that must never gain rights on exec (Privileges::NoNewPrivileges).
    bool no_new_privileges = false;
    // Each gets "0" written to it first of all: the child's entry into its control group.
    std::span<int const> cgroup_entries;
    // Called with `enter_state` after the streams, before the working directory
    // (Confinement::enter).
    int (*enter)(void const*) = nullptr;
    void const* enter_state = nullptr;
    // Entered in order after everything above, the last steps before the program runs.
    std::span<int const> landlock_rulesets;
    sock_fprog const* seccomp_filter = nullptr;
};

// The step at which a launch failed.
enum class LaunchStep : unsigned char {
    None,
    Start, // the child could not be made
    Cgroup, // it could not enter its control group
    Setup, // its process group, streams, tree mark or privilege bound could not be set up
    Directory, // it could not change to its working directory
    Confinement, // it could not enter its Landlock rulesets or seccomp filter
    Exec, // its program could not be run
};

struct LaunchResult {
    pid_t pid = -1;
    // The errno of the failed step; the child that failed has been reaped.
    int error = 0;
    LaunchStep failed = LaunchStep::None;
};

// Starts a child in its own process group, with every signal at its default action and
// none blocked, and returns once it runs its program or has failed. The calling thread
// waits meanwhile, as it does in posix_spawn.
LaunchResult launch(LaunchPlan const&);

} // namespace zephrin::process::detail
