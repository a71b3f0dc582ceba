#include "agent/sandbox/command_sandbox.h"
#include "agent/sandbox/walk_record.h"
#include "base/files/fd.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {
namespace {

    namespace fs = std::filesystem;

    // Every folder of the tree an hour old, as a home is between two commands: a walk
    // of folders changed a moment ago is never trusted.
    void age(fs::path const& top)
    {
        timespec const old[2] = { { ::time(nullptr) - 3600, 0 }, { ::time(nullptr) - 3600, 0 } };
        std::vector<fs::path> folders { top };
        for (auto const& entry : fs::recursive_directory_iterator(top)) {
            if (entry.is_directory() && !entry.is_symlink())
                folders.push_back(entry.path());
        }
        for (auto const& folder : folders)
            ::utimensat(AT_FDCWD, folder.c_str(), old, AT_SYMLINK_NOFOLLOW);
    }

    // A record of a listed folder, a path looked up that is not there, a path looked up
    // through a link and a file of one name: each change a walk would see ends its
    // trust, and none it would not see does, whether the kernel tells of the changes or
    // the record looks at each path again.
    TEST(WalkRecord, EveryChangeTheWalkWouldSeeEndsTheRecordsTrust)
    {
        struct Case {
            char const* change;
            std::function<void(fs::path const&)> make;
            bool holds;
        };
        auto const write = [](fs::path const& path) {
            fs::create_directories(path.parent_path());
            std::ofstream(path) << "x\n";
        };
        std::vector<Case> const cases {
            { "nothing", [](fs::path const&) {}, true },
            { "a file written in a listed folder", [&](fs::path const& top) { write(top / "listed/file"); }, true },
            { "an entry made in a folder passed through, beside the names looked up",
                [&](fs::path const& top) { write(top / "other/unrelated"); }, true },
            { "an entry made in a listed folder", [&](fs::path const& top) { write(top / "listed/new"); }, false },
            { "an entry removed from a listed folder", [](fs::path const& top) { fs::remove(top / "listed/file"); },
                false },
            { "a path looked up appears", [&](fs::path const& top) { write(top / "other/absent"); }, false },
            { "a folder on the way appears", [](fs::path const& top) { fs::create_directory(top / "gone"); }, false },
            { "a link on the way leads elsewhere",
                [](fs::path const& top) {
                    fs::remove(top / "link");
                    fs::create_directory_symlink(top / "other", top / "link");
                },
                false },
            { "where the link leads changes", [&](fs::path const& top) { fs::remove(top / "target/inside"); }, false },
            { "a folder on the way changes its mode",
                [](fs::path const& top) {
                    fs::permissions(
                        top / "other", fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
                },
                false },
            { "a file looked up gains a second name",
                [](fs::path const& top) { fs::create_hard_link(top / "other/single", top / "second"); }, false },
        };
        // A mount made or removed anywhere in the namespace ends a record's trust too,
        // rightly; another test that mounts a drive meanwhile makes a case try again.
        auto const mounts_changed = [](UniqueFd const& watch) {
            pollfd told { .fd = watch.get(), .events = POLLPRI, .revents = 0 };
            return ::poll(&told, 1, 0) != 0;
        };
        for (auto const reports : { ChangeReports::Asked, ChangeReports::NotAsked })
            for (auto const& test : cases)
                for (int attempt = 0; attempt < 5; ++attempt) {
                    UniqueFd const mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
                    test_support::TempDir folder { "walk-record" };
                    auto const top = folder.path;
                    for (auto const* file : { "listed/file", "other/single", "target/inside" })
                        folder.write_file(file, "x\n");
                    fs::create_directory_symlink(top / "target", top / "link");
                    age(top);
                    WalkRecord record(nullptr, reports);
                    {
                        WalkRecordScope scope(record);
                        note_listed(top / "listed");
                        note_looked_up(top / "other/absent");
                        note_looked_up(top / "gone/deeper");
                        note_looked_up(top / "link/inside");
                        note_looked_up(top / "other/single");
                    }
                    auto const how = reports == ChangeReports::Asked ? " (told by the kernel)" : " (looked at again)";
                    bool const held = record.still_holds();
                    test.make(top);
                    bool const holds = held && record.still_holds();
                    if (mounts_changed(mounts))
                        continue;
                    EXPECT_TRUE(held) << test.change << how;
                    EXPECT_EQ(holds, test.holds) << test.change << how;
                    break;
                }
    }

    // A folder changed within the clock's tick before its walk may change again with
    // the same time: such a walk is made again for the next command.
    TEST(WalkRecord, AFolderChangedJustBeforeItsListingIsNotTrusted)
    {
        test_support::TempDir folder { "walk-record" };
        folder.write_file("listed/file", "x\n");
        WalkRecord record;
        record.listed(folder.path / "listed");
        EXPECT_FALSE(record.still_holds());
        // Outside a scope nothing is noted.
        WalkRecord quiet;
        note_listed(folder.path / "listed");
        EXPECT_TRUE(quiet.still_holds());
        EXPECT_EQ(quiet.size(), 0U);
    }

    // A session of the sandbox over a home of its own (an hour old, as a home is between
    // two commands), whose commands run in its "project" folder.
    struct SandboxedHome {
        test_support::TempDir folder { "reused-rules" };
        fs::path home = folder.path / "home";
        test_support::ScopedEnv home_variable { "HOME", home.string() };
        test_support::ScopedEnv config { "XDG_CONFIG_HOME", (home / ".config").string() };
        test_support::ScopedEnv data { "XDG_DATA_HOME", (home / ".local/share").string() };
        test_support::ScopedEnv state { "XDG_STATE_HOME", (home / ".local/state").string() };
        test_support::ScopedEnv cache { "XDG_CACHE_HOME", (home / ".cache").string() };
        test_support::ScopedEnv history { "HISTFILE", std::nullopt };
        std::shared_ptr<CommandSandbox> sandbox;

        explicit SandboxedHome(
            std::vector<char const*> const& files, std::function<void(fs::path const&)> const& links = {})
        {
            for (auto const* file : files)
                folder.write_file(file, "x\n");
            if (links)
                links(home);
            folder.write_file("home/project/main.c", "x\n");
            folder.write_file("temp/keep", "x\n");
            age(folder.path);
            SandboxSettings settings;
            settings.tool_caches = { "~/.cache" };
            sandbox = CommandSandbox::create({ .temp_parent = folder.path / "temp", .settings = settings });
        }

        std::string run(std::string const& script) const
        {
            auto confined = sandbox->confine(home / "project", script, {}, false);
            EXPECT_TRUE(confined.has_value()) << (confined ? "" : confined.error().message);
            if (!confined)
                return std::string();
            process::SpawnOptions options;
            options.program = "/bin/sh";
            options.arguments = { "-c", script };
            options.working_directory = home / "project";
            options.confinement = confined->confinement;
            auto child = process::Child::spawn(options);
            EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
            if (!child)
                return std::string();
            std::string output;
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<size_t>(got));
            child->wait();
            return output;
        }
    };

