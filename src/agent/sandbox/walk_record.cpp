#include "agent/sandbox/walk_record.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <sys/stat.h>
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

    bool not_older(timespec const& time, timespec const& since)
    {
        return time.tv_sec > since.tv_sec || (time.tv_sec == since.tv_sec && time.tv_nsec >= since.tv_nsec);
    }

} // namespace

WalkRecord::WalkRecord()
{
    ::clock_gettime(CLOCK_REALTIME, &m_started);
    m_started.tv_sec -= FRESH_SECONDS;
}

void WalkRecord::listed(std::filesystem::path const& folder)
{
    auto text = folder.lexically_normal().string();
    if (m_listed.insert(text).second)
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
    // A folder on the way to many paths is looked at once, by its identity; the path
    // itself, and a listed folder, with more.
    std::string const seen = path + (listed ? "\1" : whole ? "\2" : "");
    if (auto known = m_stamped.find(seen); known != m_stamped.end()) {
        if (found)
            *found = known->second.second;
        return known->second.first;
    }
    Stamp made { .path = path, .listed = listed };
    struct stat status { };
    bool const present = ::lstat(path.c_str(), &status) == 0;
    if (!present)
        status = {};
    m_stamped.emplace(seen, std::pair(present, status));
    if (found)
        *found = status;
    if (present) {
        made.present = true;
        made.device = status.st_dev;
        made.inode = status.st_ino;
        made.mode = status.st_mode;
        // The path itself: how many names a file has (a file read by one name alone).
        if (whole && !S_ISDIR(status.st_mode)) {
            made.links = status.st_nlink;
            made.changed = status.st_ctim;
        }
        made.target = link_target(path, status);
        if (listed) {
            made.modified = status.st_mtim;
            made.changed = status.st_ctim;
            // Entries change a folder's modification time; its change time, kept to see the
            // other time set back, tells nothing of the entries on its own.
            if (not_older(status.st_mtim, m_started))
                m_racy = true;
        }
    }
    m_stamps.push_back(std::move(made));
    return present;
}

bool WalkRecord::same(Stamp const& was, Stamp const& now)
{
    return was.present == now.present && was.target == now.target && was.device == now.device && was.inode == now.inode
        && was.mode == now.mode && was.links == now.links && was.modified.tv_sec == now.modified.tv_sec
        && was.modified.tv_nsec == now.modified.tv_nsec && was.changed.tv_sec == now.changed.tv_sec
        && was.changed.tv_nsec == now.changed.tv_nsec;
}

bool WalkRecord::still_holds() const
{
    if (m_racy)
        return false;
    for (auto const& was : m_stamps) {
        Stamp now { .path = was.path, .listed = was.listed };
        struct stat status { };
        if (::lstat(was.path.c_str(), &status) == 0) {
            now.present = true;
            now.device = status.st_dev;
            now.inode = status.st_ino;
            now.mode = status.st_mode;
            if (was.links != 0) {
                now.links = status.st_nlink;
                now.changed = status.st_ctim;
            }
            if (was.listed) {
                now.modified = status.st_mtim;
                now.changed = status.st_ctim;
            }
            now.target = link_target(was.path, status);
        }
        if (!same(was, now))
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
