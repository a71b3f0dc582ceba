#include "base/process/cgroup.h"

#include "base/files/fd.h"
#include "base/text/ascii.h"
#include "base/text/random.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zephrin::process {

namespace {

    // The name of a set's own group starts with this; a set looks for its predecessors'
    // under the same prefix only.
    constexpr std::string_view SET_PREFIX = "zephrin-trees-";
    // Lists of processes and the kernel's tables are read up to this much.
    constexpr size_t READ_LIMIT = 4 * 1024 * 1024;
    // A version 1 kill looks this many times at most for processes it has not killed yet.
    // The fork limit stops new ones, so the second look normally finds none.
    constexpr int KILL_PASSES = 8;
    // How long killing every tree waits for the killed processes to leave their groups, so
    // that the groups can be removed; one stuck in the kernel past it leaves its group to
    // the next start's sweep.
    constexpr auto EMPTY_WAIT = std::chrono::milliseconds(500);

    std::optional<std::string> read_text_at(int directory, std::string const& path)
    {
        UniqueFd fd(::openat(directory, path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd)
            return std::nullopt;
        std::string text;
        char buffer[16384];
        while (text.size() < READ_LIMIT) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return std::nullopt;
            if (n == 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    bool write_text_at(int directory, std::string const& path, std::string_view text)
    {
        UniqueFd fd(::openat(directory, path.c_str(), O_WRONLY | O_CLOEXEC));
        if (!fd)
            return false;
        ssize_t n;
        do {
            n = ::write(fd.get(), text.data(), text.size());
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(text.size());
    }

    bool lists(std::string_view comma_separated, std::string_view item)
    {
        auto items = ascii::split(comma_separated, ',');
        return std::find(items.begin(), items.end(), item) != items.end();
    }

    // The group a process is in, in the hierarchy of this version, as its
    // /proc/<pid>/cgroup tells it: "0::/path" for version 2, "N:pids,...:/path" for the
    // version 1 hierarchy that holds the pids controller.
    std::optional<std::string> group_of(std::string const& cgroup_table, CgroupVersion version)
    {
        for (auto line : ascii::split(cgroup_table, '\n')) {
            auto fields = ascii::split(line, ':');
            if (fields.size() < 3)
                continue;
            // The path may hold ':' itself.
            std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
            bool match
                = version == CgroupVersion::Two ? fields[0] == "0" && fields[1].empty() : lists(fields[1], "pids");
            if (match)
                return std::string(path);
        }
        return std::nullopt;
    }

    // A mount table field with its octal escapes ("\040" for a space) undone.
    std::string unescape_mount_field(std::string_view field)
    {
        std::string out;
        for (size_t i = 0; i < field.size(); ++i) {
            if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
                out.push_back(
                    static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
                i += 3;
            } else {
                out.push_back(field[i]);
            }
        }
        return out;
    }

    // Where the hierarchy of this version shows `group`: its mount point joined with the
    // group's path below the mount's own root.
    std::optional<std::string> folder_of(std::string const& mount_table, CgroupVersion version, std::string_view group)
    {
        for (auto line : ascii::split(mount_table, '\n')) {
            // "id parent dev root mount-point options [optional...] - type source super-options"
            auto fields = ascii::split(line, ' ');
            auto dash = std::find(fields.begin(), fields.end(), "-");
            if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
                continue;
            std::string_view type = dash[1];
            bool match = version == CgroupVersion::Two ? type == "cgroup2" : type == "cgroup" && lists(dash[3], "pids");
            if (!match)
                continue;
            std::string root = unescape_mount_field(fields[3]);
            std::string mount_point = unescape_mount_field(fields[4]);
            if (root == "/")
                root.clear();
            if (!group.starts_with(root) || (group.size() > root.size() && group[root.size()] != '/'))
                continue;
            return mount_point + std::string(group.substr(root.size()));
        }
        return std::nullopt;
    }

    std::vector<pid_t> pids_in(std::string_view list)
    {
        std::vector<pid_t> pids;
        for (auto line : ascii::split(list, '\n')) {
            if (line.empty())
                continue;
            pid_t pid = 0;
            for (char c : line) {
                if (c < '0' || c > '9') {
                    pid = 0;
                    break;
                }
                pid = pid * 10 + (c - '0');
            }
            if (pid > 0)
                pids.push_back(pid);
        }
        return pids;
    }

    std::string join(std::string_view folder, std::string_view name)
    {
        if (folder.ends_with('/'))
            return fmt::format("{}{}", folder, name);
        return fmt::format("{}/{}", folder, name);
    }

    int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

    bool send_through_pidfd(int pidfd, int signal_number)
    {
        return ::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0) == 0;
    }

    class CgroupSet;

    class CgroupGroup final : public TreeCgroup {
    public:
        CgroupGroup(std::shared_ptr<CgroupSet> set, std::string name, UniqueFd entry)
            : m_set(std::move(set))
            , m_name(std::move(name))
            , m_entry(std::move(entry))
            , m_entry_fd(m_entry.get())
        {
        }
        ~CgroupGroup() override;

        std::span<int const> entry_descriptors() const override { return { &m_entry_fd, 1 }; }
        bool kill() override;

    private:
        std::shared_ptr<CgroupSet> m_set;
        std::string m_name;
        UniqueFd m_entry;
        int m_entry_fd;
    };

    // A set's state: its own group, locked (flock) for as long as the set lives so that
    // the sets opened later see it is in use, the groups it made, and what earlier runs
    // left that could not be removed yet. The lock dies with this process, which is how
    // a later set tells a crashed run's group from a live one, whatever pid namespace
    // either ran in.
    class CgroupSet final : public TreeCgroups, public std::enable_shared_from_this<CgroupSet> {
    public:
        CgroupSet(CgroupVersion version, std::string folder, std::string group, UniqueFd own)
            : m_version(version)
            , m_folder(std::move(folder))
            , m_group(std::move(group))
            , m_own(std::move(own))
        {
        }

        ~CgroupSet() override
        {
            remove_empty();
            std::lock_guard lock(m_mutex);
            remove_own_group_if_empty();
        }

        // Makes the set's own group and removes what earlier runs left.
        ErrorOr<void> start()
        {
            TRY(make_own_group());
            remove_stale_sets();
            return {};
        }

        ErrorOr<std::unique_ptr<TreeCgroup>> make() override
        {
            remove_empty();
            std::lock_guard lock(m_mutex);
            if (!m_parent)
                TRY(make_own_group());
            std::string name = fmt::format("c{}", ++m_serial);
            if (::mkdirat(m_parent.get(), name.c_str(), 0755) != 0)
                return std::unexpected(Error::from_errno("control group", errno));
            UniqueFd entry(::openat(m_parent.get(), (name + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
            if (!entry) {
                int saved = errno;
                ::unlinkat(m_parent.get(), name.c_str(), AT_REMOVEDIR);
                return std::unexpected(Error::from_errno("control group", saved));
            }
            m_groups.insert(name);
            return std::make_unique<CgroupGroup>(shared_from_this(), std::move(name), std::move(entry));
        }

        void kill_all() override
        {
            std::vector<std::string> groups;
            UniqueFd parent;
            std::string path;
            {
                std::lock_guard lock(m_mutex);
                groups.assign(m_groups.begin(), m_groups.end());
                parent = parent_copy();
                path = join(m_group, m_name);
            }
            if (!parent)
                return;
            // The set's own group holds them all: one write ends every tree at once.
            bool const all_at_once = m_version == CgroupVersion::Two && write_text_at(parent.get(), "cgroup.kill", "1");
            std::vector<UniqueFd> killed;
            if (!all_at_once) {
                for (auto const& name : groups)
                    (void)kill_in(parent.get(), name, join(path, name), &killed);
            }
            if (m_version == CgroupVersion::Two)
                wait_until_unpopulated(parent.get());
            else
                wait_until_exited(killed);
            {
                std::lock_guard lock(m_mutex);
                m_released.insert(m_groups.begin(), m_groups.end());
            }
            remove_empty();
            // Made again by the next spawn, if one comes.
            std::lock_guard lock(m_mutex);
            remove_own_group_if_empty();
        }

        void remove_empty() override
        {
            std::lock_guard lock(m_mutex);
            for (auto it = m_released.begin(); it != m_released.end();) {
                if (m_parent && (::unlinkat(m_parent.get(), it->c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)) {
                    m_groups.erase(*it);
                    it = m_released.erase(it);
                } else {
                    ++it;
                }
            }
            std::erase_if(m_stale, [&](std::string const& name) { return remove_set_folder(name); });
        }

        bool kill_group(std::string const& name)
        {
            UniqueFd parent;
            std::string path;
            {
                std::lock_guard lock(m_mutex);
                parent = parent_copy();
                path = join(m_group, m_name);
            }
            return parent && kill_in(parent.get(), name, join(path, name));
        }

        // The group's child is gone: the group goes as soon as it is empty.
        void release(std::string const& name)
        {
            std::lock_guard lock(m_mutex);
            if (m_parent && (::unlinkat(m_parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT))
                m_groups.erase(name);
            else
                m_released.insert(name);
        }

    private:
        // A descriptor of the set's own group for use outside the lock, which may replace
        // it meanwhile. Under the lock.
        UniqueFd parent_copy() const { return UniqueFd(m_parent ? ::fcntl(m_parent.get(), F_DUPFD_CLOEXEC, 0) : -1); }

        ErrorOr<void> make_own_group()
        {
            // A set of another program that finds the group before it is locked here takes
            // it for a crashed run's and removes it: then a new name is tried.
            for (int attempt = 0; attempt < 4; ++attempt) {
                std::string name = fmt::format("{}{}", SET_PREFIX, random_hex(8));
                if (::mkdirat(m_own.get(), name.c_str(), 0755) != 0)
                    return std::unexpected(Error::from_errno("control group", errno));
                UniqueFd parent(::openat(m_own.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!parent || ::flock(parent.get(), LOCK_EX | LOCK_NB) != 0
                    || ::faccessat(parent.get(), "cgroup.procs", F_OK, 0) != 0)
                    continue;
                char const* needed = m_version == CgroupVersion::Two ? "cgroup.kill" : "pids.max";
                if (::faccessat(parent.get(), needed, F_OK, 0) != 0) {
                    int saved = errno;
                    ::unlinkat(m_own.get(), name.c_str(), AT_REMOVEDIR);
                    return std::unexpected(Error::from_errno(fmt::format("control group without {}", needed), saved));
                }
                m_name = std::move(name);
                m_parent = std::move(parent);
                return {};
            }
            return std::unexpected(Error::from_errno("control group", EBUSY));
        }

        // A kill is sent, not done: a group can be removed only once its last process has
        // left it, which a killed one does within moments of being scheduled. The kernel
        // says when: a version 2 group's "cgroup.events" changes to "populated 0", which
        // poll() reports as an urgent event on a descriptor that has read the file.
        static void wait_until_unpopulated(int parent)
        {
            auto const deadline = std::chrono::steady_clock::now() + EMPTY_WAIT;
            UniqueFd events(::openat(parent, "cgroup.events", O_RDONLY | O_CLOEXEC));
            if (!events)
                return;
            auto populated = [&] {
                char buffer[256];
                ssize_t n;
                do {
                    n = ::pread(events.get(), buffer, sizeof buffer - 1, 0);
                } while (n < 0 && errno == EINTR);
                return n > 0
                    && std::string_view(buffer, static_cast<size_t>(n)).find("populated 1") != std::string_view::npos;
            };
            while (populated()) {
                pollfd entry { events.get(), POLLPRI, 0 };
                if (!wait_for(entry, deadline))
                    return;
            }
        }

        // A version 1 group tells nobody when it empties without a release agent, which is
        // the system's to set. A process that has left its group has exited first, and its
        // pidfd says so: the kill's pidfds are awaited instead, each until its process is
        // gone.
        static void wait_until_exited(std::vector<UniqueFd> const& killed)
        {
            auto const deadline = std::chrono::steady_clock::now() + EMPTY_WAIT;
            for (auto const& process : killed) {
                pollfd entry { process.get(), POLLIN, 0 };
                if (!wait_for(entry, deadline))
                    return;
            }
        }

        // Waits for `entry` to be ready until `deadline`: false when the deadline passed
        // first or the wait failed.
        static bool wait_for(pollfd& entry, std::chrono::steady_clock::time_point deadline)
        {
            for (;;) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0)
                    return false;
                entry.revents = 0;
                int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
                if (ready < 0 && errno == EINTR)
                    continue;
                return ready > 0;
            }
        }

        void remove_own_group_if_empty()
        {
            if (m_parent && m_groups.empty() && ::unlinkat(m_own.get(), m_name.c_str(), AT_REMOVEDIR) == 0)
                m_parent.reset();
        }

        // Kills what runs in the groups of earlier runs' sets and removes them; a set still
        // locked belongs to a running program and is left alone.
        void remove_stale_sets()
        {
            std::error_code ignored;
            std::vector<std::string> stale;
            for (auto const& entry : std::filesystem::directory_iterator(m_folder, ignored)) {
                auto name = entry.path().filename().string();
                if (name.starts_with(SET_PREFIX) && name != m_name && entry.is_directory(ignored))
                    stale.push_back(std::move(name));
            }
            for (auto const& name : stale) {
                UniqueFd folder(::openat(m_own.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
                    continue;
                if (m_version == CgroupVersion::Two) {
                    (void)write_text_at(folder.get(), "cgroup.kill", "1");
                } else {
                    for (auto const& group : subfolders(join(m_folder, name)))
                        (void)kill_in(folder.get(), group, join(join(m_group, name), group));
                }
                // Removed at once when the killed processes are gone already, otherwise by
                // a later sweep; the lock ends with the descriptor.
                if (!remove_set_folder(name)) {
                    std::lock_guard lock(m_mutex);
                    m_stale.push_back(name);
                }
            }
        }

        // Removes an earlier set's group with the groups in it; false while some are in use.
        bool remove_set_folder(std::string const& name)
        {
            auto folder = join(m_folder, name);
            for (auto const& group : subfolders(folder))
                ::rmdir(join(folder, group).c_str());
            return ::rmdir(folder.c_str()) == 0 || errno == ENOENT;
        }

        static std::vector<std::string> subfolders(std::string const& folder)
        {
            std::vector<std::string> names;
            std::error_code ignored;
            for (auto const& entry : std::filesystem::directory_iterator(folder, ignored)) {
                if (entry.is_directory(ignored))
                    names.push_back(entry.path().filename().string());
            }
            return names;
        }

        // Kills what runs in the group `name` of the folder `parent`, which processes name
        // `path` in their /proc/<pid>/cgroup. A version 1 kill adds the pidfds of the
        // processes it signalled to `killed`, when given.
        bool kill_in(
            int parent, std::string const& name, std::string const& path, std::vector<UniqueFd>* killed = nullptr)
        {
            if (m_version == CgroupVersion::Two)
                return write_text_at(parent, name + "/cgroup.kill", "1");

            // No fork in the group succeeds from here on.
            if (!write_text_at(parent, name + "/pids.max", "0"))
                return false;
            // A fork that passed the limit before is still under way and its process not
            // yet listed. Moving a process between groups waits for every fork under way
            // to end, so moving this process into the group it is in already makes the
            // list below complete.
            (void)write_text_at(m_own.get(), "cgroup.procs", "0");
            std::set<pid_t> seen;
            for (int pass = 0; pass < KILL_PASSES; ++pass) {
                auto list = read_text_at(parent, name + "/cgroup.procs");
                if (!list)
                    return errno == ENOENT;
                bool found = false;
                for (pid_t pid : pids_in(*list)) {
                    if (!seen.insert(pid).second)
                        continue;
                    found = true;
                    // The pid may have changed hands since the list was read: the pidfd
                    // holds whichever process has it now, and it is signalled only if it
                    // is in the group.
                    UniqueFd process(open_process_fd(pid));
                    if (!process)
                        continue;
                    auto table = read_text_at(AT_FDCWD, fmt::format("/proc/{}/cgroup", pid));
                    if (table && group_of(*table, m_version) == path) {
                        send_through_pidfd(process.get(), SIGKILL);
                        if (killed)
                            killed->push_back(std::move(process));
                    }
                }
                if (!found)
                    break;
            }
            return true;
        }

        CgroupVersion const m_version;
        // The folder of the group this process runs in, and that group's path.
        std::string const m_folder;
        std::string const m_group;
        UniqueFd const m_own;

        mutable std::mutex m_mutex;
        // The set's own group: its name under m_own and its folder, locked.
        std::string m_name;
        UniqueFd m_parent;
        uint64_t m_serial = 0;
        // Groups made and not removed yet, and those of them whose child is gone.
        std::set<std::string> m_groups;
        std::set<std::string> m_released;
        // Earlier runs' sets whose processes were still ending when they were found.
        std::vector<std::string> m_stale;
    };

    CgroupGroup::~CgroupGroup()
    {
        m_entry.reset();
        m_set->release(m_name);
    }

    bool CgroupGroup::kill() { return m_set->kill_group(m_name); }

    struct Slot {
        std::mutex mutex;
        bool chosen = false;
        std::shared_ptr<TreeCgroups> groups;
    };

    Slot& slot();

    // A normal exit removes the groups that are empty and the set's own group (the
    // set's destructor, once no spawn holds it any more).
    void let_go_at_exit()
    {
        std::shared_ptr<TreeCgroups> groups;
        std::lock_guard lock(slot().mutex);
        groups = std::move(slot().groups);
    }

    // Leaked on purpose: a spawn or the exit's kill may come until the very end.
    Slot& slot()
    {
        static auto* made = [] {
            auto* made = new Slot;
            std::atexit(let_go_at_exit);
            return made;
        }();
        return *made;
    }

} // namespace

ErrorOr<std::shared_ptr<TreeCgroups>> open_tree_cgroups(CgroupVersion version)
{
    auto table = read_text_at(AT_FDCWD, "/proc/self/cgroup");
    auto mounts = read_text_at(AT_FDCWD, "/proc/self/mountinfo");
    if (!table || !mounts)
        return std::unexpected(Error::from_errno("control groups", errno));
    auto group = group_of(*table, version);
    auto folder = group ? folder_of(*mounts, version, *group) : std::nullopt;
    if (!folder)
        return make_error("control groups of this version are not mounted here", ErrorKind::Unsupported);
    UniqueFd own(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own)
        return std::unexpected(Error::from_errno("control group", errno));
    auto set = std::make_shared<CgroupSet>(version, *folder, *group, std::move(own));
    TRY(set->start());
    return set;
}

std::shared_ptr<TreeCgroups> tree_cgroups()
{
    auto& chosen = slot();
    std::lock_guard lock(chosen.mutex);
    if (!chosen.chosen) {
        chosen.chosen = true;
        for (auto version : { CgroupVersion::Two, CgroupVersion::One }) {
            if (auto opened = open_tree_cgroups(version)) {
                chosen.groups = std::move(*opened);
                break;
            }
        }
    }
    return chosen.groups;
}

std::shared_ptr<TreeCgroups> tree_cgroups_if_open()
{
    auto& chosen = slot();
    std::lock_guard lock(chosen.mutex);
    return chosen.groups;
}

void use_tree_cgroups(std::shared_ptr<TreeCgroups> groups)
{
    auto& chosen = slot();
    std::shared_ptr<TreeCgroups> previous;
    {
        std::lock_guard lock(chosen.mutex);
        chosen.chosen = true;
        previous = std::exchange(chosen.groups, std::move(groups));
    }
}

} // namespace zephrin::process
