#include "agent/sandbox/kernel_rules.h"

#include "agent/sandbox/walk_record.h"
#include "base/files/file_read.h"
#include "base/process/process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/landlock.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <seccomp.h>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {

namespace {

    // Debian's kernel headers stop at ABI 1; the rights added since, as the kernel numbers them.
    constexpr uint64_t FS_REFER = 1ULL << 13; // ABI 2
    constexpr uint64_t FS_TRUNCATE = 1ULL << 14; // ABI 3
    constexpr uint64_t FS_IOCTL_DEV = 1ULL << 15; // ABI 5
    constexpr uint64_t FS_RESOLVE_UNIX = 1ULL << 16; // ABI 9
    constexpr uint64_t NET_BIND_TCP = 1ULL << 0; // ABI 4
    constexpr uint64_t NET_CONNECT_TCP = 1ULL << 1;
    constexpr uint64_t NET_BIND_UDP = 1ULL << 2;
    constexpr uint64_t NET_SEND_UDP = 1ULL << 3;
    constexpr uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0; // ABI 6
    constexpr uint64_t SCOPE_SIGNAL = 1ULL << 1;
    constexpr int RULE_PATH_BENEATH = 1;
    constexpr int RULE_NET_PORT = 2;
    constexpr int MINIMUM_ABI = 6;

    struct RulesetAttributes {
        uint64_t handled_access_fs = 0;
        uint64_t handled_access_net = 0;
        uint64_t scoped = 0;
    };
    struct __attribute__((packed)) PathBeneath {
        uint64_t allowed_access;
        int32_t parent_fd;
    };
    struct NetPort {
        uint64_t allowed_access;
        uint64_t port;
    };

    constexpr uint64_t FS_READ = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE;
    // The rights Landlock accepts on a file that is no folder.
    constexpr uint64_t FS_FILE_RIGHTS = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE
        | LANDLOCK_ACCESS_FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV;

    long create_ruleset(RulesetAttributes const* attributes, size_t size, uint32_t flags)
    {
        return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
    }

    uint64_t handled_fs(int abi)
    {
        uint64_t handled = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
        if (abi >= 2)
            handled |= FS_REFER;
        if (abi >= 3)
            handled |= FS_TRUNCATE;
        if (abi >= 5)
            handled |= FS_IOCTL_DEV;
        if (abi >= 9)
            handled |= FS_RESOLVE_UNIX;
        return handled;
    }

    KernelSupport probe()
    {
        KernelSupport support;
        // For a system whose Landlock misbehaves, and for the tests of the asking that
        // stands in for the sandbox where there is none: never silent, as every command
        // is asked then.
        auto turned_off = process::environment_variable("ZEPHRIN_COMMAND_SANDBOX");
        if (turned_off && *turned_off == "off") {
            support.reason = "turned off for this process (ZEPHRIN_COMMAND_SANDBOX=off)";
            return support;
        }
        long abi = create_ruleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
        if (abi < 0) {
            support.reason
                = errno == EOPNOTSUPP ? "Landlock is turned off in this kernel" : "this kernel has no Landlock";
            return support;
        }
        support.abi = static_cast<int>(abi);
        if (support.abi < MINIMUM_ABI) {
            support.reason = fmt::format("this kernel's Landlock (ABI {}) cannot scope signals", support.abi);
            return support;
        }
        support.available = true;
        support.socket_files = support.abi >= 9;
        RulesetAttributes udp { .handled_access_net = NET_BIND_UDP | NET_SEND_UDP };
        long fd = create_ruleset(&udp, sizeof udp, 0);
        support.udp_rules = fd >= 0;
        if (fd >= 0)
            ::close(static_cast<int>(fd));
        return support;
    }

    // What a command may do in a folder it writes in: everything but making devices and
    // their controls.
    uint64_t writable_folder_access(uint64_t handled)
    {
        return handled & ~(LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK | FS_IOCTL_DEV);
    }

