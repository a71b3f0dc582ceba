#include "agent/sandbox/command_namespaces.h"

#include "agent/sandbox/command_network.h"
#include "agent/sandbox/egress_proxy.h"
#include "base/process/process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/mount.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {

namespace {

    // The writable folders a command's mounts hold: a cache that holds an entry a later
    // run executes is given entry by entry, and a user's ~/.cache holds a hundred or more.
    // The child keeps a descriptor of each clone, on its stack, until "/" is read-only.
    constexpr size_t WRITABLE_LIMIT = 1024;
    constexpr int LISTEN_BACKLOG = 128;
    // Descriptors the child uses stay above those it sets up for its program (0 to 3).
    constexpr int ABOVE_THE_CHILD_S_OWN = 4;

    // One socket the child listens on.
    struct ListenAddress {
        sockaddr_storage address {};
        socklen_t length = 0;
    };

    ListenAddress listen_address(int family, std::array<uint8_t, 16> const& bytes, uint16_t port)
    {
        ListenAddress made;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&made.address);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            std::memcpy(&v4->sin_addr, bytes.data(), 4);
            made.length = sizeof(sockaddr_in);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&made.address);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            std::memcpy(&v6->sin6_addr, bytes.data(), 16);
            made.length = sizeof(sockaddr_in6);
        }
        return made;
    }

    // A server outside listening on every address is reached inside at the loopback
    // address of its family; one at a loopback address, at that address.
    LoopbackListener inside_address(LoopbackListener listener)
    {
        if (listener.family == AF_INET) {
            if (listener.address[0] != 127)
                listener.address = { 127, 0, 0, 1 };
            return listener;
        }
        static constexpr std::array<uint8_t, 16> LOOPBACK_V6 { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
        listener.address = LOOPBACK_V6;
        return listener;
    }

} // namespace

// Everything the child reads, made in the parent. The strings and vectors are only read
// in the child.
struct CommandNamespaces::Entry {
    // What the child makes afresh; the namespaces it joins first, -1 for none.
    int flags = 0;
    int user_namespace = -1;
    int network_namespace = -1;
    std::shared_ptr<SessionNamespaces const> session;
    // The child's end of the channel the listening sockets go through; -1 for none.
    UniqueFd channel;
    std::vector<ListenAddress> listeners;
    // Cloned before everything is made read-only, and put back after.
    std::vector<std::string> writable;
    std::string hidden;
    std::string cover;
    // Put back inside the hidden folder once it is covered.
    std::vector<std::string> kept;
    std::string shared_memory;
    std::vector<std::string> covered_folders;
    std::vector<std::string> covered_files;
    // The session's kept mounts the command copies, -1 for none (the command arranges
    // its own); the folder it was started in, which joining them leaves.
    int mount_template = -1;
    std::shared_ptr<SessionNamespaces::MountTemplate const> template_held;
    std::string working_folder;
};

struct SessionNamespaces::MountTemplate {
    UniqueFd mounts;
};

namespace {

#define ZEPHRIN_IN_LAUNCHED_CHILD __attribute__((no_sanitize_address, no_sanitize_thread, no_sanitize_undefined))

