#include "base/files/atomic_file.h"

#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/text/random.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace zephrin {

namespace fs = std::filesystem;

namespace {

    // A temporary file of the unlocked forms this much older than now belongs to no
    // save in flight: a save holds its file for the time of one write and one flush.
    constexpr auto STALE_AFTER = std::chrono::seconds(30);
    constexpr size_t RANDOM_DIGITS = 16;
    constexpr int CREATE_ATTEMPTS = 16;

    // Saves of one path take turns. An entry lives while a save of its path runs or
    // waits, so the table holds only paths being written.
    class PathTurns {
    public:
        class Turn {
        public:
            Turn(PathTurns& turns, std::string key)
                : m_turns(turns)
                , m_key(std::move(key))
            {
                std::unique_lock lock(m_turns.m_mutex);
                auto& entry = m_turns.m_entries[m_key];
                ++entry.users;
                m_turns.m_free.wait(lock, [&] { return !entry.busy; });
                entry.busy = true;
            }
            ~Turn()
            {
                std::lock_guard lock(m_turns.m_mutex);
                auto found = m_turns.m_entries.find(m_key);
                found->second.busy = false;
                if (--found->second.users == 0)
                    m_turns.m_entries.erase(found);
                m_turns.m_free.notify_all();
            }
            Turn(Turn const&) = delete;
            Turn& operator=(Turn const&) = delete;

        private:
            PathTurns& m_turns;
            std::string m_key;
        };

    private:
        struct Entry {
            size_t users { 0 };
            bool busy { false };
        };
        std::mutex m_mutex;
        std::condition_variable m_free;
        // Node-based: references to entries stay valid while others come and go.
        std::unordered_map<std::string, Entry> m_entries;
    };

    PathTurns& path_turns()
    {
        static PathTurns turns;
        return turns;
    }

    std::string turn_key(fs::path const& target)
    {
        std::error_code error;
        auto absolute = fs::absolute(target, error);
        return (error ? target : absolute).lexically_normal().native();
    }

    // The tag that tells the temporary files of this writer from anyone else's, so a
    // sweep of a shared folder (the home folder) touches none of theirs.
    constexpr std::string_view TEMPORARY_TAG = "zephrin-";
    constexpr std::string_view TEMPORARY_END = ".tmp";