    ErrorOr<UniqueFd> new_ruleset(RulesetAttributes const& attributes)
    {
        long fd = create_ruleset(&attributes, sizeof attributes, 0);
        if (fd < 0)
            return std::unexpected(Error::from_errno("landlock_create_ruleset", errno));
        return UniqueFd(static_cast<int>(fd));
    }

    class FileRules {
    public:
        FileRules(int ruleset, std::vector<std::string> denied)
            : m_ruleset(ruleset)
            , m_denied(std::move(denied))
        {
        }

        // Grants `access` on `path` and below it, but nothing on a denied path: a folder
        // with one below it is granted entry by entry instead. An entry that is gone or
        // cannot be opened is passed over.
        ErrorOr<void> grant(std::string const& path, uint64_t access)
        {
            if (is_denied(path))
                return {};
            if (!holds_denied(path))
                return add(path, access);
            note_listed(path);
            DIR* listing = ::opendir(path.c_str());
            if (!listing)
                return {};
            std::vector<std::string> entries;
            while (auto* entry = ::readdir(listing)) {
                std::string_view name(entry->d_name);
                if (name == "." || name == ".." || entry->d_type == DT_LNK)
                    continue;
                entries.push_back(path == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", path, name));
            }
            ::closedir(listing);
            for (auto const& entry : entries)
                TRY(grant(entry, access));
            return {};
        }

        ErrorOr<void> add(std::string const& path, uint64_t access)
        {
            UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
            if (!fd)
                return {};
            struct stat status { };
            if (::fstat(fd.get(), &status) != 0 || S_ISLNK(status.st_mode))
                return {};
            if (!S_ISDIR(status.st_mode))
                access &= FS_FILE_RIGHTS;
            if (access == 0)
                return {};
            PathBeneath rule { access, fd.get() };
            if (::syscall(SYS_landlock_add_rule, m_ruleset, RULE_PATH_BENEATH, &rule, 0U) != 0)
                return std::unexpected(Error::from_errno(fmt::format("landlock_add_rule {}", path), errno));
            return {};
        }

        // One file of the given type with one link, its rule on the file itself: none
        // when it is anything else (a link, a folder, a second name of another file).
        ErrorOr<void> add_single_file(std::string const& path, mode_t type, uint64_t access)
        {
            UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
            if (!fd)
                return {};
            struct stat status { };
            if (::fstat(fd.get(), &status) != 0 || (status.st_mode & S_IFMT) != type || status.st_nlink != 1)
                return {};
            PathBeneath rule { access, fd.get() };
            if (::syscall(SYS_landlock_add_rule, m_ruleset, RULE_PATH_BENEATH, &rule, 0U) != 0)
                return std::unexpected(Error::from_errno(fmt::format("landlock_add_rule {}", path), errno));
            return {};
        }

    private:
        bool is_denied(std::string const& path) const
        {
            return std::find(m_denied.begin(), m_denied.end(), path) != m_denied.end();
        }

        bool holds_denied(std::string const& path) const
        {
            auto prefix = path == "/" ? path : path + "/";
            return std::any_of(m_denied.begin(), m_denied.end(),
                [&](std::string const& denied) { return denied.starts_with(prefix); });
        }

        int m_ruleset;
        std::vector<std::string> m_denied;
    };

    std::vector<std::string> existing_texts(std::vector<std::filesystem::path> const& paths)
    {
        std::vector<std::string> texts;
        for (auto const& path : paths) {
            note_looked_up(path);
            struct stat status { };
            if (::lstat(path.c_str(), &status) == 0)
                texts.push_back(path.lexically_normal().string());
        }
        return texts;
    }

    // The inodes of this process's own sockets.
    std::set<unsigned long> own_socket_inodes()
    {
        std::set<unsigned long> inodes;
        DIR* listing = ::opendir("/proc/self/fd");
        if (!listing)
            return inodes;
        while (auto* entry = ::readdir(listing)) {
            char link[64];
            auto length = ::readlinkat(::dirfd(listing), entry->d_name, link, sizeof link - 1);
            if (length <= 0)
                continue;
            std::string_view text(link, static_cast<size_t>(length));
            if (!text.starts_with("socket:[") || !text.ends_with("]"))
                continue;
            unsigned long inode = 0;
            auto digits = text.substr(8, text.size() - 9);
            if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc())
                inodes.insert(inode);
        }
        ::closedir(listing);
        return inodes;
    }

