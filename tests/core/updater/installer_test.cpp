/*
 * Runs the installer on real folders, real archives and real child processes, and checks both the
 * result and what is left on disk. Each test starts from an old install made by SetUp, builds a
 * package as bytes with archive_of or crafted_archive, and passes it to install, which writes it
 * to a file and runs install_beside to its end. The two expect helpers then look at the install
 * folder and at its parent, where staging folders appear. The paths, the temporary folder and the
 * runtime are shared through the fixture, so rows of one table run on the same install and depend
 * on earlier rows leaving it whole.
 */
#include "core/updater/installer.h"
#include "support/file_text.h"
#include "support/scoped_env.h"

#include "base/files/fd.h"
#include "base/json/json.h"
#include "base/process/process.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::updater {
namespace {

    namespace fs = std::filesystem;

    // Missing parent folders are created and an existing file is replaced. The stream is a
    // temporary, so it is closed at the end of the statement and the text can be read back, or run
    // by a child, right after.
    void write(fs::path const& path, std::string_view text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A private folder with an installed program and the archive of its next version.
    class Installer : public testing::Test {
    protected:
        // The install folder and tmp are siblings under root, so a listing of root shows whatever
        // an installer leaves beside the install. data.txt and kept.txt let a test tell a replaced
        // folder from a merged one: a package can bring a new data.txt and leave kept.txt out.
        void SetUp() override
        {
            root = m_temp.path;
            installed = root / "installed";
            temp = root / "tmp";
            fs::create_directories(temp);
            write(installed / "zephrin", "old program");
            write(installed / "package-stamp", "version=1.0.0\n");
            write(installed / "resources" / "kept.txt", "kept");
            write(installed / "resources" / "data.txt", "old data");
        }

        // A child run to its end on the test's runtime.
        ErrorOr<process::Output> run(process::RunOptions const& options)
        {
            // The completion's result becomes the return value of wait, so the archive helpers can
            // start a child and use its output on the next line.
            return turned.wait<ErrorOr<process::Output>>([&](Sequence sequence, process::RunCompletion done) {
                process::run_async(turned.runtime, options, sequence, std::move(done));
            });
        }

        // The package as a download leaves it: a file of its own.
        ErrorOr<void> install(std::string const& package, fs::path folder, std::string version = "2.0.0")
        {
            auto downloaded = temp / "downloaded-package";
            write(downloaded, package);
            auto done
                = turned.run(install_beside(turned.runtime, downloaded, { std::move(folder), std::move(version) }));
            // Removed after success and failure alike, and not before the install has ended, since
            // the installer reads the package from this path. What remains in tmp afterwards is
            // therefore the installer's doing.
            fs::remove(downloaded);
            return done;
        }

        // Nothing of an installer beside the install folder.
        void expect_nothing_beside()
        {
            // The accepted names are those the fixture and the tests create themselves, including
            // the source folder and archive of archive_of. Any other name, such as a staging
            // folder's, fails the test and is printed.
            for (auto const& entry : fs::directory_iterator(root)) {
                auto name = entry.path().filename().string();
                EXPECT_TRUE(name == "installed" || name == "tmp" || name == "source" || name == "package.tar.gz"
                    || name == "zephrin-update-notes.txt")
                    << name;
            }
        }

        // The list must include "zephrin", because its permissions are changed below and that
        // throws for a missing file.
        std::string archive_of(std::initializer_list<std::pair<char const*, char const*>> files)
        {
            auto source = root / "source";
            // A second call in the same test would otherwise pack files left over from the first.
            fs::remove_all(source);
            for (auto [name, text] : files)
                write(source / name, text);
            // The stream creates files without the execute bit, and the installer refuses a
            // package whose program lacks it.
            fs::permissions(source / "zephrin", fs::perms::owner_all);
            auto archive = root / "package.tar.gz";
            process::RunOptions options;
            options.spawn.program = "tar";
            // Packing "." from inside the source folder puts the program and its stamp at the top
            // of the archive, which is the layout the installer asks for.
            options.spawn.arguments = { "-czf", archive.string(), "-C", source.string(), "." };
            auto output = MUST(run(options));
            EXPECT_TRUE(output.status.success()) << output.stderr_text;
            return test_support::read_file_text(archive);
        }

    public:
        // An archive made entry by entry with Python's tarfile, which writes any kind
        // of entry without making it: {name, type, mode, link or content}.
        struct Entry {
            std::string name;
            // The type flag of the tar format: '0' is a regular file, '1' a hard link, '2' a
            // symbolic link, '3' a character device, '4' a block device, '5' a folder and '6' a
            // FIFO.
            char type = '0';
            // Octal, with the set-id bits where a test wants them: 04755 is set-user-id on top of
            // 0755.
            int mode = 0644;
            // The target for both kinds of link and the content for a regular file; the script
            // ignores it for the other types.
            std::string text;
        };

    protected:
        // The entries go to the script as JSON on its standard input, and the finished archive
        // comes back on its standard output. Nothing is created on disk, so device nodes need no
        // privileges here. The owner is set to 4321 on each entry, which the ownership test relies
        // on.
        std::string crafted_archive(std::vector<Entry> const& entries)
        {
            Json list = Json::array();
            // The type is sent as a one-character string because the script calls encode() on it,
            // which a number does not have.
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
            // The failure report is accepted as an extra file because a refused install may leave
            // its reason there. Any other new name at the top of the folder means that the refused
            // package got through in part.
            for (auto const& entry : fs::directory_iterator(installed)) {
                auto name = entry.path().filename().string();
                EXPECT_TRUE(name == "zephrin" || name == "package-stamp" || name == "resources"
                    || name == std::string(FAILURE_REPORT))
                    << name;
            }
        }

        test_support::TurnedRuntime turned;
        test_support::TempDir m_temp { "zephrin-installer-test" };
        // Filled in by SetUp; the helpers build their paths from these.
        fs::path root, installed, temp;
    };

    // Puts a valid program and stamp in front of the entries under test. The default version
    // equals the default of install, so the layout and version checks pass and a refusal can be
    // put down to the added entries.
    std::vector<Installer::Entry> with_program(std::vector<Installer::Entry> entries, char const* version = "2.0.0")
    {
        entries.insert(entries.begin(),
            { { "./zephrin", '0', 0755, "new program" },
                { "./package-stamp", '0', 0644, fmt::format("version={}\n", version) } });
        return entries;
    }

    TEST_F(Installer, the_package_takes_the_place_of_the_whole_folder_keeping_the_installs_own_record)
    {
        // Written to the old install and absent from the package, so finding it afterwards shows
        // that the installer carried it over.
        write(installed / ".install-manifest", "f /home/someone/.local/bin/zephrin\n");
        auto package = archive_of({ { "zephrin", "new program" }, { "package-stamp", "version=2.0.0\n" },
            { "resources/data.txt", "new data" }, { "resources/added.txt", "added" } });
        auto done = install(package, installed);
        ASSERT_TRUE(done) << done.error().message;

        EXPECT_EQ(test_support::read_file_text(installed / "zephrin"), "new program");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "data.txt"), "new data");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "added.txt"), "added");
        // A file of the old version alone goes with it: the folder is the new version's.
        EXPECT_FALSE(fs::exists(installed / "resources" / "kept.txt"));
        EXPECT_EQ(
            test_support::read_file_text(installed / ".install-manifest"), "f /home/someone/.local/bin/zephrin\n");
        EXPECT_TRUE((fs::status(installed / "zephrin").permissions() & fs::perms::owner_exec) != fs::perms::none);
        // Neither the staging folder nor the old version stays beside it.
        expect_nothing_beside();
        EXPECT_TRUE(fs::is_empty(temp));
    }

    TEST_F(Installer, refuses_data_that_is_not_an_archive_and_a_missing_folder_before_writing_anything)
    {
        // Begins with the signature of a zip file where gzip data is expected, so it is refused
        // for its content and not for being empty.
        auto not_archive = install("PK\x03\x04 a zip file", installed);
        ASSERT_FALSE(not_archive);
        EXPECT_EQ(not_archive.error().message, "the update package is not a gzip-compressed tar archive");

        auto package = archive_of({ { "zephrin", "new program" }, { "package-stamp", "version=2.0.0\n" } });
        // The folder must exist beforehand. The listing below would also report "nowhere" if the
        // installer had created it.
        EXPECT_FALSE(install(package, root / "nowhere"));
        // A relative path is refused as well, rather than being looked up from whatever the
        // working folder happens to be.
        EXPECT_FALSE(install(package, "installed"));
        expect_nothing_beside();
        expect_old_install_whole();
    }

    TEST_F(Installer, a_package_with_anything_but_plain_files_folders_and_inner_links_is_refused_before_any_change)
    {
        struct Case {
            char const* what;
            Entry entry;
            std::string reason;
        };
        // The link in resources shows how targets are counted: from there the first ".." of
        // "../../x" reaches the install folder and the second leaves it. For names with control
        // characters the reason leaves the name out, so the line break or escape does not get into
        // the message.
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
            // The offending entry comes last, after a valid program, stamp and data file. An
            // installer that unpacked as it checked would have written new files by then, which
            // the two checks at the end of the loop would show.
            auto package
                = crafted_archive(with_program({ { "./resources/data.txt", '0', 0644, "new data" }, c.entry }));
            auto done = install(package, installed);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, c.reason);
            expect_nothing_beside();
            expect_old_install_whole();
        }
    }

    TEST_F(Installer, a_package_of_another_layout_or_version_leaves_the_install_whole_and_says_why_once)
    {
        struct Case {
            char const* what;
            std::vector<Entry> entries;
            std::string reason;
        };
        // Stamps are built here because these rows leave out or alter parts that with_program
        // would supply.
        auto const stamp_of = [](char const* version) { return fmt::format("version={}\n", version); };
        std::string const not_the_layout = "the package is not in the installer's layout: the program (zephrin) and "
                                           "its stamp (package-stamp) are not at its top";
        // In the last row d/up points to "..", which is the install folder itself. "d/up/.." reads
        // like d when taken as text, but following the link leads to the install folder first and
        // then to its parent. Checking each target as text alone would let this pair through.
        Case const cases[] = {
            { "the folder one level down",
                { { "./zephrin-2.0.0/", '5', 0755, "" }, { "./zephrin-2.0.0/zephrin", '0', 0755, "new program" },
                    { "./zephrin-2.0.0/package-stamp", '0', 0644, stamp_of("2.0.0") } },
                not_the_layout },
            { "no stamp", { { "./zephrin", '0', 0755, "new program" } }, not_the_layout },
            { "the program as a folder",
                { { "./zephrin/", '5', 0755, "" }, { "./package-stamp", '0', 0644, stamp_of("2.0.0") } },
                not_the_layout },
            { "a stamp of an older release",
                { { "./zephrin", '0', 0755, "new program" }, { "./package-stamp", '0', 0644, stamp_of("1.0.0") } },
                "the package's stamp names version 1.0.0, not the offered version 2.0.0" },
            { "a stamp without a version",
                { { "./zephrin", '0', 0755, "new program" }, { "./package-stamp", '0', 0644, "kind=tar\n" } },
                "the package's stamp names no version" },
            { "a program that does not run",
                { { "./zephrin", '0', 0644, "new program" }, { "./package-stamp", '0', 0644, stamp_of("2.0.0") } },
                "the package's program (zephrin) is not executable" },
            // Each link alone stays inside; through the first, the second climbs out.
            { "links that lead outside together",
                with_program(
                    { { "./d/", '5', 0755, "" }, { "./d/up", '2', 0777, ".." }, { "./out", '2', 0777, "d/up/.." } }),
                "the package holds a link that leads outside the install folder: out" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            // Version 2.0.0 is offered by default, so a stamp of 1.0.0 is a mismatch even though
            // it equals the version already installed.
            auto done = install(crafted_archive(c.entries), installed);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, c.reason);
            expect_old_install_whole();
            expect_nothing_beside();
            // Taking the report also clears it: the first call returns the reason and the second
            // finds nothing. This leaves the next row without an old report as well.
            EXPECT_EQ(take_install_failure(installed), c.reason);
            EXPECT_EQ(take_install_failure(installed), std::nullopt);
        }
    }

    TEST_F(Installer, a_staging_folder_is_removed_by_the_next_start_unless_a_live_installer_holds_its_parent)
    {
        // What a kill left: a part of the new version, and the whole old one after the trade.
        write(root / ".zephrin-update-aaaaaa" / "zephrin", "half");
        write(root / ".zephrin-update-bbbbbb" / "resources" / "data.txt", "old data");
        // Differs from a staging folder's name by the missing leading dot, so a sweep that matched
        // names too loosely would delete it.
        write(root / "zephrin-update-notes.txt", "the user's own");
        {
            // A live installer's mark: the parent held.
            UniqueFd held(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // The lock belongs to this open descriptor, so it also shuts out another open of the
            // same folder within this process. It ends when the descriptor is closed at the end of
            // the block, and the sweep further down needs it gone.
            ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
            finish_interrupted_install(installed);
            EXPECT_TRUE(fs::exists(root / ".zephrin-update-aaaaaa"));
            // And no install starts beside a live one.
            auto package = archive_of({ { "zephrin", "new program" }, { "package-stamp", "version=2.0.0\n" } });
            // The refusal is told apart by its kind: a held parent gives AlreadyExists, not an
            // error about the package, which is valid here.
            auto done = install(package, installed);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().kind, ErrorKind::AlreadyExists);
        }
        // What another process left there: links to a folder outside, inside a staging
        // folder and in the place of one. The sweep removes links as links.
        test_support::TempDir outside { "zephrin-installer-outside" };
        write(outside.path / "mine" / "kept.txt", "outside");
        fs::create_directories(root / ".zephrin-update-cccccc" / "deep");
        // Three places where a careless removal could follow a link: directly in the staging
        // folder, one level deeper, and a link to a single file.
        fs::create_directory_symlink(outside.path, root / ".zephrin-update-cccccc" / "out");
        fs::create_directory_symlink(outside.path / "mine", root / ".zephrin-update-cccccc" / "deep" / "in");
        fs::create_symlink(outside.path / "mine" / "kept.txt", root / ".zephrin-update-cccccc" / "file");
        fs::create_directory_symlink(outside.path, root / ".zephrin-update-dddddd");
        finish_interrupted_install(installed);
        // symlink_status does not follow links, so this also rules out a link left under that
        // name, even a dangling one.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / ".zephrin-update-cccccc")));
        // A link that merely carries a staging name is neither followed nor removed by the sweep,
        // so the test deletes it itself below.
        EXPECT_TRUE(fs::is_symlink(root / ".zephrin-update-dddddd"));
        EXPECT_EQ(test_support::read_file_text(outside.path / "mine" / "kept.txt"), "outside");
        fs::remove(root / ".zephrin-update-dddddd");
        EXPECT_FALSE(fs::exists(root / ".zephrin-update-aaaaaa"));
        EXPECT_FALSE(fs::exists(root / ".zephrin-update-bbbbbb"));
        EXPECT_TRUE(fs::exists(root / "zephrin-update-notes.txt"));
        expect_old_install_whole();
        fs::remove(root / "zephrin-update-notes.txt");
    }

    TEST_F(Installer, a_package_nested_deeper_than_the_walks_go_is_refused_and_removed_whole)
    {
        // Each walk holds a descriptor per level, up to a bound well below this depth.
        std::vector<Entry> entries;
        std::string folder = ".";
        // Parents come before children, and each level adds "/d", so the deepest folder is 300
        // levels down while its path stays near 600 characters. That is within the usual path
        // limit on Linux, so the depth is what gets refused.
        for (int depth = 0; depth < 300; ++depth) {
            folder += "/d";
            entries.push_back({ folder + "/", '5', 0755, "" });
        }
        entries.push_back({ folder + "/bottom.txt", '0', 0644, "deep" });
        auto done = install(crafted_archive(with_program(entries)), installed);
        ASSERT_FALSE(done);
        // Compared by its beginning only: the rest of the message is the long path, and its length
        // depends on where the installer's bound lies.
        EXPECT_TRUE(done.error().message.starts_with("the package's folders are nested too deeply: d/d/"))
            << done.error().message;
        // The removal has to cope with the same depth as the check; a tree left half removed would
        // show up here.
        expect_nothing_beside();
        expect_old_install_whole();
    }

    TEST_F(Installer, a_staging_folder_swapped_for_a_link_is_neither_unpacked_through_nor_installed)
    {
        // A folder of another process's, with a program of the offered version in it.
        test_support::TempDir outside { "zephrin-installer-outside" };
        // The outside folder passes the layout, version and execute checks by itself. Those checks
        // cannot tell it from the real package, so the refusal has to come from noticing the swap.
        write(outside.path / "zephrin", "planted program");
        write(outside.path / "package-stamp", "version=2.0.0\n");
        fs::permissions(outside.path / "zephrin", fs::perms::owner_all);
        // Packed before PATH is changed, so the real tar makes the archive.
        auto const package = archive_of({ { "zephrin", "new program" }, { "package-stamp", "version=2.0.0\n" } });

        // Another process's move at a set moment: a tar in front of the real one moves
        // the folder it unpacks into (its -C argument, or else its working folder)
        // aside and leaves a link to the outside folder under its name.
        struct Case {
            char const* what;
            char const* script;
        };
        // In the first row tar starts after the swap: a path to the staging folder would now lead
        // it outside, while a working folder stays with the directory that was moved. In the
        // second row the unpacked files are already in the moved folder, and the staging name
        // leads to the planted program.
        Case const cases[] = {
            { "before the unpack", R"sh(swap; exec /usr/bin/tar "$@")sh" },
            { "after the unpack", R"sh(/usr/bin/tar "$@" || exit; swap)sh" },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.what);
            test_support::TempDir wrapper { "zephrin-installer-tar" };
            // Calls that do not begin with -x go straight to the real tar, so listing a package is
            // not disturbed. Doubled braces come out of fmt as single ones; the two remaining
            // pairs take the outside folder and the row's script, which runs once swap is defined.
            write(wrapper.path / "tar",
                fmt::format(R"sh(#!/bin/sh
case "$1" in -x*) ;; *) exec /usr/bin/tar "$@" ;; esac
folder=$(pwd -P); previous=
for argument in "$@"; do [ "$previous" = -C ] && folder=$argument; previous=$argument; done
swap() {{ mv "$folder" "$folder.aside" && ln -s '{}' "$folder"; }}
{}
)sh",
                    outside.path.string(), c.script));
            fs::permissions(wrapper.path / "tar", fs::perms::owner_all);
            ErrorOr<void> done;
            {
                // The wrapper's folder comes first, so a search for tar finds it, and the rest of
                // PATH stays for mv and ln. The block limits the change to the install itself.
                test_support::ScopedEnv path("PATH", wrapper.path.string() + ":" + std::getenv("PATH"));
                done = install(package, installed);
            }
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message, "the install folder or its staging folder was replaced during the install");
            EXPECT_FALSE(fs::is_symlink(installed));
            expect_old_install_whole();
            EXPECT_EQ(test_support::read_file_text(outside.path / "zephrin"), "planted program");
            // Still just the program and the stamp: nothing was unpacked through the link.
            EXPECT_EQ(std::distance(fs::directory_iterator(outside.path), fs::directory_iterator()), 2);
            // What the other process left: its link, and the moved folder, emptied.
            for (auto const& entry : fs::directory_iterator(root)) {
                auto name = entry.path().filename().string();
                if (!name.starts_with(STAGING_PREFIX))
                    continue;
                // The installer has to empty its own folder even after it was moved, which it can
                // no longer do by the folder's old name.
                if (name.ends_with(".aside")) {
                    EXPECT_TRUE(fs::is_empty(entry.path())) << name;
                }
                // Removes a link itself and not its target, and throws for a folder that still has
                // content. The next row then starts without leftovers.
                fs::remove(entry.path());
            }
            // The report is dropped so that the second row does not start with the first row's
            // reason in place.
            fs::remove(installed / std::string(FAILURE_REPORT));
        }
    }

    TEST_F(Installer, links_inside_the_folder_are_installed_and_a_success_clears_an_old_report)
    {
        // Left by an earlier attempt; after the successful install below no report may remain, or
        // an old failure would be announced for the new version.
        write(installed / std::string(FAILURE_REPORT), "an earlier failure\n");
        // "../zephrin" is allowed because it starts in resources and ends at the top of the
        // install folder. The last name has UTF-8 letters, quotes and a backslash, so a check that
        // worked on tar's escaped listing would look for a file that does not exist.
        auto package = crafted_archive(with_program({ { "./resources/data.txt", '0', 0644, "new data" },
            { "./current", '2', 0777, "resources/data.txt" }, { "./resources/program", '2', 0777, "../zephrin" },
            // Names that tar's listing writes with escapes arrive as they are.
            { "./r\xC3\xA9sum\xC3\xA9 \"x\" \\ y", '0', 0644, "utf-8" } }));
        auto done = install(package, installed);
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(test_support::read_file_text(installed / "current"), "new data");
        EXPECT_EQ(test_support::read_file_text(installed / "resources" / "program"), "new program");
        // The reads above follow the links; this one compares the link's own text, so a copy of
        // the target in its place would fail.
        EXPECT_EQ(fs::read_symlink(installed / "current"), "resources/data.txt");
        EXPECT_EQ(test_support::read_file_text(installed / "r\xC3\xA9sum\xC3\xA9 \"x\" \\ y"), "utf-8");
        EXPECT_EQ(take_install_failure(installed), std::nullopt);
    }

    TEST_F(Installer, unpacked_files_belong_to_the_installing_user)
    {
        // The archive says user 4321 owns it.
        auto done = install(crafted_archive(with_program({})), installed);
        ASSERT_TRUE(done) << done.error().message;
        struct stat info { };
        ASSERT_EQ(::stat((installed / "zephrin").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
    }

} // namespace
} // namespace zephrin::updater