    ZEPHRIN_IN_LAUNCHED_CHILD int loopback_up()
    {
        long fd = ::syscall(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return errno;
        ifreq request {};
        request.ifr_name[0] = 'l';
        request.ifr_name[1] = 'o';
        request.ifr_flags = IFF_UP | IFF_RUNNING;
        int error = ::syscall(SYS_ioctl, fd, SIOCSIFFLAGS, &request) == 0 ? 0 : errno;
        ::syscall(SYS_close, fd);
        return error;
    }

    // Listens on each address and hands the sockets over in one message: a byte per
    // address (1 when its socket is among the descriptors, in order), the descriptors
    // as rights. An address that cannot be had inside (IPv6 turned off) is passed over.
    ZEPHRIN_IN_LAUNCHED_CHILD int hand_over_listeners(CommandNamespaces::Entry const& entry)
    {
        int fds[NAMESPACE_LISTENER_LIMIT];
        unsigned char made[NAMESPACE_LISTENER_LIMIT];
        size_t count = 0;
        size_t const wanted = std::min(entry.listeners.size(), NAMESPACE_LISTENER_LIMIT);
        for (size_t i = 0; i < wanted; ++i) {
            auto const& listener = entry.listeners[i];
            made[i] = 0;
            int family = listener.address.ss_family;
            long fd = ::syscall(SYS_socket, family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                continue;
            int one = 1;
            // A port a connection of an earlier command still waits on is free again.
            ::syscall(SYS_setsockopt, fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (family == AF_INET6)
                ::syscall(SYS_setsockopt, fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            if (::syscall(SYS_bind, fd, &listener.address, listener.length) != 0
                || ::syscall(SYS_listen, fd, LISTEN_BACKLOG) != 0) {
                ::syscall(SYS_close, fd);
                continue;
            }
            made[i] = 1;
            fds[count++] = static_cast<int>(fd);
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        iovec part { made, wanted == 0 ? 1 : wanted };
        msghdr message {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (count > 0) {
            message.msg_control = control;
            message.msg_controllen = CMSG_SPACE(count * sizeof(int));
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(count * sizeof(int));
            auto* data = reinterpret_cast<unsigned char*>(CMSG_DATA(header));
            for (size_t i = 0; i < count * sizeof(int); ++i)
                data[i] = reinterpret_cast<unsigned char const*>(fds)[i];
        }
        int error = ::syscall(SYS_sendmsg, entry.channel.get(), &message, MSG_NOSIGNAL) >= 0 ? 0 : errno;
        for (size_t i = 0; i < count; ++i)
            ::syscall(SYS_close, fds[i]);
        return error;
    }

    ZEPHRIN_IN_LAUNCHED_CHILD int read_only(char const* path, unsigned flags)
    {
        mount_attr attributes {};
        attributes.attr_set = MOUNT_ATTR_RDONLY;
        return ::syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attributes, sizeof attributes) == 0 ? 0 : errno;
    }

    ZEPHRIN_IN_LAUNCHED_CHILD int clone_tree(std::string const& path, int& tree)
    {
        long fd = ::syscall(SYS_open_tree, AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
        tree = static_cast<int>(fd);
        return fd >= 0 || errno == ENOENT ? 0 : errno;
    }

    ZEPHRIN_IN_LAUNCHED_CHILD int put_back(int tree, std::string const& path)
    {
        if (tree < 0)
            return 0;
        int error
            = ::syscall(SYS_move_mount, tree, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) == 0 ? 0 : errno;
        ::syscall(SYS_close, tree);
        return error;
    }

    // Every mount read-only but clones of the writable folders, put back where they were;
    // the hidden folder covered, with its kept folders put back in it; a new /dev/shm.
    ZEPHRIN_IN_LAUNCHED_CHILD int arrange_mounts(CommandNamespaces::Entry const& entry)
    {
        // Nothing mounted here reaches the system's namespace, and nothing mounted there
        // later (a drive plugged in) appears here writable.
        if (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return errno;
        int trees[WRITABLE_LIMIT];
        int kept[WRITABLE_LIMIT];
        size_t const writable = std::min(entry.writable.size(), WRITABLE_LIMIT);
        size_t const kept_count = std::min(entry.kept.size(), WRITABLE_LIMIT);
        for (size_t i = 0; i < writable; ++i) {
            if (int error = clone_tree(entry.writable[i], trees[i]))
                return error;
        }
        for (size_t i = 0; i < kept_count; ++i) {
            if (int error = clone_tree(entry.kept[i], kept[i]))
                return error;
        }
        if (int error = read_only("/", AT_RECURSIVE))
            return error;
        for (size_t i = 0; i < writable; ++i) {
            if (int error = put_back(trees[i], entry.writable[i]))
                return error;
        }
        for (auto const& folder : entry.covered_folders) {
            if (::syscall(SYS_mount, "tmpfs", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0500,size=4k,nr_inodes=1")
                != 0)
                return errno;
        }
        for (auto const& file : entry.covered_files) {
            int null = -1;
            if (int error = clone_tree("/dev/null", null))
                return error;
            if (int error = put_back(null, file))
                return error;
        }
        if (!entry.hidden.empty()) {
            int cover = -1;
            if (int error = clone_tree(entry.cover, cover))
                return error;
            if (cover < 0)
                return ENOENT;
            if (int error = put_back(cover, entry.hidden))
                return error;
            if (int error = read_only(entry.hidden.c_str(), 0))
                return error;
            for (size_t i = 0; i < kept_count; ++i) {
                if (int error = put_back(kept[i], entry.kept[i]))
                    return error;
            }
        }
        // A /dev/shm of the command's own: a folder of its own, which only its own tree
        // sees, granted by the file ruleset's rule on the system's /dev/shm, which it
        // covers.
        if (!entry.shared_memory.empty()) {
            int shared = -1;
            if (int error = clone_tree(entry.shared_memory, shared))
                return error;
            if (int error = put_back(shared, "/dev/shm"))
                return error == ENOENT ? 0 : error;
        }
        return 0;
    }

    // In a copy of the session's kept mounts: only the command's own /dev/shm, and back to
    // the folder it was started in.
    ZEPHRIN_IN_LAUNCHED_CHILD int arrange_own_mounts(CommandNamespaces::Entry const& entry)
    {
        if (!entry.shared_memory.empty()) {
            int shared = -1;
            if (int error = clone_tree(entry.shared_memory, shared))
                return error;
            if (int error = put_back(shared, "/dev/shm"); error != 0 && error != ENOENT)
                return error;
        }
        // Joining a mount namespace leaves the child at its root; a folder the copy does
        // not show (below the hidden sessions' folder) leaves it there.
        if (!entry.working_folder.empty())
            ::syscall(SYS_chdir, entry.working_folder.c_str());
        return 0;
    }

    ZEPHRIN_IN_LAUNCHED_CHILD int enter_entry(CommandNamespaces::Entry const& entry)
    {
        if (entry.user_namespace >= 0 && ::syscall(SYS_setns, entry.user_namespace, CLONE_NEWUSER) != 0)
            return errno;
        if (entry.network_namespace >= 0 && ::syscall(SYS_setns, entry.network_namespace, CLONE_NEWNET) != 0)
            return errno;
        // Joined, then copied: what the command mounts stays in its own copy.
        if (entry.mount_template >= 0 && ::syscall(SYS_setns, entry.mount_template, CLONE_NEWNS) != 0)
            return errno;
        if (::syscall(SYS_unshare, entry.flags) != 0)
            return errno;
        if ((entry.flags & CLONE_NEWNET) != 0) {
            if (int error = loopback_up())
                return error;
        }
        if (entry.channel.get() >= 0) {
            if (int error = hand_over_listeners(entry))
                return error;
        }
        if ((entry.flags & CLONE_NEWNS) == 0)
            return 0;
        return entry.mount_template >= 0 ? arrange_own_mounts(entry) : arrange_mounts(entry);
    }

#undef ZEPHRIN_IN_LAUNCHED_CHILD

    // The user's ids stay unmapped in its user namespace: the program is not dumpable (its
    // memory holds the user's tokens), so the child that shares that memory cannot write
    // its own id maps, and making the memory dumpable for that moment would open it to
    // every process of the user. Inside, the command's ids read as the overflow id; the
    // kernel still acts with the user's own on every file.
    std::shared_ptr<CommandNamespaces::Entry> new_entry()
    {
        auto entry = std::make_shared<CommandNamespaces::Entry>();
        entry->flags = CLONE_NEWNET | CLONE_NEWNS;
        // Root makes the others without one; a user namespace would take its rights on
        // the files it owns.
        if (::geteuid() != 0)
            entry->flags |= CLONE_NEWUSER;
        return entry;
    }

    std::string refusal_reason(int error)
    {
        switch (error) {
        case EPERM:
        case EACCES:
            return "this system does not let the program make user namespaces for its commands";
        case ENOSPC:
            return "this system allows no more user namespaces (user.max_user_namespaces)";
        case EINVAL:
        case ENOSYS:
            return "this kernel cannot give a command namespaces of its own";
        default:
            return fmt::format("the command's namespaces could not be made: {}", std::strerror(error));
        }
    }

    NamespaceSupport probe_namespaces()
    {
        NamespaceSupport support;
        auto turned_off = process::environment_variable("ZEPHRIN_COMMAND_NAMESPACES");
        if (turned_off && *turned_off == "off") {
            support.reason = "turned off for this process (ZEPHRIN_COMMAND_NAMESPACES=off)";
            return support;
        }
        // A child that makes what every command will, ends, and says how it went.
        auto entry = new_entry();
        pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(enter_entry(*entry) == 0 ? 0 : std::min(errno == 0 ? EIO : errno, 250));
        if (pid < 0) {
            support.reason = refusal_reason(errno);
            return support;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            support.available = true;
            return support;
        }
        support.reason = refusal_reason(WIFEXITED(status) ? WEXITSTATUS(status) : EIO);
        return support;
    }

    // A child that enters `entry`'s namespaces and holds them until its input ends: the
    // namespaces live as long as a descriptor of one of them does, and the child gives
    // them to be opened.
    ErrorOr<process::Child> spawn_holder(std::shared_ptr<CommandNamespaces::Entry> entry)
    {
        auto confinement = std::make_shared<process::Confinement>();
        confinement->enter = &CommandNamespaces::enter;
        confinement->enter_state = std::move(entry);
        process::SpawnOptions options;
        options.program = "/bin/cat";
        options.inherit_environment = process::InheritEnvironment::No;
        options.stdin_stream = process::Stream::Pipe;
        options.stdout_stream = process::Stream::Null;
        options.stderr_stream = process::Stream::Null;
        options.tree_mark = process::TreeMark::No;
        options.confinement = std::move(confinement);
        return process::Child::spawn(options);
    }

    // The holder's namespace `name`, on a descriptor above those a child is given.
    ErrorOr<UniqueFd> open_namespace_of(process::Child const& holder, char const* name)
    {
        auto path = fmt::format("/proc/{}/ns/{}", holder.pid(), name);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return std::unexpected(Error::from_errno(path, errno));
        UniqueFd above(::fcntl(fd.get(), F_DUPFD_CLOEXEC, ABOVE_THE_CHILD_S_OWN));
        if (!above)
            return std::unexpected(Error::from_errno(path, errno));
        return above;
    }

} // namespace

ErrorOr<std::shared_ptr<SessionNamespaces>> SessionNamespaces::make()
{
    auto entry = new_entry();
    entry->flags &= ~CLONE_NEWNS;
    auto child = TRY_WITH_CONTEXT(spawn_holder(entry), "the session's namespaces: ");
    auto made = std::shared_ptr<SessionNamespaces>(new SessionNamespaces());
    if ((entry->flags & CLONE_NEWUSER) != 0)
        made->m_user = TRY(open_namespace_of(child, "user"));
    made->m_network = TRY(open_namespace_of(child, "net"));
    child.close_stdin();
    return made;
}

std::shared_ptr<SessionNamespaces::MountTemplate const> SessionNamespaces::mount_template(
    std::string const& key, void const* plan)
{
    std::lock_guard lock(m_mutex);
    if (m_mounts_changed) {
        pollfd changed { .fd = m_mounts_changed.get(), .events = POLLPRI, .revents = 0 };
        if (::poll(&changed, 1, 0) != 0) {
            m_template.reset();
            m_mounts_changed.reset();
        }
    }
    if (m_template && m_template_key == key)
        return m_template;
    m_template.reset();
    // Opened before the mounts are copied, so that a change while they are is told.
    if (!m_mounts_changed)
        m_mounts_changed = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!m_mounts_changed)
        return nullptr;

    auto entry = std::make_shared<CommandNamespaces::Entry>();
    auto const& command = *static_cast<CommandNamespaces::Entry const*>(plan);
    entry->flags = CLONE_NEWNS;
    entry->user_namespace = m_user.get();
    entry->writable = command.writable;
    entry->hidden = command.hidden;
    entry->cover = command.cover;
    entry->kept = command.kept;
    entry->covered_folders = command.covered_folders;
    entry->covered_files = command.covered_files;
    // A child that arranges the mounts and waits until they are held.
    auto child = spawn_holder(entry);
    if (!child)
        return nullptr;
    auto mounts = open_namespace_of(*child, "mnt");
    child->close_stdin();
    if (!mounts)
        return nullptr;
    auto made = std::make_shared<MountTemplate>();
    made->mounts = std::move(*mounts);
    m_template = std::move(made);
    m_template_key = key;
    return m_template;
}

NamespaceSupport const& namespace_support()
{
    static NamespaceSupport const support = probe_namespaces();
    return support;
}

CommandNamespaces::~CommandNamespaces() = default;

int CommandNamespaces::enter(void const* state) { return enter_entry(*static_cast<Entry const*>(state)); }

ErrorOr<std::shared_ptr<CommandNamespaces>> CommandNamespaces::prepare(Runtime* runtime, NamespaceLayout layout)
{
    auto entry = new_entry();
    if (layout.session) {
        entry->flags = CLONE_NEWNS;
        entry->user_namespace = layout.session->user();
        entry->network_namespace = layout.session->network();
        entry->session = layout.session;
    }
    entry->shared_memory = layout.shared_memory.string();

    // Only the outermost writable folders need a mount of their own; /proc keeps its
    // own (a command may write its own process's settings there).
    std::vector<std::string> writable;
    auto const hidden = layout.hidden.empty() ? std::string() : layout.hidden.lexically_normal().string();
    for (auto const& folder : layout.writable) {
        auto path = folder.lexically_normal().string();
        // What lies in the hidden folder is put back after it is covered, or stays hidden.
        if (hidden.empty() || !path.starts_with(hidden + "/"))
            writable.push_back(std::move(path));
    }
    writable.emplace_back("/proc");
    std::sort(writable.begin(), writable.end());
    auto beneath = [](std::string const& path, std::string const& folder) {
        // Sorted, so an outer folder comes before the folders in it.
        return path == folder || (path.starts_with(folder) && (folder == "/" || path[folder.size()] == '/'));
    };
    for (auto const& folder : writable) {
        bool const nested = std::any_of(entry->writable.begin(), entry->writable.end(),
            [&](std::string const& outer) { return beneath(folder, outer); });
        if (!nested)
            entry->writable.push_back(folder);
    }
    if (!hidden.empty()) {
        entry->hidden = hidden;
        entry->cover = layout.cover.lexically_normal().string();
        for (auto const& kept : layout.kept)
            entry->kept.push_back((layout.hidden / kept.filename()).lexically_normal().string());
    }
    std::vector<std::string> covered;
    for (auto const& path : layout.covered)
        covered.push_back(path.lexically_normal().string());
    std::sort(covered.begin(), covered.end());
    std::vector<std::string> outermost;
    for (auto const& path : covered) {
        // What lies in a covered folder is covered with it.
        if (std::none_of(
                outermost.begin(), outermost.end(), [&](std::string const& outer) { return beneath(path, outer); }))
            outermost.push_back(path);
    }
    for (auto const& path : outermost) {
        struct stat status { };
        if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode))
            continue;
        (S_ISDIR(status.st_mode) ? entry->covered_folders : entry->covered_files).push_back(path);
    }
    if (entry->writable.size() > WRITABLE_LIMIT || entry->kept.size() > WRITABLE_LIMIT)
        return std::unexpected(Error::from("too many writable folders for the command's namespaces"));
    if (layout.session) {
        // The plan's paths as the walks found them: a mount holds the folder or file it
        // was put on, and one put on a file that was replaced since is gone from the kept
        // mounts (the kernel takes it away with the name), so a cover would be missing.
        std::string key = std::to_string(layout.generation);
        key += '\0';
        for (auto const* list : { &entry->writable, &entry->kept, &entry->covered_folders, &entry->covered_files }) {
            key += std::to_string(list->size());
            key += '\0';
            for (auto const& path : *list) {
                key += path;
                key += '\0';
            }
        }
        key += entry->hidden;
        key += '\0';
        key += entry->cover;
        char folder[PATH_MAX];
        if (auto kept = layout.session->mount_template(key, entry.get()); kept && ::getcwd(folder, sizeof folder)) {
            entry->mount_template = kept->mounts.get();
            entry->template_held = std::move(kept);
            entry->working_folder = folder;
        }
    }

    auto namespaces = std::shared_ptr<CommandNamespaces>(new CommandNamespaces());
    if (runtime && layout.proxy) {
        std::vector<CommandNetwork::Forward> forwards;
        // The proxy first, at the port it has outside, which no server of the user's can
        // hold there.
        std::array<uint8_t, 16> loopback_v4 { 127, 0, 0, 1 };
        entry->listeners.push_back(listen_address(AF_INET, loopback_v4, layout.proxy->port()));
        for (auto const& outside : layout.forwarded) {
            auto inside = inside_address(outside);
            bool const known = inside.port == layout.proxy->port()
                || std::any_of(forwards.begin(), forwards.end(), [&](CommandNetwork::Forward const& forward) {
                       return forward.target.family == inside.family && forward.target.port == inside.port
                           && forward.target.address == inside.address;
                   });
            if (known || entry->listeners.size() >= NAMESPACE_LISTENER_LIMIT)
                continue;
            entry->listeners.push_back(listen_address(inside.family, inside.address, inside.port));
            forwards.push_back({ inside });
        }
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
            return std::unexpected(Error::from_errno("the command's channel", errno));
        UniqueFd mine(ends[0]);
        UniqueFd child(ends[1]);
        if (child.get() < ABOVE_THE_CHILD_S_OWN) {
            child = UniqueFd(::fcntl(child.get(), F_DUPFD_CLOEXEC, ABOVE_THE_CHILD_S_OWN));
            if (!child)
                return std::unexpected(Error::from_errno("the command's channel", errno));
        }
        entry->channel = std::move(child);
        namespaces->m_network = TRY(CommandNetwork::open(*runtime, std::move(mine), layout.proxy, std::move(forwards)));
    }
    auto quiet = std::make_shared<Entry>();
    quiet->flags = entry->flags & ~CLONE_NEWNET;
    quiet->user_namespace = entry->user_namespace;
    quiet->session = entry->session;
    quiet->shared_memory = entry->shared_memory;
    quiet->writable = entry->writable;
    quiet->hidden = entry->hidden;
    quiet->cover = entry->cover;
    quiet->kept = entry->kept;
    quiet->covered_folders = entry->covered_folders;
    quiet->covered_files = entry->covered_files;
    quiet->mount_template = entry->mount_template;
    quiet->template_held = entry->template_held;
    quiet->working_folder = entry->working_folder;
    namespaces->m_quiet_entry = std::move(quiet);
    namespaces->m_entry = std::move(entry);
    return namespaces;
}

} // namespace zephrin::agent::sandbox