    bool is_hex_digits(std::string_view text, size_t min, size_t max)
    {
        if (text.size() < min || text.size() > max)
            return false;
        return std::all_of(
            text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    }

    std::string temporary_name(std::string_view name)
    {
        return fmt::format(".{}.{}{}{}", name, TEMPORARY_TAG, random_hex(RANDOM_DIGITS / 2), TEMPORARY_END);
    }

    // The target name of ".<name>.zephrin-<16 hex digits>.tmp", the form saves make now;
    // nothing for any other entry.
    std::optional<std::string_view> locked_form_target(std::string_view entry)
    {
        size_t const suffix = 1 + TEMPORARY_TAG.size() + RANDOM_DIGITS + TEMPORARY_END.size();
        if (entry.size() < 1 + 1 + suffix || entry[0] != '.' || !entry.ends_with(TEMPORARY_END))
            return std::nullopt;
        auto tail = entry.substr(entry.size() - suffix);
        if (tail[0] != '.' || tail.substr(1, TEMPORARY_TAG.size()) != TEMPORARY_TAG
            || !is_hex_digits(tail.substr(1 + TEMPORARY_TAG.size(), RANDOM_DIGITS), RANDOM_DIGITS, RANDOM_DIGITS))
            return std::nullopt;
        return entry.substr(1, entry.size() - 1 - suffix);
    }

    // ".<name>.<digits>.tmp" with up to 16 hexadecimal digits: the unlocked forms of
    // earlier versions of the program (16 random digits, or the writer's process id).
    bool is_unlocked_form_of(std::string_view entry, std::string_view name)
    {
        if (entry.size() < name.size() + 6 || entry[0] != '.' || entry.substr(1, name.size()) != name
            || entry[name.size() + 1] != '.' || !entry.ends_with(TEMPORARY_END))
            return false;
        return is_hex_digits(entry.substr(name.size() + 2, entry.size() - name.size() - 6), 1, RANDOM_DIGITS);
    }

    bool same_file(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

    // Removes the entry when it is a regular file of this user that no save holds: its
    // writer ended before the rename. The lock is taken on the file that was inspected,
    // and the entry removed only while it still names that file.
    void remove_if_abandoned(int dir_fd, char const* entry)
    {
        struct stat seen { };
        if (::fstatat(dir_fd, entry, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)
            || seen.st_uid != ::geteuid())
            return;
        UniqueFd fd(::openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened { };
        if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(seen, opened))
            return;
        // Held: a save is writing it. Any other failure (a file system without locks)
        // tells nothing, so the file stays.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            return;
        struct stat now { };
        if (::fstatat(dir_fd, entry, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, opened))
            return;
        ::unlinkat(dir_fd, entry, 0);
    }

    // Calls `visit(dir_fd, entry name)` for every entry of the folder.
    template<typename Visit> void for_each_entry(fs::path const& folder, Visit visit)
    {
        UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd)
            return;
        int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
        if (listing_fd < 0)
            return;
        DIR* listing = ::fdopendir(listing_fd);
        if (!listing) {
            ::close(listing_fd);
            return;
        }
        while (dirent* entry = ::readdir(listing))
            visit(dir_fd.get(), entry->d_name);
        ::closedir(listing);
    }

    // Removes what ended saves of the same target left. Links and folders at such names
    // are left alone; they are never written through anyway. Failures are ignored: a
    // leftover costs space only.
    void remove_leftovers(fs::path const& folder, std::string_view name)
    {
        auto const now = std::chrono::system_clock::now();
        for_each_entry(folder, [&](int dir_fd, char const* entry) {
            if (locked_form_target(entry) == name) {
                remove_if_abandoned(dir_fd, entry);
                return;
            }
            if (!is_unlocked_form_of(entry, name))
                return;
            // Nothing tells whether a writer of the old forms still runs, except time.
            struct stat info { };
            if (::fstatat(dir_fd, entry, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
                || info.st_uid != ::geteuid())
                return;
            if (now - std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) >= STALE_AFTER)
                ::unlinkat(dir_fd, entry, 0);
        });
    }

    mode_t final_mode(fs::path const& target, AtomicWriteOptions const& options)
    {
        mode_t const requested = options.mode & 0777;
        // A secret's file is owner-only after every save, whatever it was before.
        if ((requested & 077) == 0 || options.existing == ExistingMode::Replace)
            return requested;
        struct stat info { };
        if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return requested;
        return info.st_mode & 0777;
    }

    std::unexpected<Error> step_failure(AtomicWriteStep step, char const* what, fs::path const& path, int error_number)
    {
        Error error = Error::from_errno(fmt::format("{} {}", what, path.string()), error_number);
        error.detail = static_cast<unsigned char>(step);
        return make_error(std::move(error));
    }

    // Fills the temporary file; its failure names its step.
    using Filler = std::function<ErrorOr<void>(int fd, fs::path const& temporary)>;

    ErrorOr<void> save_atomically(fs::path const& target, AtomicWriteOptions const& options, Filler const& fill)
    {
        auto folder = target.parent_path();
        if (folder.empty())
            folder = ".";
        auto const name = target.filename().native();

        PathTurns::Turn turn(path_turns(), turn_key(target));
        remove_leftovers(folder, name);

        fs::path temp;
        UniqueFd fd;
        for (int attempt = 0; attempt < CREATE_ATTEMPTS && !fd; ++attempt) {
            temp = folder / temporary_name(name);
            fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) {
                if (errno != EEXIST)
                    break;
                continue;
            }
            // Held until the rename, which tells a save in flight from a leftover. A
            // sweep that took the file between its creation and this lock removes it:
            // then another name. Without locks on this file system no sweep takes
            // it either.
            if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                fd.reset();
                errno = EEXIST;
                continue;
            }
            struct stat info { };
            if (::fstat(fd.get(), &info) == 0 && info.st_nlink == 0) {
                fd.reset();
                errno = EEXIST;
            }
        }
        if (!fd)
            return step_failure(AtomicWriteStep::Create, "Cannot create", temp, errno);

