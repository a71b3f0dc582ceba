#pragma once

#include "base/process/cgroup.h"
#include "support/file_text.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zephrin::test_support {

// One way of holding a child's tree: the tree marks alone (no set) or a set of control
// groups of one version.
struct TreeHolding {
    std::string name;
    std::shared_ptr<process::TreeCgroups> groups;
};

// Every way this machine offers: the tree marks alone always, and each version of control
// groups this process may make groups in (root, where the version is mounted).
inline std::vector<TreeHolding> tree_holdings()
{
    std::vector<TreeHolding> holdings { { "tree marks alone", nullptr } };
    if (auto two = process::open_tree_cgroups(process::CgroupVersion::Two))
        holdings.push_back({ "cgroup version 2", std::move(*two) });
    if (auto one = process::open_tree_cgroups(process::CgroupVersion::One))
        holdings.push_back({ "cgroup version 1", std::move(*one) });
    return holdings;
}

// The sets of control groups alone.
inline std::vector<TreeHolding> cgroup_holdings()
{
    auto holdings = tree_holdings();
    holdings.erase(holdings.begin());
    return holdings;
}

// Puts a set (or none) in place for the children spawned in the scope, and the one
// before back at its end.
class UsingTreeCgroups {
public:
    explicit UsingTreeCgroups(std::shared_ptr<process::TreeCgroups> groups)
        : m_previous(process::tree_cgroups())
    {
        process::use_tree_cgroups(std::move(groups));
    }
    ~UsingTreeCgroups() { process::use_tree_cgroups(std::move(m_previous)); }
    UsingTreeCgroups(UsingTreeCgroups const&) = delete;
    UsingTreeCgroups& operator=(UsingTreeCgroups const&) = delete;

private:
    std::shared_ptr<process::TreeCgroups> m_previous;
};

// The group of a process in the hierarchy of the version, as its /proc/<pid>/cgroup
// names it; empty when it has none there.
inline std::string cgroup_of(pid_t pid, process::CgroupVersion version)
{
    std::string table = test_support::read_file_text("/proc/" + std::to_string(pid) + "/cgroup");
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        std::string line = table.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? table.size() : end + 1;
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        std::string id = line.substr(0, first);
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        bool match = version == process::CgroupVersion::Two ? id == "0" && controllers == ",,"
                                                            : controllers.find(",pids,") != std::string::npos;
        if (match)
            return line.substr(second + 1);
    }
    return {};
}

// The folder of a group of the version's hierarchy, for a hierarchy mounted at its root.
inline std::filesystem::path cgroup_folder(std::string const& group, process::CgroupVersion version)
{
    std::string table = test_support::read_file_text("/proc/self/mountinfo");
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        std::string line = table.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? table.size() : end + 1;
        std::vector<std::string> fields;
        size_t at = 0;
        while (at <= line.size()) {
            size_t space = line.find(' ', at);
            fields.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
            if (space == std::string::npos)
                break;
            at = space + 1;
        }
        auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4 || fields[3] != "/")
            continue;
        bool match = version == process::CgroupVersion::Two
            ? dash[1] == "cgroup2"
            : dash[1] == "cgroup" && ("," + dash[3] + ",").find(",pids,") != std::string::npos;
        if (match)
            return fields[4] + group;
    }
    return {};
}

// The processes of a user, not counting zombies.
inline std::vector<pid_t> processes_of_user(uid_t uid)
{
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info { };
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid)
            continue;
        std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
        if (!stat)
            continue;
        char line[512] = {};
        bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        std::string text = read ? line : "";
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z')
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return pids;
}

// Stops, then kills, whatever a failed test left running as the user, at the end of the
// scope.
struct EndsProcessesOfUser {
    uid_t uid;
    ~EndsProcessesOfUser()
    {
        for (int round = 0; round < 100 && !processes_of_user(uid).empty(); ++round) {
            for (int signal_number : { SIGSTOP, SIGSTOP, SIGKILL }) {
                for (pid_t pid : processes_of_user(uid))
                    ::kill(pid, signal_number);
            }
        }
    }
};

} // namespace zephrin::test_support
