/*
 * Checks which paths read_file_at_most accepts and which OS error number it gives for the others.
 * Size, kind of file and links are covered, using real entries in a temporary folder.
 */
#include "base/file_read.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zephrin;

TEST(ReadFileAtMost, reads_a_regular_file_up_to_its_limit_and_refuses_everything_else_without_waiting)
{
    test_support::TempDir dir;
    auto file = dir.path / "a.txt";
    std::ofstream(file, std::ios::binary) << "hello";
    auto fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The limit is inclusive: five bytes fit a limit of 5, while the same file with a limit of 4
    // gives EFBIG below.
    auto whole = read_file_at_most(file, 5);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, "hello");

    struct Case {
        std::filesystem::path path;
        uint64_t limit;
        int error_number;
    };
    // /dev/zero never ends, yet the expected error is EINVAL and not EFBIG: the kind of file
    // decides, not the amount read.
    Case const cases[] = {
        { file, 4, EFBIG },
        { dir.path / "missing", 10, ENOENT },
        { dir.path, 10, EISDIR },
        { fifo, 10, EINVAL }, // a FIFO with no writer: refused at once, not waited on
        { "/dev/zero", 10, EINVAL },
    };
    for (auto const& c : cases) {
        auto text = read_file_at_most(c.path, c.limit);
        ASSERT_FALSE(text) << c.path;
        EXPECT_EQ(text.error().os_error, c.error_number) << c.path;
        EXPECT_NE(text.error().message.find(c.path.string()), std::string::npos) << text.error().message;
    }
}

TEST(ReadFileAtMost, a_link_is_followed_unless_the_caller_refuses_links)
{
    test_support::TempDir dir;
    auto file = dir.path / "real";
    std::ofstream(file, std::ios::binary) << "text";
    auto link = dir.path / "link";
    std::filesystem::create_symlink(file, link);

    EXPECT_EQ(read_file_at_most(link, 10).value_or("<failed>"), "text");
    // Refusing links must not affect a path that is a regular file.
    EXPECT_EQ(read_file_at_most(file, 10, FollowLinks::No).value_or("<failed>"), "text");
    auto refused = read_file_at_most(link, 10, FollowLinks::No);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, ELOOP);
}
