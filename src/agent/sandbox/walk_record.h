#pragma once

#include "base/files/fd.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// What a walk of the file system looked at, kept so that a session can tell cheaply
// whether the same walk would find the same again: the identity of every folder it
// listed with the times its entries last changed, and the identity (or the absence) of
// every path it looked up and of each folder and link on the way there. A walk whose
// folders changed too recently for their times to tell a later change apart is never
// trusted again. Where the kernel can tell of every change (each folder watched, on a
// local file system), the record asks it instead of looking at each path again; any
// change it tells of, or any mount made or removed, ends the record's trust.
namespace zephrin::agent::sandbox {

// Whether a record asks the kernel to tell of changes where it can, or looks at every
// path again (what it does where the kernel cannot tell).
enum class ChangeReports {
    Asked,
    NotAsked,
};

class WalkRecord {
public:
    // A record made `beneath` another holds only what that one does not: it is trusted
    // only while the other is too, and checked just after it.
    explicit WalkRecord(WalkRecord const* beneath = nullptr, ChangeReports = ChangeReports::Asked);

    void listed(std::filesystem::path const& folder);
    void looked_up(std::filesystem::path const& path);

    // Whether every stamp still holds and none was too fresh to tell.
    bool still_holds() const;
    size_t size() const { return m_stamps.size(); }

private:
    struct Stamp {
        std::string path;
        // Listed: the times its entries last changed. Whole: the path itself, a file's
        // names too.
        bool listed = false;
        bool whole = false;
        bool present = false;
        struct stat status { };
        // Where a link leads: a link made anew may take the number of the one removed.
        std::string target;
    };

    void look_up(std::string const& path);
    // The stamp of a path; false when it is not there.
    bool stamp(std::string const& path, bool listed, bool whole, struct stat* = nullptr);
    static bool same(Stamp const&, bool present, struct stat const& now, std::string const& target);
    // Whether this record or the one beneath it listed the folder (a folder, no link).
    bool listed_folder(std::string const& path) const;
    enum class Names {
        Looked,
        Every,
    };
    void watch(std::string const& path, uint32_t events, std::string_view name, Names);
    // Whether an event read so far (kept once read) concerns what the walks looked at.
    bool told_of_change() const;

    WalkRecord const* m_beneath;
    std::vector<Stamp> m_stamps;
    std::unordered_map<std::string, size_t> m_index;
    std::unordered_set<std::string> m_listed;
    std::unordered_set<std::string> m_looked_up;
    timespec m_started {};
    bool m_racy = false;
    // The watches of the folders and paths looked at, and the mount table.
    UniqueFd m_events;
    UniqueFd m_mounts;
    std::unordered_map<std::string, int> m_descriptors;
    struct Watched {
        bool every_name = false;
        std::unordered_set<std::string> names;
    };
    // By watch descriptor; the events are read by the commands' checks.
    mutable std::mutex m_events_mutex;
    std::unordered_map<int, Watched> m_folders;
    mutable bool m_changed = false;
    bool m_watched;
};

// Notes what the walks of this thread look at into a record while it lives.
class WalkRecordScope {
public:
    explicit WalkRecordScope(WalkRecord&);
    ~WalkRecordScope();
    WalkRecordScope(WalkRecordScope const&) = delete;
    WalkRecordScope& operator=(WalkRecordScope const&) = delete;

private:
    WalkRecord* m_outer;
};

// Into the record of this thread's scope; nothing outside one.
void note_listed(std::filesystem::path const& folder);
void note_looked_up(std::filesystem::path const& path);

} // namespace zephrin::agent::sandbox
