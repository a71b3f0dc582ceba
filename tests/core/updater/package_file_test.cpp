#include "core/updater/package_file.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::updater;
using namespace zephrin::test_support;

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(fs::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// A download folder as an ended run left it: a package part-written, no lock.
void leave_download(TempDir const& temp, std::string const& name, std::string_view content = "partial package")
{
    temp.write_file(name + "/package", content);
}

} // namespace

TEST(PackageFile, a_start_removes_the_download_folders_that_no_process_holds_and_nothing_else)
{
    TempDir temp;
    auto live = PackageFile::create(temp.path);
    ASSERT_TRUE(live) << live.error().message;
    ASSERT_TRUE((*live)->append("in flight"));
    auto const live_name = (*live)->path().parent_path().filename().string();

    leave_download(temp, "zephrin-download-AbC123");
    leave_download(temp, "zephrin-download-zz9Q0w", "");
    // Empty and just made: a download may not have locked it yet.
    fs::create_directory(temp.path / "zephrin-download-young0");
    // Held by a descriptor of its own, as another running copy holds its download.
    leave_download(temp, "zephrin-download-held00");
    int held = ::open((temp.path / "zephrin-download-held00").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Not of this form, or not a folder of its own.
    leave_download(temp, "zephrin-download-toolong1");
    leave_download(temp, "zephrin-update-AbC123");
    temp.write_file("zephrin-download-file00", "a file");
    temp.write_file("elsewhere/package", "not ours to remove");
    fs::create_directory_symlink(temp.path / "elsewhere", temp.path / "zephrin-download-link00");

    remove_abandoned_downloads(temp.path);

    EXPECT_EQ(names_in(temp.path),
        (std::set<std::string> { live_name, "zephrin-download-young0", "zephrin-download-held00",
            "zephrin-download-toolong1", "zephrin-update-AbC123", "zephrin-download-file00", "elsewhere",
            "zephrin-download-link00" }));
    EXPECT_TRUE(fs::exists((*live)->path()));
    EXPECT_TRUE(fs::exists(temp.path / "elsewhere" / "package"));
    ::close(held);

    // Let go, the other copy's folder goes at the next start.
    remove_abandoned_downloads(temp.path);
    EXPECT_FALSE(fs::exists(temp.path / "zephrin-download-held00"));
    live->reset();
    EXPECT_FALSE(fs::exists(temp.path / live_name));
}

TEST(PackageFile, the_shutdown_removes_every_package_still_held_and_their_holders_go_on_harmlessly)
{
    TempDir temp;
    auto partial = PackageFile::create(temp.path);
    auto finished = PackageFile::create(temp.path);
    ASSERT_TRUE(partial && finished);
    ASSERT_TRUE((*partial)->append("half"));
    ASSERT_TRUE((*finished)->append("whole"));
    ASSERT_TRUE((*finished)->finish());

    remove_live_downloads();
    EXPECT_TRUE(names_in(temp.path).empty());
    // A write still on its way lands in the removed file and creates nothing.
    EXPECT_TRUE((*partial)->append("more"));
    partial->reset();
    finished->reset();
    EXPECT_TRUE(names_in(temp.path).empty());
}

TEST(PackageFile, a_discarded_package_goes_at_once_and_its_holder_may_still_drop_it)
{
    TempDir temp;
    auto package = PackageFile::create(temp.path);
    ASSERT_TRUE(package);
    ASSERT_TRUE((*package)->append("copied elsewhere"));
    ASSERT_TRUE((*package)->finish());
    Package shared(std::move(*package));
    shared->discard();
    EXPECT_TRUE(names_in(temp.path).empty());
    shared->discard();
    shared.reset();
    EXPECT_TRUE(names_in(temp.path).empty());
}
