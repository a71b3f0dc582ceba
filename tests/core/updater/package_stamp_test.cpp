/*
 * Checks how the stamp in an install folder is read and who is then held to own the install. A
 * stamp is key=value text, and a bad or missing value comes back as nullopt rather than as an
 * error. The owner depends on the package kind and on write access to the folder, and the latter
 * has to be tested without root rights.
 */
#include "core/updater/package_stamp.h"
#include "core/updater/update_context.h"
#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zephrin::updater;
using zephrin::test_support::TempDir;

namespace {

TEST(PackageStamp, reads_the_version_and_kind_and_passes_over_what_it_cannot_take)
{
    struct Case {
        char const* text;
        std::optional<std::string> version;
        std::optional<std::string> kind;
    };
    // Spaces and the carriage return are trimmed, and a bad line does not spoil the others:
    // "version 5.1.0" has no equals sign, yet kind=tar after it is still read, even without a
    // closing newline. "5.1" and "v5.1.0" are refused as versions.
    Case const cases[] = {
        { "version=5.1.0\nkind=deb\n", "5.1.0", "deb" },
        { " version = 5.1.0-nightly.3+abc \r\n", "5.1.0-nightly.3+abc", std::nullopt },
        { "version=5.1\nkind=\n", std::nullopt, std::nullopt },
        { "version=v5.1.0\n", std::nullopt, std::nullopt },
        { "commit=abc\nversion 5.1.0\nkind=tar", std::nullopt, "tar" },
        { "", std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        auto stamp = PackageStamp::parse(c.text);
        EXPECT_EQ(stamp.version, c.version) << c.text;
        EXPECT_EQ(stamp.kind, c.kind) << c.text;
    }
}

TEST(PackageStamp, a_folder_without_a_stamp_has_none)
{
    TempDir dir;
    auto stamp = PackageStamp::read(dir.path);
    EXPECT_FALSE(stamp.version);
    EXPECT_FALSE(stamp.kind);
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the next read.
    std::ofstream(dir.path / PACKAGE_STAMP_NAME) << "version=6.0.0\n";
    EXPECT_EQ(PackageStamp::read(dir.path).version, "6.0.0");
}

TEST(InstallOwner, a_system_package_belongs_to_the_package_manager_whoever_may_write_its_folder)
{
    TempDir dir;
    // The folder stays the same for all three calls, so the different answer for "deb" comes from
    // the kind alone.
    EXPECT_EQ(install_owner_of(dir.path, std::nullopt), InstallOwner::Updater);
    EXPECT_EQ(install_owner_of(dir.path, "tar"), InstallOwner::Updater);
    EXPECT_EQ(install_owner_of(dir.path, "deb"), InstallOwner::SystemPackageManager);
}

// The owner as a user without root sees it: root writes every folder, so as root the
// check runs in a child that has given its rights up.
InstallOwner owner_seen_by_a_user(std::filesystem::path const& folder)
{
    if (::geteuid() != 0)
        return install_owner_of(folder, std::nullopt);
    pid_t child = ::fork();
    if (child == 0) {
        uid_t const nobody = 65534;
        // The group goes first, because a process that has given up root may no longer change it.
        // Exit code 2 marks a failure here, while 0 and 1 carry the answer.
        if (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        ::_exit(install_owner_of(folder, std::nullopt) == InstallOwner::SystemPackageManager ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the child could not give its rights up";
    return WIFEXITED(status) && WEXITSTATUS(status) == 1 ? InstallOwner::SystemPackageManager : InstallOwner::Updater;
}

TEST(InstallOwner, a_folder_the_user_cannot_write_belongs_to_the_package_manager)
{
    TempDir dir;
    // Open to every user, so that only the folder's own mode decides.
    ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
    EXPECT_EQ(owner_seen_by_a_user(dir.path), InstallOwner::Updater);
    ASSERT_EQ(::chmod(dir.path.c_str(), 0555), 0);
    EXPECT_EQ(owner_seen_by_a_user(dir.path), InstallOwner::SystemPackageManager);
    ::chmod(dir.path.c_str(), 0755);
}

} // namespace
