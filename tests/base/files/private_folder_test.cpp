/*
 * Follows a temporary folder from creation to removal. It is created under a parent with a given
 * prefix, filled, and moved to a second owner whose end must delete it with its content. Parents
 * that cannot be used must give an error and leave nothing behind.
 */
#include "base/files/private_folder.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zephrin;
namespace fs = std::filesystem;

TEST(PrivateFolder, a_new_owner_only_folder_goes_with_its_content_when_its_last_owner_goes)
{
    test_support::TempDir parent { "zephrin-private" };
    fs::path made;
    {
        auto folder = PrivateFolder::create(parent.path, "run-");
        ASSERT_TRUE(folder) << folder.error().message;
        made = folder->path();
        EXPECT_EQ(made.parent_path(), parent.path);
        EXPECT_TRUE(made.filename().string().starts_with("run-"));
        struct stat info { };
        ASSERT_EQ(::stat(made.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask strips the file type bits, leaving the permissions: everything for the owner,
        // nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        test_support::write_file_text(made / "inside" / "file", "x");

        // A move passes the folder on; the moved-from owner removes nothing.
        PrivateFolder taken = std::move(*folder);
        EXPECT_TRUE(folder->path().empty());
        folder->remove();
        EXPECT_TRUE(fs::exists(made / "inside" / "file"));
        EXPECT_EQ(taken.path(), made);
    }
    // `taken` was destroyed first, as the later local, and removed the tree; `folder` was already
    // empty.
    EXPECT_FALSE(fs::exists(made));
}

TEST(PrivateFolder, a_parent_that_is_missing_or_holds_a_nul_byte_is_refused)
{
    test_support::TempDir parent { "zephrin-private" };
    auto missing = PrivateFolder::create(parent.path / "missing", "run-");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error, ENOENT);
    EXPECT_EQ(missing.error().message, os_error_text(ENOENT));

    // The explicit length of 3 keeps the NUL in the string; without it the text would end after
    // "a".
    auto with_nul = PrivateFolder::create(parent.path / std::string("a\0b", 3), "run-");
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().kind, ErrorKind::InvalidInput);
    EXPECT_TRUE(fs::is_empty(parent.path));
}