    bool is_loopback_or_any(int family, uint32_t const (&address)[4])
    {
        auto const* bytes = reinterpret_cast<unsigned char const*>(address);
        if (family == AF_INET)
            return address[0] == 0 || bytes[0] == 127;
        bool const any = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0;
        bool const loopback = address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == htonl(1);
        bool const mapped = address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) && bytes[12] == 127;
        return any || loopback || mapped;
    }

    // The listening TCP sockets of one family, from the kernel's socket diagnostics: it
    // walks the listening sockets alone, where /proc/net/tcp walks every connection of the
    // machine (some 10 ms on a busy one).
    void read_listening(int family, std::set<unsigned long> const& own, std::vector<LoopbackListener>& found)
    {
        UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
        if (!fd)
            return;
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } query {};
        query.header.nlmsg_len = sizeof query;
        query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        query.request.sdiag_family = static_cast<uint8_t>(family);
        query.request.sdiag_protocol = IPPROTO_TCP;
        query.request.idiag_states = 1U << 10; // TCP_LISTEN
        if (::send(fd.get(), &query, sizeof query, 0) != static_cast<ssize_t>(sizeof query))
            return;
        alignas(nlmsghdr) char buffer[32 * 1024];
        for (;;) {
            auto got = ::recv(fd.get(), buffer, sizeof buffer, 0);
            if (got <= 0)
                return;
            auto length = static_cast<unsigned>(got);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
                 header = NLMSG_NEXT(header, length)) {
                if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR)
                    return;
                auto const* message = static_cast<inet_diag_msg const*>(NLMSG_DATA(header));
                uint16_t port = ntohs(message->id.idiag_sport);
                if (port == 0 || !is_loopback_or_any(family, message->id.idiag_src)
                    || own.contains(message->idiag_inode))
                    continue;
                LoopbackListener listener { .family = family, .port = port };
                std::memcpy(listener.address.data(), message->id.idiag_src, listener.address.size());
                found.push_back(listener);
            }
        }
    }

    std::vector<sock_filter> build_socket_filter()
    {
        scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
        if (!context)
            return {};
        // Every command's child loads the filter, and the kernel then runs it once for
        // each system call number to learn which it can allow without running it again:
        // a tree of the numbers reaches each in a few steps, where a list walks past
        // every rule before it. A library without the tree keeps the list.
        (void)seccomp_attr_set(context, SCMP_FLTATR_CTL_OPTIMIZE, 2);
        auto refuse = SCMP_ACT_ERRNO(EACCES);
        bool ok = true;
        auto rule = [&](uint32_t action, int call, std::vector<scmp_arg_cmp> const& comparisons) {
            ok = ok
                && seccomp_rule_add_array(
                       context, action, call, static_cast<unsigned>(comparisons.size()), comparisons.data())
                    == 0;
        };
        // The kernel reads these arguments as 32-bit ints: compare only those bits, so
        // that no high bits set by the caller slip a family past the filter.
        constexpr uint64_t INT_BITS = 0xffffffffULL;
        constexpr uint64_t SOCKET_TYPE_BITS = 0xf;
        for (int family = 0; family < AF_MAX; ++family) {
            if (family == AF_UNIX || family == AF_NETLINK || family == AF_INET || family == AF_INET6)
                continue;
            rule(refuse, SCMP_SYS(socket), { SCMP_A0(SCMP_CMP_MASKED_EQ, INT_BITS, static_cast<uint64_t>(family)) });
        }
        for (int family : { AF_INET, AF_INET6 }) {
            auto same_family = SCMP_A0(SCMP_CMP_MASKED_EQ, INT_BITS, static_cast<uint64_t>(family));
            for (int type : { SOCK_DGRAM, SOCK_RAW, SOCK_RDM, SOCK_SEQPACKET, SOCK_DCCP, SOCK_PACKET })
                rule(refuse, SCMP_SYS(socket),
                    { same_family, SCMP_A1(SCMP_CMP_MASKED_EQ, SOCKET_TYPE_BITS, static_cast<uint64_t>(type)) });
            // A stream of another protocol than TCP (MPTCP, SCTP) is no TCP to Landlock.
            rule(refuse, SCMP_SYS(socket),
                { same_family, SCMP_A1(SCMP_CMP_MASKED_EQ, SOCKET_TYPE_BITS, static_cast<uint64_t>(SOCK_STREAM)),
                    SCMP_A2(SCMP_CMP_GT, static_cast<uint64_t>(IPPROTO_TCP)) });
        }
        // Netlink speaks to many parts of the kernel (the audit log, device events, the
        // firewall, socket diagnostics that list every connection of the machine); the
        // routing family alone is what programs use to list interfaces and addresses
        // (getifaddrs, if_nameindex, `ip addr`).
        rule(refuse, SCMP_SYS(socket),
            { SCMP_A0(SCMP_CMP_MASKED_EQ, INT_BITS, static_cast<uint64_t>(AF_NETLINK)),
                SCMP_A2(SCMP_CMP_NE, static_cast<uint64_t>(NETLINK_ROUTE)) });
        for (int call : { SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register) })
            rule(SCMP_ACT_ERRNO(ENOSYS), call, {});
        // The kernel's key store holds credentials; performance counters and userfaultfd
        // are a wide and often exploited surface no build needs; loading code into the
        // kernel or booting another one is never a command's to do.
        for (int call : { SCMP_SYS(keyctl), SCMP_SYS(add_key), SCMP_SYS(request_key), SCMP_SYS(perf_event_open),
                 SCMP_SYS(userfaultfd), SCMP_SYS(kexec_load), SCMP_SYS(kexec_file_load), SCMP_SYS(init_module),
                 SCMP_SYS(finit_module), SCMP_SYS(delete_module) })
            rule(refuse, call, {});
        // A new user namespace gives a command every capability inside it, and with them
        // the kernel's far less trodden paths (mounting file systems, network set-up).
        // The sandbox's own namespaces are made before this filter holds. clone3 passes
        // its flags in memory the filter cannot read: it is refused as unknown, and the C
        // library falls back to clone, whose flags it can.
        auto const new_user = static_cast<uint64_t>(CLONE_NEWUSER);
        rule(refuse, SCMP_SYS(clone), { SCMP_A0(SCMP_CMP_MASKED_EQ, new_user, new_user) });
        rule(refuse, SCMP_SYS(unshare), { SCMP_A0(SCMP_CMP_MASKED_EQ, new_user, new_user) });
        rule(SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), {});

        std::vector<sock_filter> program;
        int memory = ok ? ::memfd_create("socket-filter", MFD_CLOEXEC) : -1;
        if (memory >= 0 && seccomp_export_bpf(context, memory) == 0) {
            off_t size = ::lseek(memory, 0, SEEK_END);
            if (size > 0 && size % static_cast<off_t>(sizeof(sock_filter)) == 0) {
                program.resize(static_cast<size_t>(size) / sizeof(sock_filter));
                if (::pread(memory, program.data(), static_cast<size_t>(size), 0) != size)
                    program.clear();
            }
        }
        if (memory >= 0)
            ::close(memory);
        seccomp_release(context);
        return program;
    }

} // namespace

