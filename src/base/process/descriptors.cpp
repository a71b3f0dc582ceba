#include "base/process/descriptors.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zephrin::descriptors {

namespace {

    struct Noted {
        int fd;
        dev_t device;
        ino_t inode;
    };

    std::mutex s_mutex;
    std::vector<Noted> s_inherited;

    // The open descriptors, through the kernel's list of them; the list's own descriptor
    // is left out.
    std::vector<int> open_descriptors()
    {
        std::vector<int> open;
        DIR* folder = ::opendir("/proc/self/fd");
        if (!folder)
            return open;
        int const own = ::dirfd(folder);
        while (dirent* entry = ::readdir(folder)) {
            char* end = nullptr;
            long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd < 0 || fd > INT_MAX || fd == own)
                continue;
            open.push_back(static_cast<int>(fd));
        }
        ::closedir(folder);
        std::sort(open.begin(), open.end());
        return open;
    }

    bool same_as_noted(Noted const& noted)
    {
        struct stat status { };
        return ::fstat(noted.fd, &status) == 0 && status.st_dev == noted.device && status.st_ino == noted.inode;
    }

    void add_close_on_exec(int fd)
    {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }

} // namespace

void note_inherited()
{
    std::lock_guard lock(s_mutex);
    s_inherited.clear();
    for (int fd : open_descriptors()) {
        struct stat status { };
        if (::fstat(fd, &status) == 0)
            s_inherited.push_back({ fd, status.st_dev, status.st_ino });
    }
}

std::vector<int> inherited()
{
    std::lock_guard lock(s_mutex);
    std::vector<int> numbers;
    for (auto const& noted : s_inherited)
        numbers.push_back(noted.fd);
    return numbers;
}

void close_on_exec_all_but_inherited()
{
    // The standard streams are never the program's own, also in a process that noted
    // nothing (a test of a library that calls this).
    std::vector<int> kept { STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO };
    {
        std::lock_guard lock(s_mutex);
        for (auto const& noted : s_inherited) {
            if (noted.fd > STDERR_FILENO && same_as_noted(noted))
                kept.push_back(noted.fd);
        }
    }
    // One call for each stretch between kept descriptors, also those opened meanwhile by
    // another thread; without close_range (kernels before 5.11) one by one from the list.
    unsigned first = 0;
    bool ranges_work = true;
    for (size_t i = 0; i <= kept.size() && ranges_work; ++i) {
        unsigned const last = i < kept.size() ? static_cast<unsigned>(kept[i]) : ~0U;
        if (last > first && ::syscall(SYS_close_range, first, last - 1, CLOSE_RANGE_CLOEXEC) != 0)
            ranges_work = false;
        if (i < kept.size())
            first = last + 1;
    }
    if (ranges_work)
        return;
    for (int fd : open_descriptors()) {
        if (!std::binary_search(kept.begin(), kept.end(), fd))
            add_close_on_exec(fd);
    }
}

std::string limit_reached_text()
{
    rlimit descriptors {};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
        return "the limit of open files for the process is reached (ulimit -n)";
    return fmt::format("the limit of {} open files for the process is reached (ulimit -n)", descriptors.rlim_cur);
}

} // namespace zephrin::descriptors
