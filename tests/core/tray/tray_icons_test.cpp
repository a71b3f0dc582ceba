/*
 * Checks that installing a tray icon puts the right SVG under the right name, repairs a damaged
 * file and leaves a good one alone. Each test installs into its own temporary folder and compares
 * the file with tray_icon_svg, the source of the expected bytes.
 */
#include "core/tray/tray_icons.h"

#include "../../support/temp_dir.h"
#include "base/files/atomic_file.h"
#include "base/files/file_read.h"

#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace zephrin;

TEST(TrayIcons, each_edition_installs_its_own_picture_and_others_take_the_first)
{
    test_support::TempDir folder("tray-icons");
    std::set<std::string> pictures;
    // Writing out std::pair for the first element lets the type of the whole list be deduced. The
    // last two editions, an unknown one and an empty one, must fall back to the zephrin name and
    // picture.
    for (auto [edition, name] : { std::pair { "zephrin", "zephrin-tray-zephrin" }, { "tavo", "zephrin-tray-tavo" },
             { "all", "zephrin-tray-all" }, { "unknown", "zephrin-tray-zephrin" }, { "", "zephrin-tray-zephrin" } }) {
        SCOPED_TRACE(edition);
        auto path = MUST(tray::install_tray_icon(folder.path / "icons", edition));
        EXPECT_EQ(path, folder.path / "icons" / (std::string(name) + ".svg"));
        auto text = MUST(read_file_at_most(path, 1 << 20));
        EXPECT_EQ(text, tray::tray_icon_svg(edition));
        EXPECT_TRUE(text.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
        pictures.insert(text);
    }
    // Five installs but three different pictures, because the two fallbacks repeat the first; two
    // editions sharing a picture by mistake would lower the count.
    EXPECT_EQ(pictures.size(), 3u);
}

TEST(TrayIcons, installing_again_replaces_a_stale_or_torn_picture)
{
    // The picture is saved without a flush to disk, so after a crash of the system the file
    // may be missing, empty or short; the next start must write it whole again.
    std::string const picture(tray::tray_icon_svg("tavo"));
    struct Case {
        char const* name;
        std::optional<std::string> found; // no file when absent
    };
    // The cases defeat cheaper comparisons: the changed last byte keeps the length, and the extra
    // newline keeps the whole picture as a prefix. Only comparing the full content notices both.
    Case const cases[] = {
        { "another picture", std::string("stale") },
        { "an empty file", std::string() },
        { "the picture cut short", picture.substr(0, picture.size() / 2) },
        { "the picture with bytes after it", picture + "\n" },
        { "the picture with its last byte changed", picture.substr(0, picture.size() - 1) + "x" },
        { "no file", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir folder("tray-icons");
        // The first install is there to learn the path; the file is then overwritten or removed
        // before the second install has to restore it.
        auto path = MUST(tray::install_tray_icon(folder.path, "tavo"));
        if (c.found)
            MUST(write_file_atomically(path, *c.found));
        else
            ASSERT_EQ(::unlink(path.c_str()), 0);
        EXPECT_EQ(MUST(tray::install_tray_icon(folder.path, "tavo")), path);
        EXPECT_EQ(MUST(read_file_at_most(path, 1 << 20)), picture);
    }
}

TEST(TrayIcons, a_picture_already_in_place_is_not_written_again)
{
    test_support::TempDir folder("tray-icons");
    auto path = MUST(tray::install_tray_icon(folder.path, "zephrin"));
    struct stat before { };
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // The inode number is a reliable sign here: a replacement file exists beside the old one until
    // the rename, so the two cannot share a number.
    MUST(tray::install_tray_icon(folder.path, "zephrin"));
    struct stat after { };
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A write would have renamed a new file over it.
    EXPECT_EQ(after.st_ino, before.st_ino);
}
