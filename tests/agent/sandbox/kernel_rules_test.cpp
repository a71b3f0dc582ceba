#include "agent/sandbox/kernel_rules.h"

#include "base/process/process.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {
namespace {

    // A folder tree, and what a confined shell could do in it, one word a try.
    class KernelRules : public ::testing::Test {
    protected:
        void SetUp() override
        {
            if (!kernel_support().available)
                GTEST_SKIP() << "the kernel offers no Landlock ABI 6: " << kernel_support().reason;
            char pattern[] = "/tmp/kernel-rules-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            m_top = pattern;
            for (auto const* file : { "a/x.txt", "a/b/y.txt", "a/b/c/z.txt", "w/inside.txt", "w/private/key" }) {
                std::filesystem::create_directories((m_top / file).parent_path());
                std::ofstream(m_top / file) << "text\n";
            }
        }
        void TearDown() override
        {
            if (!m_top.empty())
                std::filesystem::remove_all(m_top);
        }

        std::string run(std::string const& script, FilePolicy const& policy, std::vector<uint16_t> ports = {})
        {
            auto confinement = std::make_shared<process::Confinement>();
            confinement->landlock_rulesets.push_back(std::move(file_ruleset(policy).value()));
            confinement->landlock_rulesets.push_back(std::move(network_ruleset(ports).value()));
            confinement->seccomp_filter = socket_filter();
            process::SpawnOptions options;
            options.program = "/bin/sh";
            options.arguments = { "-c", script };
            options.working_directory = m_top;
            options.confinement = confinement;
            auto child = process::Child::spawn(options);
            EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
            if (!child)
                return "";
            std::string output;
            char buffer[4096];
            ssize_t read = 0;
            while ((read = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<size_t>(read));
            child->wait();
            return output;
        }

        std::filesystem::path m_top;
    };

    // A rule holds for everything below its folder, so a folder above a denied one is
    // granted entry by entry: what it holds can be read and written, but no new entry can
    // be made in it (that right would reach the denied folder too).
    TEST_F(KernelRules, AFolderAboveADeniedOneIsGrantedAroundItAtEveryLevel)
    {
        FilePolicy policy;
        policy.writable_files = { "/dev/null" };
        policy.denied = { m_top / "a/b/c", m_top / "w/private" };
        policy.writable_folders = { m_top / "w" };
        auto output = run("for f in a/x.txt a/b/y.txt a/b/c/z.txt w/inside.txt w/private/key; do "
                          "cat $f >/dev/null 2>&1 && echo read:$f || echo refused:$f; done; "
                          "ls a/b/c >/dev/null 2>&1 && echo listed; "
                          "echo more >> w/inside.txt && echo wrote:w; echo new > w/private/new 2>/dev/null || echo "
                          "refused:w/private; "
                          "echo new > a/new.txt 2>/dev/null || echo refused:a",
            policy);
        for (auto const* expected : { "read:a/x.txt", "read:a/b/y.txt", "refused:a/b/c/z.txt", "read:w/inside.txt",
                 "refused:w/private/key", "listed", "wrote:w", "refused:w/private", "refused:a" })
            EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
    }

    TEST_F(KernelRules, OnlyTheGrantedPortIsReachedAndNoDatagramSocketIsMade)
    {
        auto output = run("exec 2>/dev/null; "
                          "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)' "
                          "|| echo no-udp; "
                          "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_INET, socket.SOCK_RAW, 1)' "
                          "|| echo no-raw; "
                          "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_PACKET, socket.SOCK_RAW)' "
                          "|| echo no-packet; "
                          "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX)' && echo unix",
            FilePolicy {
                .writable_folders = {}, .writable_files = { "/dev/null" }, .denied = {}, .readable_files = {} });
        for (auto const* expected : { "no-udp", "no-raw", "no-packet", "unix" })
            EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
    }

    // The known hosts beside the keys: the one file is granted, nothing around it, and
    // not a second name of a key.
    TEST_F(KernelRules, OneFileOfADeniedFolderIsGrantedAlone)
    {
        std::ofstream(m_top / "w/private/known") << "known\n";
        std::filesystem::create_hard_link(m_top / "w/private/key", m_top / "w/private/second");
        FilePolicy policy;
        policy.denied = { m_top / "w/private" };
        policy.writable_files = { "/dev/null" };
        policy.readable_files = { m_top / "w/private/known", m_top / "w/private/second" };
        auto const script = "cat w/private/known 2>/dev/null || echo refused; cat w/private/key 2>/dev/null || echo "
                            "refused; cat w/private/second 2>/dev/null || echo refused";
        EXPECT_EQ(run(script, policy), "known\nrefused\nrefused\n");
        policy.readable_files.clear();
        EXPECT_EQ(run(script, policy), "refused\nrefused\nrefused\n");
    }

} // namespace
} // namespace zephrin::agent::sandbox
