/*
 * Checks that the sweep sets close-on-exec on descriptors opened after note_inherited() and leaves
 * the noted ones inheritable. The test opens socket pairs on both sides of that call, then reads
 * the flags back with fcntl. The order matters, since a pair opened before the note counts as
 * inherited.
 */
#include "base/process/descriptors.h"

#include "base/files/fd.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace zephrin;

namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A connected pair made as a library makes it, without close-on-exec.
std::pair<UniqueFd, UniqueFd> inheritable_pair()
{
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    return { UniqueFd(pair[0]), UniqueFd(pair[1]) };
}

} // namespace

TEST(Descriptors, only_what_the_process_was_started_with_stays_inheritable)
{
    // Saved before the sweep for the comparison in the last loop, where streams[stream] works
    // because the standard descriptors are 0, 1 and 2.
    bool const streams[] = { close_on_exec(STDIN_FILENO), close_on_exec(STDOUT_FILENO), close_on_exec(STDERR_FILENO) };
    auto [given, given_peer] = inheritable_pair();
    auto [replaced, replaced_peer] = inheritable_pair();
    descriptors::note_inherited();
    auto const noted = descriptors::inherited();
    EXPECT_TRUE(std::binary_search(noted.begin(), noted.end(), given.get()));

    auto [made, made_peer] = inheritable_pair();
    // A number the process was started with, closed and taken by a descriptor of its own.
    int const number = replaced.get();
    replaced.reset();
    // F_DUPFD takes the lowest free number from `number` up, here the one just closed, and leaves
    // close-on-exec clear on the copy, so a flag seen later comes from the sweep.
    UniqueFd reused(::fcntl(made.get(), F_DUPFD, number));
    ASSERT_EQ(reused.get(), number);

    descriptors::close_on_exec_all_but_inherited();
    EXPECT_FALSE(close_on_exec(given.get()));
    EXPECT_FALSE(close_on_exec(given_peer.get()));
    EXPECT_TRUE(close_on_exec(made.get()));
    EXPECT_TRUE(close_on_exec(made_peer.get()));
    EXPECT_TRUE(close_on_exec(reused.get()));
    EXPECT_FALSE(close_on_exec(replaced_peer.get()));
    for (int stream : { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO }) {
        if (::fcntl(stream, F_GETFD) >= 0) {
            EXPECT_EQ(close_on_exec(stream), streams[stream]) << stream;
        }
    }
}
