#include "core/updater/installer.h"
#include "support/file_text.h"

#include "base/json/json.h"
#include "base/process/process.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::updater {
namespace {

    namespace fs = std::filesystem;

    void write(fs::path const& path, std::string_view text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A private folder with an installed program and the archive of its next version.
    class Installer : public testing::Test {
    protected:
        void SetUp() override
        {
            root = m_temp.path;
            installed = root / "installed";
            temp = root / "tmp";
            fs::create_directories(temp);
            write(installed / "zephrin", "old program");
            write(installed / "resources" / "kept.txt", "kept");
            write(installed / "resources" / "data.txt", "old data");
        }

        // A child run to its end on the test's runtime.
        ErrorOr<process::Output> run(process::RunOptions const& options)
        {
            return turned.wait<ErrorOr<process::Output>>([&](Sequence sequence, process::RunCompletion done) {
                process::run_async(turned.runtime, options, sequence, std::move(done));
            });
        }

        // The package as a download leaves it: a file of its own.
        ErrorOr<process::Child> start(std::string const& package, InstallerOptions options)
        {
            auto downloaded = root / "downloaded-package";
            write(downloaded, package);
            return turned.run(start_installer(turned.runtime, downloaded, std::move(options)));
        }

        // Whether the installer the child runs ended with success.
        bool succeeded(process::Child child)
        {
            return turned
                .wait<process::ExitStatus>([&](Sequence sequence, std::function<void(process::ExitStatus)> done) {
                    process::wait_async(turned.runtime, std::move(child), std::move(done), sequence);
                })
                .success();
        }

        std::string archive_of(std::initializer_list<std::pair<char const*, char const*>> files)
        {
            auto source = root / "source";
            fs::remove_all(source);
            for (auto [name, text] : files)
                write(source / name, text);
            fs::permissions(source / "zephrin", fs::perms::owner_all);
            auto archive = root / "package.tar.gz";
            process::RunOptions options;
            options.spawn.program = "tar";
            options.spawn.arguments = { "-czf", archive.string(), "-C", source.string(), "." };
            auto output = MUST(run(options));
            EXPECT_TRUE(output.status.success()) << output.stderr_text;
            return test_support::read_file_text(archive);
        }

        // An archive made entry by entry with Python's tarfile, which writes any kind
        // of entry without making it: {name, type, mode, link or content}.
        struct Entry {
            std::string name;
            char type = '0';
            int mode = 0644;
            std::string text;
        };
        std::string crafted_archive(std::vector<Entry> const& entries)
        {
            Json list = Json::array();
            for (auto const& entry : entries)
                list.push_back({ entry.name, std::string(1, entry.type), entry.mode, entry.text });
            process::RunOptions options;
            options.spawn.program = "/usr/bin/python3";
            options.spawn.arguments = { "-c", R"py(
import io, json, sys, tarfile
out = io.BytesIO()
with tarfile.open(fileobj=out, mode="w:gz") as archive:
    for name, kind, mode, text in json.load(sys.stdin):
        info = tarfile.TarInfo(name)
        info.type = kind.encode()
        info.mode = mode
        info.uid = info.gid = 4321
        data = None
        if info.type in (tarfile.SYMTYPE, tarfile.LNKTYPE):
            info.linkname = text
        elif info.type in (tarfile.CHRTYPE, tarfile.BLKTYPE):
            info.devmajor, info.devminor = 1, 3
        elif info.type == tarfile.REGTYPE:
            data = text.encode()
            info.size = len(data)
        archive.addfile(info, io.BytesIO(data) if data is not None else None)
sys.stdout.buffer.write(out.getvalue())
)py" };
            options.input = list.dump();
            auto output = MUST(run(options));
            EXPECT_TRUE(output.status.success()) << output.stderr_text;
            return output.stdout_text;
        }

        // The installed files as the fixture made them, untouched.
        void expect_old_install_whole()
        {
            EXPECT_EQ(test_support::read_file_text(installed / "zephrin"), "old program");
            EXPECT_EQ(test_support::read_file_text(installed / "resources" / "kept.txt"), "kept");
            EXPECT_EQ(test_support::read_file_text(installed / "resources" / "data.txt"), "old data");
            for (auto const& entry : fs::directory_iterator(installed)) {
                auto name = entry.path().filename().string();
                EXPECT_TRUE(name == "zephrin" || name == "resources" || name == std::string(FAILURE_REPORT)) << name;
            }
        }

        test_support::TurnedRuntime turned;
        test_support::TempDir m_temp { "zephrin-installer-test" };
        fs::path root, installed, temp;
    };

    TEST_F(Installer, the_package_replaces_the_programs_files_and_its_folder_goes)
    {
        auto package = archive_of(
            { { "zephrin", "new program" }, { "resources/data.txt", "new data" }, { "resources/added.txt", "added" } });
        auto child = MUST(start(package, { installed, temp, 0 }));
        EXPECT_TRUE(succeeded(std::move(child)));

        EXPECT_EQ(test_support::read_file_text(installed / "zephrin"), "new program");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "data.txt"), "new data");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "added.txt"), "added");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "kept.txt"), "kept");
        EXPECT_TRUE((fs::status(installed / "zephrin").permissions() & fs::perms::owner_exec) != fs::perms::none);
        // Neither the staging folder nor the package's private folder stays behind.
        EXPECT_TRUE(fs::is_empty(temp));
        for (auto const& entry : fs::directory_iterator(installed))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".zephrin-update")) << entry.path();
    }

    TEST_F(Installer, refuses_data_that_is_not_an_archive_and_a_missing_folder_before_writing_anything)
    {
        auto not_archive = start("PK\x03\x04 a zip file", { installed, temp, 0 });
        ASSERT_FALSE(not_archive);
        EXPECT_EQ(not_archive.error().message, "the update package is not a gzip-compressed tar archive");

        auto package = archive_of({ { "zephrin", "new program" } });
        auto missing = start(package, { root / "nowhere", temp, 0 });
        ASSERT_FALSE(missing);
        auto relative = start(package, { "installed", temp, 0 });
        ASSERT_FALSE(relative);
        EXPECT_TRUE(fs::is_empty(temp));
        EXPECT_EQ(test_support::read_file_text(installed / "zephrin"), "old program");
    }

    TEST_F(Installer, a_package_with_anything_but_plain_files_folders_and_inner_links_is_refused_before_any_change)
    {
        struct Case {
            char const* what;
            Entry entry;
            std::string reason;
        };
        Case const cases[] = {
            { "a character device", { "./null", '3', 0666, "" }, "the package holds a character device: ./null" },
            { "a block device", { "./disk", '4', 0660, "" }, "the package holds a block device: ./disk" },
            { "a FIFO", { "./pipe", '6', 0644, "" }, "the package holds a FIFO: ./pipe" },
            { "a hard link", { "./again", '1', 0644, "./zephrin" }, "the package holds a hard link: ./again" },
            { "a set-user-id file", { "./tool", '0', 04755, "x" }, "the package holds a set-id file: ./tool" },
            { "a set-group-id file", { "./tool", '0', 02755, "x" }, "the package holds a set-id file: ./tool" },
            { "an absolute link", { "./passwd", '2', 0777, "/etc/passwd" },
                "the package holds a link that leads outside the install folder: ./passwd" },
            { "a link above the folder", { "./resources/up", '2', 0777, "../../x" },
                "the package holds a link that leads outside the install folder: ./resources/up" },
            { "a name with a line break", { "./a\nb", '0', 0644, "x" },
                "the package holds a name with a control character" },
            { "a name with an escape", { "./a\x1b[2J", '0', 0644, "x" },
                "the package holds a name with a control character" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            auto package = crafted_archive({ { "./zephrin", '0', 0755, "new program" },
                { "./resources/data.txt", '0', 0644, "new data" }, c.entry });
            auto started = start(package, { installed, temp, 0 });
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().message, c.reason);
            EXPECT_TRUE(fs::is_empty(temp));
            expect_old_install_whole();
        }
    }

    TEST_F(Installer, a_package_that_does_not_fit_the_install_leaves_it_whole_and_says_why_once)
    {
        auto elsewhere = root / "elsewhere";
        fs::create_directories(elsewhere);
        struct Case {
            char const* what;
            std::function<void()> prepare;
            std::vector<Entry> entries;
            std::string reason;
        };
        Case const cases[] = {
            { "a folder that meets an installed link",
                [&] { fs::create_directory_symlink(elsewhere, installed / "plugins"); },
                { { "./plugins/", '5', 0755, "" }, { "./plugins/a.so", '0', 0644, "a" } },
                "the package folder plugins meets an installed entry that is not a folder" },
            { "a folder that meets an installed file", [&] { write(installed / "notes", "a file"); },
                { { "./notes/x", '0', 0644, "x" } },
                "the package folder notes meets an installed entry that is not a folder" },
            { "a file that meets an installed folder", [&] { write(installed / "docs" / "readme", "read me"); },
                { { "./docs", '0', 0644, "a file" } }, "the package entry docs meets an installed folder" },
            // Each link alone stays inside; through the first, the second climbs out.
            { "links that lead outside together", [] {},
                { { "./d/", '5', 0755, "" }, { "./d/up", '2', 0777, ".." }, { "./out", '2', 0777, "d/up/.." } },
                "the package holds a link that leads outside the install folder: out" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove_all(installed / "plugins");
            fs::remove_all(installed / "notes");
            fs::remove_all(installed / "docs");
            c.prepare();
            std::vector<Entry> entries { { "./zephrin", '0', 0755, "new program" },
                { "./resources/data.txt", '0', 0644, "new data" } };
            entries.insert(entries.end(), c.entries.begin(), c.entries.end());
            auto child = MUST(start(crafted_archive(entries), { installed, temp, 0 }));
            EXPECT_FALSE(succeeded(std::move(child)));

            EXPECT_EQ(test_support::read_file_text(installed / "zephrin"), "old program");
            EXPECT_EQ(test_support::read_file_text(installed / "resources" / "data.txt"), "old data");
            EXPECT_TRUE(fs::is_empty(elsewhere));
            EXPECT_TRUE(fs::is_empty(temp));
            EXPECT_EQ(take_install_failure(installed), c.reason);
            EXPECT_EQ(take_install_failure(installed), std::nullopt);
            for (auto const& entry : fs::directory_iterator(installed))
                EXPECT_FALSE(entry.path().filename().string().starts_with(".zephrin")) << entry.path();
        }
    }

    TEST_F(Installer, a_replacement_that_fails_half_way_puts_every_old_file_back)
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, for an immutable file the installer cannot move";
        std::vector<Entry> entries;
        for (int i = 0; i < 20; ++i) {
            write(installed / fmt::format("file-{:02}", i), "old");
            entries.push_back({ fmt::format("./file-{:02}", i), '0', 0644, "new" });
        }
        entries.push_back({ "./resources/data.txt", '0', 0644, "new data" });
        auto locked = installed / "resources" / "data.txt";
        process::RunOptions lock;
        lock.spawn.program = "chattr";
        lock.spawn.arguments = { "+i", locked.string() };
        auto locking = run(lock);
        if (!locking || !locking->status.success())
            GTEST_SKIP() << "needs chattr +i on the test's folder";
        auto child = MUST(start(crafted_archive(entries), { installed, temp, 0 }));
        bool replaced = succeeded(std::move(child));
        lock.spawn.arguments = { "-i", locked.string() };
        (void)run(lock);

        EXPECT_FALSE(replaced);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(test_support::read_file_text(installed / fmt::format("file-{:02}", i)), "old") << i;
        EXPECT_EQ(test_support::read_file_text(locked), "old data");
        EXPECT_EQ(
            take_install_failure(installed), "the installed files could not be replaced; the old install was put back");
        for (auto const& entry : fs::directory_iterator(installed))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".zephrin")) << entry.path();
    }

    TEST_F(Installer, links_inside_the_folder_are_installed_and_a_success_clears_an_old_report)
    {
        write(installed / std::string(FAILURE_REPORT), "an earlier failure\n");
        auto package = crafted_archive(
            { { "./zephrin", '0', 0755, "new program" }, { "./resources/data.txt", '0', 0644, "new data" },
                { "./current", '2', 0777, "resources/data.txt" }, { "./resources/program", '2', 0777, "../zephrin" },
                // Names that tar's listing writes with escapes arrive as they are.
                { "./r\xC3\xA9sum\xC3\xA9 \"x\" \\ y", '0', 0644, "utf-8" } });
        auto child = MUST(start(package, { installed, temp, 0 }));
        EXPECT_TRUE(succeeded(std::move(child)));
        EXPECT_EQ(test_support::read_file_text(installed / "current"), "new data");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "program"), "new program");
        EXPECT_EQ(fs::read_symlink(installed / "current"), "resources/data.txt");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "kept.txt"), "kept");
        EXPECT_EQ(test_support::read_file_text(installed / "r\xC3\xA9sum\xC3\xA9 \"x\" \\ y"), "utf-8");
        EXPECT_EQ(take_install_failure(installed), std::nullopt);
    }

    TEST_F(Installer, unpacked_files_belong_to_the_installing_user)
    {
        auto package = crafted_archive({ { "./zephrin", '0', 0755, "new program" } });
        // The archive says user 4321 owns it.
        auto child = MUST(start(package, { installed, temp, 0 }));
        EXPECT_TRUE(succeeded(std::move(child)));
        struct stat info { };
        ASSERT_EQ(::stat((installed / "zephrin").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }

} // namespace
} // namespace zephrin::updater
