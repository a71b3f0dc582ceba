/*
 * Walks relative paths from a root descriptor and checks where they end, or with which errno they
 * are refused. The fixture builds a small tree with a folder beside the root, and walk() turns
 * either outcome into one string, so a table of cases can compare them directly. On success walk()
 * also checks that the returned descriptor and the returned path mean the same folder. The second
 * test lets the walk create folders, and makes sure that nothing appears outside the root.
 */
#include "base/files/folder_beneath.h"

#include "support/temp_dir.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace zephrin;
namespace fs = std::filesystem;

namespace {

// A root "root" with a folder "root/a/b", a file "root/file", and a folder "out" beside
// the root, with the links of each case made inside the root.
class FolderBeneathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root() / "a" / "b");
        fs::create_directories(out());
        std::ofstream(root() / "file") << "x";
        // An O_PATH descriptor cannot read the folder, but it serves as a starting point for
        // look-ups, which is what the walk needs.
        m_root.reset(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_root);
    }

    fs::path root() const { return m_dir.path / "root"; }
    fs::path out() const { return m_dir.path / "out"; }

    // The folder's path below the root, or "errno N".
    std::string walk(std::string const& relative, MakeFolders make = MakeFolders::No) const
    {
        auto opened = open_folder_beneath(m_root.get(), root().string(), relative, make);
        if (!opened)
            return "errno " + std::to_string(opened.error().os_error);
        // The descriptor is the folder the path names.
        struct stat by_descriptor { };
        struct stat by_name { };
        EXPECT_EQ(::fstat(opened->fd.get(), &by_descriptor), 0);
        // For the root itself the returned path is empty, and joining an empty path to the root
        // still names the root.
        EXPECT_EQ(::stat((root() / opened->path).c_str(), &by_name), 0) << opened->path;
        // Inode numbers are unique within one filesystem only, which is enough here because the
        // test makes its whole tree in one temporary folder.
        EXPECT_EQ(by_descriptor.st_ino, by_name.st_ino) << opened->path;
        return opened->path;
    }

private:
    test_support::TempDir m_dir;
    UniqueFd m_root;
};

std::string errno_text(int error_number) { return "errno " + std::to_string(error_number); }

} // namespace

TEST_F(FolderBeneathTest, follows_links_that_stay_below_the_root_and_refuses_every_way_out)
{
    fs::create_directory_symlink("a/b", root() / "relative");
    fs::create_directory_symlink(root() / "a", root() / "absolute");
    // A relative link starts from the folder that holds it: "../a/b" in "a" climbs to the root and
    // comes down again, so it never leaves.
    fs::create_directory_symlink("../a/b", root() / "a" / "up");
    fs::create_directory_symlink(out(), root() / "to_out");
    fs::create_directory_symlink("../out", root() / "up_out");
    // From "a/b" the three steps lead to "a", to the root, and then above it, so the last one is
    // the step refused.
    fs::create_directory_symlink("../../..", root() / "a" / "b" / "far_up");
    fs::create_directory_symlink("loop", root() / "loop");
    fs::create_symlink("file", root() / "to_file");

    struct Case {
        char const* relative;
        std::string expected;
    };
    // A ".." applies to where a link led, not to the text before it: "relative/../.." goes to
    // "a/b", then "a", then the root, and yields "". Shortening the text first would give ".." and
    // a false EXDEV.
    std::vector<Case> const cases = {
        { "", "" },
        { "./a//b/", "a/b" },
        { "a/b/..", "a" },
        { "relative", "a/b" },
        { "absolute/b", "a/b" },
        { "a/up", "a/b" },
        { "relative/../..", "" },
        { "..", errno_text(EXDEV) },
        { "a/../..", errno_text(EXDEV) },
        { "to_out", errno_text(EXDEV) },
        { "up_out", errno_text(EXDEV) },
        { "a/b/far_up", errno_text(EXDEV) },
        { "loop", errno_text(ELOOP) },
        { "file", errno_text(ENOTDIR) },
        { "to_file", errno_text(ENOTDIR) },
        { "a/missing", errno_text(ENOENT) },
        { "/a", errno_text(EINVAL) },
    };
    for (auto const& c : cases)
        EXPECT_EQ(walk(c.relative), c.expected) << c.relative;
}

TEST_F(FolderBeneathTest, makes_missing_folders_only_below_the_root)
{
    // "a" exists and is reused; "new" and "deeper" are made one inside the other.
    EXPECT_EQ(walk("a/new/deeper", MakeFolders::Yes), "a/new/deeper");
    EXPECT_TRUE(fs::is_directory(root() / "a" / "new" / "deeper"));

    // A dangling link inside: the folder is made where the link leads.
    fs::create_directory_symlink("a/later", root() / "pending");
    EXPECT_EQ(walk("pending/x", MakeFolders::Yes), "a/later/x");
    EXPECT_TRUE(fs::is_symlink(root() / "pending"));

    // Links leading out, to a folder or to a place that does not exist yet.
    fs::create_directory_symlink(out(), root() / "to_out");
    // The target does not exist, so a walk that made missing link targets without checking them
    // would create "out/made". The emptiness check at the end would show it.
    fs::create_directory_symlink(out() / "made", root() / "dangling_out");
    EXPECT_EQ(walk("to_out/x/y", MakeFolders::Yes), errno_text(EXDEV));
    EXPECT_EQ(walk("dangling_out/x", MakeFolders::Yes), errno_text(EXDEV));
    EXPECT_EQ(walk("file/x", MakeFolders::Yes), errno_text(ENOTDIR));
    EXPECT_TRUE(fs::is_empty(out()));
}