KernelSupport const& kernel_support()
{
    static KernelSupport const support = probe();
    return support;
}

ErrorOr<UniqueFd> file_ruleset(FilePolicy const& policy)
{
    auto const& support = kernel_support();
    uint64_t const handled = handled_fs(support.abi);
    auto ruleset = TRY(new_ruleset({ .handled_access_fs = handled }));
    FileRules rules(ruleset.get(), existing_texts(policy.denied));

    // Listing is granted everywhere: a rule holds for everything below its folder, so a
    // folder above a denied one can only be listed if the denied one can too. Its names
    // can be listed; what its files hold cannot be read.
    TRY(rules.add("/", LANDLOCK_ACCESS_FS_READ_DIR));
    TRY(rules.grant("/", FS_READ));

    uint64_t const write = writable_folder_access(handled);
    for (auto const& folder : policy.writable_folders) {
        auto path = folder.lexically_normal().string();
        note_looked_up(path);
        TRY(policy.denied_covered_by_mounts ? rules.add(path, write) : rules.grant(path, write));
    }
    for (auto const& file : policy.writable_files)
        note_looked_up(file);
    for (auto const& file : policy.readable_files)
        note_looked_up(file);
    for (auto const* path : { "/", "/dev/shm", "/dev/ptmx", "/dev/pts" })
        note_looked_up(path);
    for (auto const& file : policy.writable_files)
        TRY(rules.add(
            file.string(), LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | (handled & FS_TRUNCATE)));

    // Named POSIX semaphores and shared memory (Python's multiprocessing locks, test
    // runners' pools): a tmpfs nothing persists in, whose files other programs open by
    // name only while they use them.
    TRY(rules.add("/dev/shm", shared_memory_access()));

    // New terminals (script, expect, ssh -t): the pair a command opens is its own, and
    // its master's controls touch only that pair. A terminal's own controls stay closed
    // where the kernel lets any user push input into another terminal of theirs
    // (TIOCSTI), which a command could do to the user's shell.
    uint64_t terminal = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
    TRY(rules.add("/dev/ptmx", terminal | (handled & FS_IOCTL_DEV)));
    if (terminal_input_pushing_refused())
        terminal |= handled & FS_IOCTL_DEV;
    TRY(rules.add("/dev/pts", terminal));

    for (auto const& file : policy.readable_files)
        TRY(rules.add_single_file(file.string(), S_IFREG, LANDLOCK_ACCESS_FS_READ_FILE));
    return ruleset;
}

