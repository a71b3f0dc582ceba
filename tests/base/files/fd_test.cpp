/*
 * Exercises a descriptor owner and a write loop against the real kernel. The ownership tests open
 * /dev/null, put the number in a UniqueFd, move, reset or release it, and then ask the kernel
 * whether the number is still open. Where a second close could go unseen, the freed number is
 * first taken by a newcomer, so a stray close shows as the newcomer's loss. This relies on no
 * other thread opening or closing descriptors meanwhile. The last test sends data through a pipe
 * to a reader thread, then provokes a write error.
 */
#include "base/files/fd.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

using namespace zephrin;

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing. It tells that the number
// is in use, not which file it stands for.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null()
{
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// A second close of a number that was handed out again would close the newcomer: the
// kernel gives the lowest free number, so the test takes that number back at once and
// checks that it survives whatever the old owner does next.
int take_number_again(int number)
{
    // Holds only if `number` is the lowest free one, so callers free a single descriptor before
    // they come here.
    int fd = open_null();
    EXPECT_EQ(fd, number) << "the kernel did not hand the freed number out again";
    return fd;
}

} // namespace

TEST(UniqueFd, destruction_closes_the_descriptor)
{
    int fd = open_null();
    {
        UniqueFd owner(fd);
        EXPECT_TRUE(owner);
        EXPECT_EQ(owner.get(), fd);
    }
    EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFd, a_negative_value_is_an_empty_owner)
{
    UniqueFd failed(-1);
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.get(), -1);
    // Negative values all collapse to -1, so -7 does not come back from get().
    UniqueFd other_negative(-7);
    EXPECT_FALSE(other_negative);
    EXPECT_EQ(other_negative.get(), -1);
    EXPECT_FALSE(UniqueFd());
}

TEST(UniqueFd, a_moved_descriptor_is_closed_once_by_its_new_owner)
{
    int fd = open_null();
    UniqueFd first(fd);
    // The optional lets the second owner be destroyed in mid-test, while `first` is still in scope
    // and could close the number again.
    std::optional<UniqueFd> second;
    second.emplace(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second->get(), fd);
    EXPECT_TRUE(is_open(fd));

    second.reset();
    EXPECT_FALSE(is_open(fd));
    UniqueFd newcomer(take_number_again(fd));
    first.reset();
    {
        UniqueFd moved_from(std::move(first));
    }
    EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, move_assignment_closes_the_old_descriptor_and_takes_the_new_one)
{
    int kept = open_null();
    int replaced = open_null();
    UniqueFd source(kept);
    UniqueFd target(replaced);
    target = std::move(source);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_TRUE(is_open(kept));
    EXPECT_EQ(target.get(), kept);
    EXPECT_FALSE(source);

    // `kept` is still open in `target`, which leaves `replaced` as the number just freed.
    // Assigning to the emptied `source` must then close nothing.
    UniqueFd newcomer(take_number_again(replaced));
    source = UniqueFd();
    EXPECT_TRUE(is_open(replaced));
}

TEST(UniqueFd, moving_onto_itself_keeps_the_descriptor_open)
{
    int fd = open_null();
    UniqueFd owner(fd);
    auto& alias = owner;
    // An assignment that closed its old descriptor before taking the new one would leave the owner
    // holding a closed number here.
    owner = std::move(alias);
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, reset_closes_the_old_descriptor_exactly_once)
{
    int old_fd = open_null();
    int new_fd = open_null();
    UniqueFd owner(old_fd);
    owner.reset(new_fd);
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_EQ(owner.get(), new_fd);

    UniqueFd newcomer(take_number_again(old_fd));
    owner.reset();
    EXPECT_FALSE(owner);
    EXPECT_FALSE(is_open(new_fd));
    EXPECT_TRUE(is_open(old_fd));
    owner.reset();
    EXPECT_TRUE(is_open(old_fd));
}

TEST(UniqueFd, resetting_to_the_descriptor_held_keeps_it_open)
{
    int fd = open_null();
    UniqueFd owner(fd);
    owner.reset(fd);
    EXPECT_EQ(owner.get(), fd);
    EXPECT_TRUE(is_open(fd));
}

TEST(UniqueFd, release_hands_the_descriptor_on_without_closing_it)
{
    int fd = open_null();
    int released = -1;
    {
        UniqueFd owner(fd);
        released = owner.release();
        EXPECT_FALSE(owner);
    }
    EXPECT_EQ(released, fd);
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
}

TEST(WriteAll, every_byte_arrives_and_a_failure_carries_the_os_error_alone)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    // More than a pipe holds: the write waits for the reader on the way.
    std::string const bytes(1 << 20, 'x');
    std::string received;
    // The reader has to run before the write starts: 1 MiB does not fit in the pipe, so write_all
    // would block forever without it.
    std::thread reader([&] {
        std::array<char, 65536> buffer {};
        ssize_t got = 0;
        while ((got = ::read(read_end.get(), buffer.data(), buffer.size())) > 0)
            received.append(buffer.data(), static_cast<size_t>(got));
    });
    auto written = write_all(write_end.get(), bytes);
    // The reader's loop ends when read returns 0, which needs the write end closed. Joining before
    // this reset would hang.
    write_end.reset();
    reader.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(received.size(), bytes.size());

    // The descriptor is valid but open for reading only, so the write itself fails with EBADF.
    UniqueFd read_only(open_null());
    auto refused = write_all(read_only.get(), "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EBADF);
    EXPECT_EQ(refused.error().message, os_error_text(EBADF));
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
}
