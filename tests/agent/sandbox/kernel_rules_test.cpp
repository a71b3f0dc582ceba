#include "agent/sandbox/kernel_rules.h"

#include "base/process/process.h"
#include "support/temp_dir.h"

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
            ASSERT_FALSE(m_folder.path.empty());
            m_top = m_folder.path;
            for (auto const* file : { "a/x.txt", "a/b/y.txt", "a/b/c/z.txt", "w/inside.txt", "w/private/key" })
                m_folder.write_file(file, "text\n");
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

        test_support::TempDir m_folder { "kernel-rules" };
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

    // Each call the filter refuses, with the errno it answers, beside the calls that list
    // interfaces and must keep working. Outside the filter these give other answers (root
    // may open every netlink family and user namespace; the module and kexec calls fail
    // on their empty arguments), so an EACCES is the filter's doing.
    TEST_F(KernelRules, TheFilterRefusesKernelSurfaceAndKeepsTheInterfaceListing)
    {
        std::ofstream(m_top / "probe.py") << R"(import ctypes, errno, os, socket
libc = ctypes.CDLL(None, use_errno=True)
def call(name, number, *arguments):
    result = libc.syscall(number, *arguments)
    print(name, "refused" if result < 0 and ctypes.get_errno() == errno.EACCES else "passed")
    if result >= 0 and name in ("perf_event_open", "userfaultfd"):
        os.close(result)
attribute = (ctypes.c_uint32 * 32)()
attribute[1] = 128  # the size of perf_event_attr; type 1 (software), config 0 (CPU clock)
attribute[0] = 1
call("perf_event_open", 298, attribute, 0, -1, -1, 0)
call("userfaultfd", 323, 1 | os.O_CLOEXEC)  # UFFD_USER_MODE_ONLY
call("init_module", 175, None, 0, b"")
call("finit_module", 313, -1, b"", 0)
call("delete_module", 176, b"nothing", 0)
call("kexec_load", 246, 0, 0, None, 0)
call("kexec_file_load", 320, -1, -1, 0, b"", 0)
call("unshare user", 272, 0x10000000)
call("clone user", 56, 0x10000000 | 0x200 | 17, None, None, None, 0)  # with CLONE_FS: never a child
def family(name, protocol):
    try:
        socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, protocol).close()
        print(name, "passed")
    except OSError as error:
        print(name, "refused" if error.errno == errno.EACCES else "failed")
family("netlink route", 0)
family("netlink sock_diag", 4)
family("netlink audit", 9)
family("netlink uevent", 15)
print("interfaces", "passed" if any(name == "lo" for _, name in socket.if_nameindex()) else "failed")
pid = os.fork()
if pid == 0:
    os._exit(0)
print("fork", "passed" if os.waitpid(pid, 0)[1] == 0 else "failed")
)";
        auto output = run("/usr/bin/python3 probe.py 2>&1",
            FilePolicy {
                .writable_folders = {}, .writable_files = { "/dev/null" }, .denied = {}, .readable_files = {} });
        for (auto const* expected : { "perf_event_open refused", "userfaultfd refused", "init_module refused",
                 "finit_module refused", "delete_module refused", "kexec_load refused", "kexec_file_load refused",
                 "unshare user refused", "clone user refused", "netlink route passed", "netlink sock_diag refused",
                 "netlink audit refused", "netlink uevent refused", "interfaces passed", "fork passed" })
            EXPECT_NE(output.find(expected), std::string::npos) << expected << "\n" << output;
    }

} // namespace
} // namespace zephrin::agent::sandbox
