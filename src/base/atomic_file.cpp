#include "base/atomic_file.h"

#include "base/fd.h"
#include "base/random.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace zephrin {

namespace fs = std::filesystem;

namespace {

    // A temporary file this much older than now belongs to no save in flight: a save
    // holds its file for the time of one write and one flush.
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

    std::string random_digits() { return random_hex(RANDOM_DIGITS / 2); }

    // ".<name>.<digits>.tmp": ours have 16 hexadecimal digits, those of earlier
    // versions of the program the writer's process id; both are leftovers once stale.
    bool is_temporary_of(std::string_view entry, std::string_view name)
    {
        if (entry.size() < name.size() + 6 || entry[0] != '.' || entry.substr(1, name.size()) != name
            || entry[name.size() + 1] != '.' || !entry.ends_with(".tmp"))
            return false;
        auto middle = entry.substr(name.size() + 2, entry.size() - name.size() - 6);
        if (middle.empty() || middle.size() > RANDOM_DIGITS)
            return false;
        for (char c : middle) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return false;
        }
        return true;
    }

    // Removes what a crashed save of the same target left: regular files of this user,
    // unchanged for a while. Links and folders at such names are left alone; they are
    // never written through anyway. Failures are ignored: a leftover costs space only.
    void remove_leftovers(fs::path const& folder, std::string_view name)
    {
        UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd)
            return;
        int listing_fd = ::dup(dir_fd.get());
        if (listing_fd < 0)
            return;
        DIR* listing = ::fdopendir(listing_fd);
        if (!listing) {
            ::close(listing_fd);
            return;
        }
        auto const now = std::chrono::system_clock::now();
        while (dirent* entry = ::readdir(listing)) {
            if (!is_temporary_of(entry->d_name, name))
                continue;
            struct stat info { };
            if (::fstatat(dir_fd.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)
                || info.st_uid != ::geteuid())
                continue;
            auto changed = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
            if (now - changed < STALE_AFTER)
                continue;
            ::unlinkat(dir_fd.get(), entry->d_name, 0);
        }
        ::closedir(listing);
    }

    mode_t final_mode(fs::path const& target, mode_t requested)
    {
        struct stat info { };
        if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return requested;
        mode_t existing = info.st_mode & 07777;
        if ((requested & 077) == 0)
            existing &= ~static_cast<mode_t>(077);
        return existing;
    }

    bool write_all(int fd, std::string_view contents)
    {
        size_t written = 0;
        while (written < contents.size()) {
            ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            written += static_cast<size_t>(n);
        }
        return true;
    }

} // namespace

ErrorOr<void> write_file_atomically(
    fs::path const& target, std::string_view contents, AtomicWriteOptions const& options)
{
    auto folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    auto const name = target.filename().native();

    auto fail = [](AtomicWriteStep step, char const* what, fs::path const& path, int error_number) {
        Error error = Error::from_errno(fmt::format("{} {}", what, path.string()), error_number);
        error.detail = static_cast<unsigned char>(step);
        return make_error(std::move(error));
    };

    PathTurns::Turn turn(path_turns(), turn_key(target));
    remove_leftovers(folder, name);

    fs::path temp;
    UniqueFd fd;
    for (int attempt = 0; attempt < CREATE_ATTEMPTS && !fd; ++attempt) {
        temp = folder / fmt::format(".{}.{}.tmp", name, random_digits());
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST)
            break;
    }
    if (!fd)
        return fail(AtomicWriteStep::Create, "Cannot create", temp, errno);

    auto abandon = [&](AtomicWriteStep step, char const* what, fs::path const& path) {
        int const saved = errno;
        ::unlink(temp.c_str());
        return fail(step, what, path, saved);
    };
    if (!write_all(fd.get(), contents))
        return abandon(AtomicWriteStep::Write, "Cannot write", temp);
    // Owner-only until complete; the final bits only once every byte is in.
    if (::fchmod(fd.get(), final_mode(target, options.mode)) != 0)
        return abandon(AtomicWriteStep::Write, "Cannot write", temp);
    if (::fsync(fd.get()) != 0)
        return abandon(AtomicWriteStep::Write, "Cannot flush", temp);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return abandon(AtomicWriteStep::Replace, "Cannot replace", target);
    // Make the rename itself durable.
    if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return {};
}

} // namespace zephrin