    // The session's commands share the walk and the ruleset; what is made between two
    // commands is held for the second as for a first: a private entry of the home or of
    // a cache is not read, an entry of a cache that a later run executes is not written.
    TEST(ReusedRules, WhatIsMadeAfterACommandIsHeldForTheNext)
    {
        if (!CommandSandbox::available())
            GTEST_SKIP() << kernel_support().reason;
        SandboxedHome session({ "home/.cache/pip/x", "home/.config/tool/settings", "home/.bashrc" });
        auto const first
            = session.run("echo more >> ~/.cache/pip/x && echo wrote-pip; cat main.c >/dev/null && echo read");
        EXPECT_NE(first.find("wrote-pip"), std::string::npos) << first;
        EXPECT_NE(first.find("read"), std::string::npos) << first;

        for (auto const* file : { "home/.ssh/id_ed25519", "home/.cache/pre-commit/repo/hook",
                 "home/.cache/huggingface/token", "home/.config/tool/token", "home/.netrc" })
            session.folder.write_file(file, "secret\n");
        // A private file below a writable folder is covered by the null device: it reads
        // as empty.
        auto const second
            = session.run("for f in ~/.ssh/id_ed25519 ~/.cache/huggingface/token ~/.config/tool/token ~/.netrc; "
                          "do cat $f 2>/dev/null; done; "
                          "echo evil >> ~/.cache/pre-commit/repo/hook 2>/dev/null && echo wrote-hook; "
                          "echo more >> ~/.cache/pip/x && echo wrote-pip");
        EXPECT_EQ(second.find("secret"), std::string::npos) << second;
        EXPECT_EQ(second.find("wrote-hook"), std::string::npos) << second;
        EXPECT_NE(second.find("wrote-pip"), std::string::npos) << second;
    }