        auto abandon = [&](Error error) {
            ::unlink(temp.c_str());
            return make_error(std::move(error));
        };
        if (auto filled = fill(fd.get(), temp); !filled)
            return abandon(std::move(filled).error());
        // Owner-only until complete; the final bits only once every byte is in.
        if (::fchmod(fd.get(), final_mode(target, options)) != 0)
            return abandon(step_failure(AtomicWriteStep::Write, "Cannot write", temp, errno).error());
        if (options.flush_to_disk && ::fsync(fd.get()) != 0)
            return abandon(step_failure(AtomicWriteStep::Flush, "Cannot flush", temp, errno).error());
        if (::rename(temp.c_str(), target.c_str()) != 0)
            return abandon(step_failure(AtomicWriteStep::Replace, "Cannot replace", target, errno).error());
        if (!options.flush_to_disk)
            return {};
        // Make the rename itself durable.
        if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
            ::fsync(dir.get());
        return {};
    }

} // namespace

ErrorOr<void> write_file_atomically(
    fs::path const& target, std::string_view contents, AtomicWriteOptions const& options)
{
    return save_atomically(target, options, [contents](int fd, fs::path const& temporary) -> ErrorOr<void> {
        if (auto written = write_all(fd, contents); !written)
            return step_failure(AtomicWriteStep::Write, "Cannot write", temporary, written.error().os_error);
        return {};
    });
}

ErrorOr<void> copy_file_atomically(fs::path const& source, fs::path const& target, AtomicWriteOptions const& options)
{
    auto opened = open_regular_file(source);
    if (!opened) {
        Error error = std::move(opened).error();
        error.detail = static_cast<unsigned char>(AtomicWriteStep::Create);
        return make_error(std::move(error));
    }
    UniqueFd in = std::move(*opened);
    return save_atomically(target, options, [&](int fd, fs::path const& temporary) -> ErrorOr<void> {
        std::array<char, 64 * 1024> buffer;
        while (true) {
            ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return step_failure(AtomicWriteStep::Write, "Cannot read", source, errno);
            }
            if (got == 0)
                return {};
            if (auto written = write_all(fd, std::string_view(buffer.data(), static_cast<size_t>(got))); !written)
                return step_failure(AtomicWriteStep::Write, "Cannot write", temporary, written.error().os_error);
        }
    });
}

ErrorOr<void> create_private_folders(fs::path const& folder)
{
    auto failed = [](int error_number) { return make_error(Error::from_errno("", error_number)); };
    // The missing folders, deepest first; each is private from the moment it exists.
    std::vector<fs::path> missing;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        struct stat info { };
        if (::stat(at.c_str(), &info) == 0)
            break;
        if (errno != ENOENT)
            return failed(errno);
        missing.push_back(at);
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return failed(errno);
    }
    struct stat info { };
    if (::stat(folder.c_str(), &info) != 0)
        return failed(errno);
    if (!S_ISDIR(info.st_mode))
        return failed(ENOTDIR);
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0 && ::chmod(folder.c_str(), info.st_mode & 0700) != 0)
        return failed(errno);
    return {};
}

void remove_abandoned_temporaries(fs::path const& folder)
{
    for_each_entry(folder, [](int dir_fd, char const* entry) {
        if (locked_form_target(entry))
            remove_if_abandoned(dir_fd, entry);
    });
}

} // namespace zephrin
