/*
 * Pins down which paths the bounded read and the streaming open accept, and the errno each refusal
 * carries. Real files, folders, FIFOs and links are made in a temporary folder, and the same kinds
 * of entry are then tried by path, by name relative to a folder descriptor, and through
 * open_regular_file. A refusal by the bounded read must also name the entry in its message. A FIFO
 * without a writer is among the cases, so an open that waits would hang the test instead of
 * failing it.
 */
#include "base/files/file_read.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;

TEST(ReadFileAtMost, reads_a_regular_file_up_to_its_limit_and_refuses_everything_else_without_waiting)
{
    test_support::TempDir dir;
    auto file = dir.path / "a.txt";
    std::ofstream(file, std::ios::binary) << "hello";
    auto fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The limit is inclusive: the five bytes of "hello" pass with 5, and the first case below
    // refuses them with 4 as EFBIG instead of cutting them short.
    auto whole = read_file_at_most(file, 5);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, "hello");

    struct Case {
        std::filesystem::path path;
        uint64_t limit;
        int error_number;
    };
    // The limit of 10 is not what stops the last four: the error tells the kind of entry.
    // /dev/zero would deliver bytes without end, yet it yields EINVAL like the FIFO, not EFBIG.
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
    // Refusing links does not affect a path whose last part is a regular file.
    EXPECT_EQ(read_file_at_most(file, 10, FollowLinks::No).value_or("<failed>"), "text");
    auto refused = read_file_at_most(link, 10, FollowLinks::No);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, ELOOP);
}

TEST(ReadFileAtMost, the_folder_relative_form_and_the_streaming_open_refuse_what_the_path_form_refuses)
{
    test_support::TempDir dir;
    std::ofstream(dir.path / "a.txt", std::ios::binary) << "hello";
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.path / "a.txt", dir.path / "link");
    std::filesystem::create_directory(dir.path / "sub");
    // Names given with this descriptor are looked up in the folder it refers to, so the process's
    // working directory plays no part.
    UniqueFd folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);

    EXPECT_EQ(read_file_at_most(folder.get(), "a.txt", 5, FollowLinks::No).value_or("<failed>"), "hello");
    auto opened = open_regular_file(dir.path / "a.txt");
    ASSERT_TRUE(opened) << opened.error().message;
    char buffer[8] {};
    // The buffer is larger than the file, so a count of 5 shows that reading starts at the first
    // byte and ends with the file.
    EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 5);

    struct Case {
        char const* name;
        uint64_t limit;
        int error_number;
    };
    // "link" leads to a readable file that fits the limit, so ELOOP can only come from
    // FollowLinks::No.
    Case const cases[] = {
        { "a.txt", 4, EFBIG },
        { "missing", 10, ENOENT },
        { "sub", 10, EISDIR },
        { "fifo", 10, EINVAL },
        { "link", 10, ELOOP },
    };
    for (auto const& c : cases) {
        auto text = read_file_at_most(folder.get(), c.name, c.limit, FollowLinks::No);
        ASSERT_FALSE(text) << c.name;
        EXPECT_EQ(text.error().os_error, c.error_number) << c.name;
        EXPECT_NE(text.error().message.find(c.name), std::string::npos) << text.error().message;
        if (c.error_number == EFBIG)
            continue; // the streaming open has no limit of its own
        auto fd = open_regular_file(dir.path / c.name, FollowLinks::No);
        ASSERT_FALSE(fd) << c.name;
        EXPECT_EQ(fd.error().os_error, c.error_number) << c.name;
    }
}