    // The rules hold files by identity, not by name: a folder that was granted and took a
    // closed name, or the file a link led to before it was swapped, would stay readable
    // under a ruleset kept from before. The next command reads what a first command of a
    // session would, and no more: an entry made since is read where it is open, a folder
    // or a file that moved into the closed part of the home is not.
    TEST(ReusedRules, AHomeChangedBetweenCommandsIsWalkedAgain)
    {
        if (!CommandSandbox::available())
            GTEST_SKIP() << kernel_support().reason;
        struct Case {
            char const* change;
            std::vector<char const*> files;
            std::function<void(fs::path const& home)> links;
            std::function<void(fs::path const& home)> make;
            // What is read before the change and where it is after it: read before and
            // not after, or not before and read after.
            char const* before;
            char const* after;
            bool read_after;
        };
        std::vector<Case> const cases {
            { "a granted folder renamed to a hidden name", { "home/notes/plan" }, {},
                [](fs::path const& home) { fs::rename(home / "notes", home / ".notes"); }, "~/notes/plan",
                "~/.notes/plan", false },
            { "a granted folder moved into a closed folder", { "home/notes/plan", "home/.config/tool/settings" }, {},
                [](fs::path const& home) { fs::rename(home / "notes", home / ".config/tool/notes"); }, "~/notes/plan",
                "~/.config/tool/notes/plan", false },
            { "a link to a hidden file swapped for another", { "home/.hidden/gitconfig", "home/dotfiles/gitconfig" },
                [](fs::path const& home) { fs::create_symlink(".hidden/gitconfig", home / ".gitconfig"); },
                [](fs::path const& home) {
                    fs::remove(home / ".gitconfig");
                    fs::create_symlink("dotfiles/gitconfig", home / ".gitconfig");
                },
                "~/.hidden/gitconfig", "~/.hidden/gitconfig", false },
            { "a folder made in the home", { "home/.bashrc" }, {},
                [](fs::path const& home) {
                    fs::create_directories(home / "notes");
                    std::ofstream(home / "notes/plan") << "x\n";
                },
                "~/notes/plan", "~/notes/plan", true },
        };
        for (auto const& test : cases) {
            SandboxedHome session(test.files, test.links);
            auto const before = session.run(fmt::format("cat {} 2>/dev/null && echo was-read", test.before));
            EXPECT_EQ(before.find("was-read") != std::string::npos, !test.read_after) << test.change << ": " << before;
            test.make(session.home);
            auto const after = session.run(fmt::format("cat {} 2>/dev/null && echo was-read", test.after));
            EXPECT_EQ(after.find("was-read") != std::string::npos, test.read_after) << test.change << ": " << after;
        }
    }

    // A private file below a writable folder is covered by a mount on the file itself;
    // one replaced between two commands takes its cover away with its old name in the
    // kept mounts, and the next command has its own again.
    TEST(ReusedRules, APrivateFileReplacedBelowAWritableFolderStaysCovered)
    {
        if (!CommandSandbox::available())
            GTEST_SKIP() << kernel_support().reason;
        SandboxedHome session({ "home/.cache/huggingface/token", "home/.cache/pip/x" });
        auto const script = "cat ~/.cache/huggingface/token; echo end";
        auto const first = session.run(script);
        EXPECT_EQ(first, "end\n");
        auto const token = session.home / ".cache/huggingface/token";
        std::ofstream(token.string() + ".new") << "secret\n";
        fs::rename(token.string() + ".new", token);
        auto const second = session.run(script);
        EXPECT_EQ(second.find("secret"), std::string::npos) << second;
    }

    // The session keeps its commands' mounts; the program's own mounts are copied into
    // them when they are made. A drive taken away after a command is gone for the next
    // (kept, it would still show what was on it), and one mounted since is there, read
    // only, as for a first command.
    TEST(ReusedRules, TheProgramsMountsChangedBetweenCommandsAreTheNextCommands)
    {
        if (!CommandSandbox::available())
            GTEST_SKIP() << kernel_support().reason;
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a drive for the test needs root";
        SandboxedHome session({ "home/.bashrc" });
        auto const drive = session.folder.path / "drive";
        fs::create_directories(drive);
        auto mount = [&](char const* text) {
            ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
            std::ofstream(drive / "file") << text;
        };
        auto const script
            = fmt::format("cat {0}/file 2>/dev/null; echo x > {0}/new 2>/dev/null && echo wrote", drive.string());
        mount("first drive\n");
        auto const first = session.run(script);
        EXPECT_NE(first.find("first drive"), std::string::npos) << first;
        ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        auto const taken_away = session.run(script);
        EXPECT_EQ(taken_away.find("first drive"), std::string::npos) << taken_away;
        mount("second drive\n");
        auto const second = session.run(script);
        ::umount2(drive.c_str(), MNT_DETACH);
        EXPECT_NE(second.find("second drive"), std::string::npos) << second;
        EXPECT_EQ(second.find("wrote"), std::string::npos) << second;
    }

} // namespace
} // namespace zephrin::agent::sandbox
