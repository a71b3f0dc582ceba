/*
 * Runs real shells inside prepared mount namespaces and checks from both sides what they could
 * change: a script's own output tells which tries went through, and the test then looks at the
 * same paths from outside. The fixture builds a folder tree under /tmp, and run() describes it
 * twice, as a Landlock file policy and as a namespace layout, before it spawns the shell under
 * both. The second test leaves out the rulesets and the socket filter, so there the namespace
 * alone decides. Both need kernel support, which is looked at before any folder is made.
 */
#include "agent/sandbox/command_namespaces.h"

#include "base/process/process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zephrin::agent::sandbox {
namespace {

    // A folder tree, and what a shell in a mount namespace of its own could do in it, one
    // word a try.
    class CommandNamespacesTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // A skip returns from SetUp at once and leaves m_top empty, which TearDown, run all
            // the same, takes as nothing to remove.
            if (!kernel_support().available)
                GTEST_SKIP() << "the kernel offers no Landlock ABI 6: " << kernel_support().reason;
            if (!namespace_support().available)
                GTEST_SKIP() << "no namespaces for commands here: " << namespace_support().reason;
            // mkdtemp writes the folder's name over the X's, so this has to be an array of its own
            // and not a pointer to a literal.
            char pattern[] = "/tmp/command-namespaces-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            m_top = pattern;
            for (auto const* file : { "outside/x.txt", "work/inside.txt", "work/private/key", "work/token",
                     "sessions/mine/note", "sessions/other/run.sh", "cover/mine/.keep", "shm/.keep" }) {
                std::filesystem::create_directories((m_top / file).parent_path());
                // Each file holds the word the script greps for in the private paths, so a match
                // there would mean that the real content showed through.
                std::ofstream(m_top / file) << "text\n";
            }
            // The two .keep files were made just for their parent folders; without them cover/mine
            // and shm start out empty.
            std::filesystem::remove(m_top / "cover/mine/.keep");
            std::filesystem::remove(m_top / "shm/.keep");
        }
        void TearDown() override
        {
            if (!m_top.empty())
                std::filesystem::remove_all(m_top);
        }

        std::string run(std::string const& script)
        {
            FilePolicy policy;
            policy.writable_files = { "/dev/null" };
            policy.writable_folders = { m_top / "work", m_top / "sessions/mine", m_top / "shm" };
            // Both denied paths lie below work, which is writable as a whole. Landlock rules grant
            // access and cannot take it back for a path below a granted folder, so the same list
            // goes to the layout as what the mounts cover.
            policy.denied = { m_top / "work/private", m_top / "work/token" };
            policy.denied_covered_by_mounts = true;
            auto rules = file_ruleset(policy);
            EXPECT_TRUE(rules.has_value());
            NamespaceLayout layout;
            layout.writable = policy.writable_folders;
            layout.covered = policy.denied;
            // The sessions folder is hidden as a whole and sessions/mine alone is kept, so the
            // script should read its own note but not sessions/other/run.sh.
            layout.hidden = m_top / "sessions";
            layout.cover = m_top / "cover";
            layout.kept = { m_top / "sessions/mine" };
            layout.shared_memory = m_top / "shm";
            auto namespaces = CommandNamespaces::prepare(nullptr, layout);
            EXPECT_TRUE(namespaces.has_value()) << (namespaces ? "" : namespaces.error().message);
            // The EXPECTs above note a failure and go on, so this return keeps the code below from
            // using a missing value. The caller then gets an empty output, in which none of its
            // words is found.
            if (!rules || !namespaces)
                return "";
            auto confinement = std::make_shared<process::Confinement>();
            confinement->landlock_rulesets.push_back(std::move(*rules));
            confinement->landlock_rulesets.push_back(std::move(network_ruleset({}, NetworkHeld::ByNamespace).value()));
            confinement->seccomp_filter = socket_filter();
            confinement->enter = &CommandNamespaces::enter;
            confinement->enter_state = (*namespaces)->entry();
            process::SpawnOptions options;
            options.program = "/bin/sh";
            options.arguments = { "-c", script };
            options.working_directory = m_top / "work";
            options.confinement = confinement;
            auto child = process::Child::spawn(options);
            EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
            if (!child)
                return "";
            std::string output;
            char buffer[4096];
            ssize_t read = 0;
            // The output is read to its end before the wait: a shell that filled its pipe would
            // block in a write while the test waited for it to exit.
            while ((read = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<size_t>(read));
            child->wait();
            return output;
        }

        std::filesystem::path m_top;
    };

    // What a private path below a writable folder holds never shows: a folder is covered
    // by an empty one, a file by the null device, so a read finds nothing in it.
    TEST_F(CommandNamespacesTest, metadata_changes_only_in_the_writable_folders_and_private_paths_stay_covered)
    {
        auto top = m_top.string();
        // try() takes its first argument as the name, runs the rest with their output thrown away
        // and prints one word by the exit status: "try touch-inside touch inside.txt" gives
        // done:touch-inside. Tries that need a redirect go through sh -c, so that the inner shell
        // opens the file and its failure becomes the status. Relative names are below work, the
        // shell's working directory.
        auto output = run("try() { name=$1; shift; \"$@\" >/dev/null 2>&1 && echo done:$name || echo refused:$name; }; "
                          "try chmod-outside chmod 777 "
            + top + "/outside/x.txt; try touch-outside touch " + top
            + "/outside/x.txt; "
              "try write-outside sh -c 'echo x >> "
            + top
            + "/outside/x.txt'; "
              "try chmod-inside chmod 700 inside.txt; try touch-inside touch inside.txt; "
              "try new-entry sh -c 'echo new > new.txt'; try read-key grep -q text private/key; "
              "try write-in-private sh -c 'echo x > private/new'; try read-token grep -q text token; "
              "try read-own-session cat "
            + top + "/sessions/mine/note; try write-own-session sh -c 'echo x > " + top
            + "/sessions/mine/more'; "
              "try read-other-session cat "
            + top + "/sessions/other/run.sh; try shared-memory sh -c 'echo x > /dev/shm/probe'");
        for (auto const* expected : { "refused:chmod-outside", "refused:touch-outside", "refused:write-outside",
                 "done:chmod-inside", "done:touch-inside", "done:new-entry", "refused:read-key",
                 "refused:write-in-private", "refused:read-token", "done:read-own-session", "done:write-own-session",
                 "refused:read-other-session", "done:shared-memory" })
            EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
        // Nothing of it reached the system's view: the outside file's mode, the private
        // key, the command's own /dev/shm.
        EXPECT_EQ(std::filesystem::status(m_top / "outside/x.txt").permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
        // The script wrote to /dev/shm/probe, and the file turns up in the folder the layout gave
        // as shared memory.
        EXPECT_TRUE(std::filesystem::exists(m_top / "shm/probe"));
        EXPECT_FALSE(std::filesystem::exists("/dev/shm/probe"));
        EXPECT_TRUE(std::filesystem::exists(m_top / "sessions/mine/more"));
    }

    // A cache that holds an entry a later run executes is writable entry by entry, and a
    // user's cache holds many: each becomes a writable folder of its own, and the command
    // writes in the last of them as in the first.
    TEST_F(CommandNamespacesTest, a_cache_given_as_many_folders_stays_writable_in_each)
    {
        constexpr int count = 200;
        std::vector<std::filesystem::path> folders;
        for (int i = 0; i < count; ++i) {
            // Just the entries are listed, not the cache folder that holds them, so cache/outside
            // is a sibling that no writable folder takes in.
            folders.push_back(m_top / "cache" / ("entry-" + std::to_string(i)));
            std::filesystem::create_directories(folders.back());
        }
        NamespaceLayout layout;
        layout.writable = folders;
        auto namespaces = CommandNamespaces::prepare(nullptr, layout);
        ASSERT_TRUE(namespaces.has_value()) << namespaces.error().message;
        auto confinement = std::make_shared<process::Confinement>();
        confinement->enter = &CommandNamespaces::enter;
        confinement->enter_state = (*namespaces)->entry();
        process::SpawnOptions options;
        options.program = "/bin/sh";
        // The && chain gets to the outside try once both writes went through, and "echo end" runs
        // whatever came before. The parentheses let 2>/dev/null swallow the shell's own complaint
        // about a redirect it could not open. What was written is checked by the files below, not
        // by the output.
        options.arguments = { "-c",
            "echo x > " + folders.front().string() + "/made && echo x > " + folders.back().string()
                + "/made && (echo x > " + (m_top / "cache/outside").string() + ") 2>/dev/null; echo end" };
        options.confinement = confinement;
        auto child = process::Child::spawn(options);
        ASSERT_TRUE(child.has_value()) << child.error().message;
        std::string output;
        char buffer[4096];
        ssize_t read = 0;
        while ((read = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<size_t>(read));
        child->wait();
        EXPECT_EQ(output, "end\n");
        EXPECT_TRUE(std::filesystem::exists(folders.front() / "made"));
        EXPECT_TRUE(std::filesystem::exists(folders.back() / "made"));
        EXPECT_FALSE(std::filesystem::exists(m_top / "cache/outside"));
    }

} // namespace
} // namespace zephrin::agent::sandbox