bool terminal_input_pushing_refused()
{
    auto legacy = read_file_at_most("/proc/sys/dev/tty/legacy_tiocsti", 16);
    return legacy && legacy->starts_with("0");
}

ErrorOr<void> add_writable_folder(UniqueFd const& ruleset, std::filesystem::path const& folder)
{
    FileRules rules(ruleset.get(), {});
    return rules.add(folder.lexically_normal().string(), writable_folder_access(handled_fs(kernel_support().abi)));
}

ErrorOr<UniqueFd> network_ruleset(std::vector<uint16_t> const& connect_ports, NetworkHeld held)
{
    auto const& support = kernel_support();
    RulesetAttributes attributes {
        .handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP | (support.udp_rules ? NET_BIND_UDP | NET_SEND_UDP : 0),
        .scoped = SCOPE_ABSTRACT_UNIX_SOCKET | SCOPE_SIGNAL,
    };
    if (held == NetworkHeld::ByNamespace)
        attributes.handled_access_net = 0;
    auto ruleset = TRY(new_ruleset(attributes));
    for (auto port : held == NetworkHeld::ByPorts ? connect_ports : std::vector<uint16_t> {}) {
        NetPort rule { NET_CONNECT_TCP, port };
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), RULE_NET_PORT, &rule, 0U) != 0)
            return std::unexpected(Error::from_errno(fmt::format("landlock_add_rule port {}", port), errno));
    }
    return ruleset;
}

std::vector<LoopbackListener> loopback_listeners()
{
    auto own = own_socket_inodes();
    std::vector<LoopbackListener> found;
    read_listening(AF_INET, own, found);
    read_listening(AF_INET6, own, found);
    return found;
}

std::vector<uint16_t> loopback_listening_ports()
{
    std::set<uint16_t> ports;
    for (auto const& listener : loopback_listeners())
        ports.insert(listener.port);
    return { ports.begin(), ports.end() };
}

uint64_t shared_memory_access()
{
    return LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_MAKE_REG
        | LANDLOCK_ACCESS_FS_REMOVE_FILE | (handled_fs(kernel_support().abi) & FS_TRUNCATE);
}

std::vector<sock_filter> const& socket_filter()
{
    static std::vector<sock_filter> const program = build_socket_filter();
    return program;
}

} // namespace zephrin::agent::sandbox
