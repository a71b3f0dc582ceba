#include "agent/sandbox/walk_record.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace zephrin::agent::sandbox {

namespace {

    // Links followed on the way to one path, as the kernel follows at most.
    constexpr int LINK_DEPTH = 40;
    // A folder's times come from a clock that moves in ticks: one changed within this
    // long before the walk may change again with the same time.
    constexpr time_t FRESH_SECONDS = 2;

    thread_local WalkRecord* t_record = nullptr;

    std::string link_target(std::string const& path, struct stat const& status)
    {
        if (!S_ISLNK(status.st_mode))
            return {};
        char target[PATH_MAX];
        auto length = ::readlink(path.c_str(), target, sizeof target);
        return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
    }

    // What changes a folder's entries as a look-up or a listing finds them: an entry made,
    // removed or renamed, a mode or an owner changed (its own or an entry's), the folder
    // itself removed or moved.
    constexpr uint32_t FOLDER_EVENTS = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
        | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    // And a path's own: its names (links made), mode or owner, its removal.
    constexpr uint32_t PATH_EVENTS = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

    // File systems whose every change this kernel makes itself, and so reports: not a
    // network's, a user-space one's or an overlay's, whose files change elsewhere too.
    bool changes_reported(char const* path)
    {
        struct statfs status { };
        if (::statfs(path, &status) != 0)
            return false;
        switch (static_cast<unsigned long>(status.f_type)) {
        case EXT4_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
        }
    }

    bool not_older(timespec const& time, timespec const& since)
    {
        return time.tv_sec > since.tv_sec || (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
    }

} // namespace

WalkRecord::WalkRecord(WalkRecord const* beneath, ChangeReports reports)
    : m_beneath(beneath)
    , m_events(reports == ChangeReports::Asked ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1)
    , m_mounts(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC))
    , m_watched(m_events && m_mounts)
{
    ::clock_gettime(CLOCK_REALTIME, &m_started);
    m_started.tv_sec -= FRESH_SECONDS;
}

// Before the path is looked at: what changes after the watch is told, what changed
// before it is what the look finds.
// Before the path is looked at: what changes after the watch is told, what changed
// before it is what the look finds. A folder passed through matters by the names looked
// up in it, a listed one by every name, either by itself.
void WalkRecord::watch(std::string const& path, uint32_t events, std::string_view name, Names names)
{
    if (!m_watched)
        return;
    auto const text = path.empty() ? std::string("/") : path;
    auto key = text + (events == FOLDER_EVENTS ? "" : "\1");
    int descriptor = -1;
    if (auto known = m_descriptors.find(key); known != m_descriptors.end()) {
        descriptor = known->second;
    } else {
        // A folder watched both ways (a listed folder is looked up too) keeps both masks,
        // under one descriptor.
        descriptor = ::inotify_add_watch(m_events.get(), text.c_str(), events | IN_MASK_ADD);
        if (descriptor < 0) {
            // A path that is not there, or no folder, is its folder's to tell of.
            if (errno != ENOENT && errno != ENOTDIR)
                m_watched = false;
            return;
        }
        if (!changes_reported(text.c_str()))
            m_watched = false;
        m_descriptors.emplace(std::move(key), descriptor);
    }
    std::lock_guard lock(m_events_mutex);
    auto& watched = m_folders[descriptor];
    watched.every_name = watched.every_name || names == Names::Every;
    if (!name.empty())
        watched.names.emplace(name);
}

bool WalkRecord::told_of_change() const
{
    std::lock_guard lock(m_events_mutex);
    alignas(inotify_event) char buffer[16 * 1024];
    while (!m_changed) {
        auto got = ::read(m_events.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EAGAIN)
            return false;
        if (got <= 0) {
            m_changed = true;
            break;
        }
        for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got) && !m_changed;) {
            auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
            std::string_view const name(event->name, event->len == 0 ? 0 : ::strnlen(event->name, event->len));
            auto const watched = m_folders.find(event->wd);
            // The folder itself, a lost queue, a watch gone, or a name that matters.
            m_changed = name.empty() || (event->mask & IN_Q_OVERFLOW) != 0 || watched == m_folders.end()
                || watched->second.every_name || watched->second.names.contains(std::string(name));
            at += sizeof(inotify_event) + event->len;
        }
    }
    return true;
}

void WalkRecord::listed(std::filesystem::path const& folder)
{
    auto text = folder.lexically_normal().string();
    if (!m_listed.insert(text).second)
        return;
    watch(text, FOLDER_EVENTS, {}, Names::Every);
    look_up(text);
    stamp(text, true, true);
}

void WalkRecord::looked_up(std::filesystem::path const& path)
{
    if (path.is_absolute())
        look_up(path.string());
}

