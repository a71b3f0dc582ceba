#pragma once

#include "agent/sandbox/kernel_rules.h"
#include "base/async/runtime.h"
#include "base/error.h"
#include "base/files/fd.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Namespaces of a command's own, which the child makes between fork and exec: a user
// namespace (none when the program runs as root, which needs none to make the others),
// a network namespace and a mount namespace.
//
// - The network namespace has only its loopback. On it the child listens at the proxy's
//   port and at each of the user's loopback servers' ports the settings let through, and
//   hands those listening sockets to the program, which serves the proxy on the first
//   and carries the others to the same address outside. No other address exists there,
//   so nothing connects out and nothing outside connects in; a process the command leaves
//   behind keeps a namespace whose listeners the program closed when the command ended.
// - The mount namespace shows every file system read-only but the writable folders
//   (which keep their own mounts), so no metadata outside them changes either; it gives
//   the command a /dev/shm of its own and hides every other session's temporary folder.
namespace zephrin::agent::sandbox {

class CommandNetwork;
class ProxyListener;

// Whether this system lets the program make them. Probed once, by a child that makes
// them and ends.
struct NamespaceSupport {
    bool available = false;
    // Why not, in the words the user reads.
    std::string reason;
};

NamespaceSupport const& namespace_support();

// The user and network namespaces the commands of one session share, made once by a
// child that makes them and waits, and held by their descriptors: a network namespace is
// costly to make (and to tear down) for every command. Each command joins them and makes
// a mount namespace of its own; its listeners there live as long as it runs.
//
// The mounts are the same for every command while the files they were planned from
// stay the same: the session keeps them in a mount namespace of its own, made by a child
// that arranged them and ended, and each command copies it and mounts only its own
// /dev/shm in the copy. It is made again when the plan differs and whenever the
// program's own mounts changed (a drive mounted or taken away), which the kernel tells.
class SessionNamespaces {
public:
    [[nodiscard]] static ErrorOr<std::shared_ptr<SessionNamespaces>> make();

    // The user namespace (-1 when the program runs as root and needs none) and the network
    // namespace, each above the descriptors a child sets up for its program.
    int user() const { return m_user.get(); }
    int network() const { return m_network.get(); }

    struct MountTemplate;
    // The kept mounts for a plan (its text `key`, made from `plan` when there are none
    // for it); none where they cannot be made, and the command arranges its own. Any
    // thread.
    std::shared_ptr<MountTemplate const> mount_template(std::string const& key, void const* plan);

private:
    SessionNamespaces() = default;
    UniqueFd m_user;
    UniqueFd m_network;

    std::mutex m_mutex;
    std::string m_template_key;
    std::shared_ptr<MountTemplate const> m_template;
    // /proc/self/mountinfo, which the kernel marks when the program's mounts change.
    UniqueFd m_mounts_changed;
};

// What one command's namespaces hold.
struct NamespaceLayout {
    // Changes whenever the paths below may have changed since the last command's plan
    // (the walks that found them were made again): the session's kept mounts are made
    // again then.
    uint64_t generation = 0;
    // The session's namespaces the command joins.
    std::shared_ptr<SessionNamespaces> session;
    // Folders the command may write (real paths): every other mount is read-only.
    std::vector<std::filesystem::path> writable;
    // A folder whose entries are hidden but for `kept`, each a writable folder directly in
    // it; empty for none. `cover` is an empty folder that holds an empty folder of each
    // kept one's name: it is mounted read-only over the hidden one, and the kept ones
    // over those.
    std::filesystem::path hidden;
    std::filesystem::path cover;
    std::vector<std::filesystem::path> kept;
    // The command's own /dev/shm: a folder that is mounted there (below a writable one).
    std::filesystem::path shared_memory;
    // Paths below the writable folders covered by an empty read-only file system (a
    // folder) or the null device (a file): the denied paths there, which the file rules
    // grant with the folder around them (FilePolicy::denied_covered_by_mounts).
    std::vector<std::filesystem::path> covered;
    // The proxy the command's proxy variables name, served inside at its own port; none
    // for a command without network.
    std::shared_ptr<ProxyListener> proxy;
    // The user's loopback servers a command reaches at the same address and port inside.
    std::vector<LoopbackListener> forwarded;
};

// What the program keeps of a command's namespaces while the command runs: the listening
// sockets the child handed over, served on the runtime, and the connections carried
// through them. Destroying it closes all of them, so that nothing left behind by the
// command keeps a way out. Any thread.
class CommandNamespaces {
public:
    // Everything the child needs is made here; the child only makes system calls.
    [[nodiscard]] static ErrorOr<std::shared_ptr<CommandNamespaces>> prepare(Runtime*, NamespaceLayout);
    ~CommandNamespaces();

    // For process::Confinement::enter and enter_state.
    static int enter(void const* state);
    std::shared_ptr<void const> entry() const { return m_entry; }
    // The same files for a helper that needs no network (the shell tool's git listing):
    // no network namespace to make, the network left to the rulesets.
    std::shared_ptr<void const> entry_without_network() const { return m_quiet_entry; }

    struct Entry;

private:
    CommandNamespaces() = default;
    std::shared_ptr<Entry const> m_entry;
    std::shared_ptr<Entry const> m_quiet_entry;
    std::shared_ptr<CommandNetwork> m_network;
};

} // namespace zephrin::agent::sandbox
