#pragma once

#include "base/error.h"
#include "base/files/fd.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <linux/filter.h>
#include <string>
#include <vector>

// The kernel's side of the command sandbox: Landlock rulesets for files, TCP ports,
// signals and abstract sockets, and a seccomp filter for the sockets Landlock does not
// judge. Everything is built in the parent; the child only enters it (base/process/process.h).
namespace zephrin::agent::sandbox {

// What this kernel offers. The sandbox needs Landlock ABI 6 (files, TCP, and the scopes
// of signals and abstract sockets); from ABI 9 a connection to a socket file is judged
// too.
struct KernelSupport {
    int abi = 0;
    bool available = false;
    // Why there is no sandbox here, in the words the user reads.
    std::string reason;
    // Connections to socket files (the session bus, the systemd user manager) are refused.
    bool socket_files = false;
    // UDP binds and sends are judged by Landlock too, besides the seccomp filter.
    bool udp_rules = false;
};

// Probed once, on first use.
KernelSupport const& kernel_support();

struct FilePolicy {
    // Folders a command may write in, with everything below them.
    std::vector<std::filesystem::path> writable_folders;
    // Files a command may open for writing, with no other right (/dev/null, the terminal).
    std::vector<std::filesystem::path> writable_files;
    // Read nowhere, nor written, whatever folder above them is granted.
    std::vector<std::filesystem::path> denied;
    // Regular files a command may read though a denied folder holds them (the known
    // hosts of ssh); each a file of one link, opened without following a link.
    std::vector<std::filesystem::path> readable_files;
    // The denied paths below the writable folders are covered in the command's own mount
    // namespace: each writable folder is granted whole, so that it takes new entries
    // however many denied paths it holds.
    bool denied_covered_by_mounts = false;
};

// A ruleset that lets a command read and run everything but the denied paths (every
// folder can be listed), and write only the writable ones. Landlock grants only: a
// folder above a denied path is granted entry by entry, down the way to it.
[[nodiscard]] ErrorOr<UniqueFd> file_ruleset(FilePolicy const&);

// Whether this system refuses to let a process push input into a terminal (TIOCSTI),
// which lets a ruleset open the controls of the terminals: read afresh each time, as root
// may turn it back on.
bool terminal_input_pushing_refused();

// Adds a folder a command may write in, whole, to a ruleset file_ruleset() made with
// its denied paths covered by mounts: a ruleset can take rules after a command entered
// it, and holds them for the commands that enter it later.
[[nodiscard]] ErrorOr<void> add_writable_folder(UniqueFd const& ruleset, std::filesystem::path const& folder);

// Who holds a command's network: the ruleset's port rules, or a network namespace of
// the command's own whose only way out is the program (command_namespaces.h).
enum class NetworkHeld {
    ByPorts,
    ByNamespace,
};

// A ruleset that scopes signals and abstract sockets to the command's own tree and, held
// by ports, refuses every TCP connection but to these ports and every TCP bind, UDP too
// where the kernel judges it. Held by a namespace, TCP and UDP are left to it: what the
// command binds and connects to there is its own.
[[nodiscard]] ErrorOr<UniqueFd> network_ruleset(
    std::vector<uint16_t> const& connect_ports, NetworkHeld = NetworkHeld::ByPorts);

// A TCP server of this machine that listens at loopback or on every address.
struct LoopbackListener {
    int family = 0; // AF_INET or AF_INET6
    // In network order: the first 4 bytes for AF_INET. The address it listens on.
    std::array<uint8_t, 16> address {};
    uint16_t port = 0;
};

// The servers that listen at loopback or on every address, this process's own listening
// sockets left out.
std::vector<LoopbackListener> loopback_listeners();

// Their ports.
std::vector<uint16_t> loopback_listening_ports();

// The rights in /dev/shm: named semaphores and shared memory made, used and removed.
uint64_t shared_memory_access();

// The seccomp filter: every socket but Unix, routing netlink and TCP ones refused
// (EACCES); io_uring, through which sockets could be made past it, unavailable (ENOSYS);
// the kernel's key store, performance counters, userfaultfd, module loading, kexec and
// new user namespaces refused (EACCES), and clone3, whose flags a filter cannot read,
// unknown (ENOSYS) so that the C library falls back to clone. Built once.
std::vector<sock_filter> const& socket_filter();

} // namespace zephrin::agent::sandbox