// Each folder and link on the way, by its identity, and the path itself, present or not,
// taken as the kernel takes it: a name at a time from the folder reached, a link's target
// in its place, ".." from the folder the links led to (never by the path's text alone).
void WalkRecord::look_up(std::string const& path)
{
    if (!m_looked_up.insert(path).second)
        return;
    // The names still to take, the next one last.
    std::vector<std::string> names;
    auto push_names = [&](std::string_view text) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('/', start);
            if (end == std::string_view::npos)
                end = text.size();
            if (end > start)
                parts.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        names.insert(names.end(), parts.rbegin(), parts.rend());
    };
    push_names(path);
    // The folder reached, with no link in it; empty for the root.
    std::string reached;
    int links = 0;
    while (!names.empty()) {
        auto name = std::move(names.back());
        names.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            reached.erase(std::min(reached.size(), reached.rfind('/')));
            continue;
        }
        auto next = reached + "/" + name;
        bool const last = names.empty();
        watch(reached, FOLDER_EVENTS, name, Names::Looked);
        if (last)
            watch(next, PATH_EVENTS, {}, Names::Looked);
        struct stat status { };
        if (!stamp(next, false, last, &status))
            return;
        if (S_ISLNK(status.st_mode)) {
            char target[PATH_MAX];
            auto length = ::readlink(next.c_str(), target, sizeof target);
            if (length <= 0 || length >= static_cast<ssize_t>(sizeof target) || ++links > LINK_DEPTH)
                return;
            std::string_view led(target, static_cast<size_t>(length));
            if (led.starts_with('/'))
                reached.clear();
            push_names(led);
            continue;
        }
        // The kernel's look-up ends at a name that is no folder, and so did the walk's.
        if (!last && !S_ISDIR(status.st_mode))
            return;
        reached = std::move(next);
    }
}

bool WalkRecord::stamp(std::string const& path, bool listed, bool whole, struct stat* found)
{
    // One stamp a path, however many ways it is looked at: a folder on the way to many
    // paths by its identity, the path itself and a listed folder with more. A second way
    // takes the times of the first look, which came before what it looks at.
    if (auto known = m_index.find(path); known != m_index.end()) {
        auto& held = m_stamps[known->second];
        if (listed && !held.listed && held.present && not_older(held.status.st_mtim, m_started))
            m_racy = true;
        held.listed = held.listed || listed;
        held.whole = held.whole || whole;
        if (found)
            *found = held.status;
        return held.present;
    }
    // What the record this one is made beneath holds in the same way is not held twice.
    if (m_beneath) {
        if (auto known = m_beneath->m_index.find(path); known != m_beneath->m_index.end()) {
            auto const& held = m_beneath->m_stamps[known->second];
            if ((held.listed || !listed) && (held.whole || !whole)) {
                if (found)
                    *found = held.status;
                return held.present;
            }
        }
    }
    Stamp made;
    made.path = path;
    made.listed = listed;
    made.whole = whole;
    made.present = ::lstat(path.c_str(), &made.status) == 0;
    if (!made.present)
        made.status = {};
    made.target = link_target(path, made.status);
    // Entries change a folder's modification time; its change time, kept to see the other
    // time set back, tells nothing of the entries on its own.
    if (listed && made.present && not_older(made.status.st_mtim, m_started))
        m_racy = true;
    if (found)
        *found = made.status;
    m_index.emplace(path, m_stamps.size());
    m_stamps.push_back(std::move(made));
    return m_stamps.back().present;
}

bool WalkRecord::same(Stamp const& was, bool present, struct stat const& now, std::string const& target)
{
    auto const same_time
        = [](timespec const& a, timespec const& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    if (was.present != present)
        return false;
    if (!present)
        return true;
    auto const& then = was.status;
    if (then.st_dev != now.st_dev || then.st_ino != now.st_ino || then.st_mode != now.st_mode || was.target != target)
        return false;
    // The path itself: how many names a file has (a file read by one name alone).
    if (was.whole && !S_ISDIR(then.st_mode) && (then.st_nlink != now.st_nlink || !same_time(then.st_ctim, now.st_ctim)))
        return false;
    return !was.listed || (same_time(then.st_mtim, now.st_mtim) && same_time(then.st_ctim, now.st_ctim));
}

bool WalkRecord::listed_folder(std::string const& path) const
{
    for (auto const* record : { this, m_beneath }) {
        if (!record)
            continue;
        if (auto known = record->m_index.find(path); known != record->m_index.end()) {
            auto const& held = record->m_stamps[known->second];
            if (held.listed && held.present && S_ISDIR(held.status.st_mode))
                return true;
        }
    }
    return false;
}

bool WalkRecord::still_holds() const
{
    if (m_racy || (m_beneath && m_beneath->m_racy))
        return false;
    // The kernel marks the mount table when the program's mounts change.
    pollfd mounts { .fd = m_mounts.get(), .events = POLLPRI, .revents = 0 };
    if (!m_mounts || ::poll(&mounts, 1, 0) != 0)
        return false;
    // Every folder on the way to each path and every listed one watched on a file system
    // that reports each change: none that matters was told of.
    if (m_watched)
        return !told_of_change();
    for (auto const& was : m_stamps) {
        // A name that was not there can only appear in its folder with an entry made,
        // which a listed folder's own stamp sees.
        if (!was.present && listed_folder(was.path.substr(0, was.path.rfind('/'))))
            continue;
        struct stat status { };
        bool const present = ::lstat(was.path.c_str(), &status) == 0;
        if (!same(was, present, status, present ? link_target(was.path, status) : std::string()))
            return false;
    }
    return true;
}

WalkRecordScope::WalkRecordScope(WalkRecord& record)
    : m_outer(t_record)
{
    t_record = &record;
}

WalkRecordScope::~WalkRecordScope() { t_record = m_outer; }

void note_listed(std::filesystem::path const& folder)
{
    if (t_record)
        t_record->listed(folder);
}

void note_looked_up(std::filesystem::path const& path)
{
    if (t_record)
        t_record->looked_up(path);
}

} // namespace zephrin::agent::sandbox
