#include "base/files/atomic_file.h"
#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/process/process_task.h"
#include "base/text/random.h"
#include "core/updater/folder_entries.h"
#include "core/updater/installer.h"
#include "core/updater/package_stamp.h"
#include "core/updater/semver.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace zephrin::updater {

namespace {

    // More than any real package lists; a listing this long is refused, not cut.
    constexpr size_t LISTING_LIMIT = 64 * 1024 * 1024;
    // What install.sh keeps in the program's folder about the install itself: it stays
    // with the folder's new contents, so the uninstall still knows what it made.
    constexpr std::string_view KEPT_RECORDS[] = { ".install-manifest" };

    std::unexpected<Error> refusal(std::string text) { return make_error(std::move(text), ErrorKind::InvalidInput); }

    bool is_gzip_file(std::filesystem::path const& package)
    {
        auto opened = open_regular_file(package);
        if (!opened)
            return false;
        unsigned char magic[2] {};
        return ::pread(opened->get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) && magic[0] == 0x1f
            && magic[1] == 0x8b;
    }

    // A folder opened for the *at calls and its listing, never through a link.
    constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
    // Random names tried before the staging folder is given up; each is taken only by
    // a folder made under it, never by what stands there already.
    constexpr int NAME_ATTEMPTS = 64;
    // install.sh's record holds a line per file it installed.
    constexpr uint64_t RECORD_LIMIT = 16 * 1024 * 1024;

    // A staging folder beside the install folder, and the lock on their parent that marks
    // it as a live installer's. Every step after the first look-up goes from these
    // descriptors, never by a path, so a name swapped for a link meanwhile leads nowhere.
    // Shared by the steps, which each keep a copy.
    struct Staging {
        std::filesystem::path install_dir;
        std::string install_name;
        std::string name;
        // The parent, open and locked.
        std::shared_ptr<UniqueFd> parent;
        // The staging folder as it was made; the new version once the two have traded.
        std::shared_ptr<UniqueFd> folder;
        // The install folder as it was found; it holds the old version after the trade.
        std::shared_ptr<UniqueFd> install;
    };

    // Takes the parent's lock without waiting: an install under way there is another
    // program's, and two at once would trade the folder twice.
    ErrorOr<UniqueFd> lock_parent(std::filesystem::path const& parent, bool wait)
    {
        UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd)
            return make_error(Error::from_errno(fmt::format("cannot open {}", parent.string()), errno));
        int result;
        while ((result = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) { }
        if (result != 0) {
            if (errno == EWOULDBLOCK)
                return make_error(
                    fmt::format("another update is being installed in {}", parent.string()), ErrorKind::AlreadyExists);
            return make_error(Error::from_errno(fmt::format("cannot lock {}", parent.string()), errno));
        }
        return fd;
    }

    bool same_folder(struct stat const& a, struct stat const& b)
    {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    // Whether `name` in `parent` is, without following a link, the folder open as `fd`.
    bool names_folder(int parent, std::string const& name, int fd)
    {
        struct stat named { };
        struct stat opened { };
        return ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0
            && S_ISDIR(named.st_mode) && same_folder(named, opened);
    }

    // A new folder under a random name made in `parent` itself, and opened from it. The
    // name is taken only when mkdirat made it: a link or a folder planted under a name
    // fails with EEXIST and the next name is tried.
    ErrorOr<std::pair<std::string, UniqueFd>> make_staging_folder(int parent)
    {
        for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
            auto name = std::string(STAGING_PREFIX) + random_hex(3);
            if (::mkdirat(parent, name.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return make_error(Error::from_errno("cannot make a staging folder beside the install folder", errno));
            }
            UniqueFd folder(::openat(parent, name.c_str(), FOLDER_FLAGS | O_CLOEXEC));
            struct stat info { };
            // Another process that swapped the new folder already had the parent: only a
            // folder of this user's that is still empty can be the one just made.
            if (!folder || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()
                || !entry_names(folder.get()).empty())
                return make_error("the staging folder beside the install folder was replaced as it was made",
                    ErrorKind::PermissionDenied);
            return std::pair { std::move(name), std::move(folder) };
        }
        return make_error(Error::from_errno("cannot make a staging folder beside the install folder", EEXIST));
    }

    ErrorOr<Staging> prepare(std::filesystem::path const& install_dir)
    {
        std::error_code error;
        auto resolved = std::filesystem::canonical(install_dir, error);
        if (error || !install_dir.is_absolute() || !std::filesystem::is_directory(resolved, error))
            return make_error(
                fmt::format("the install folder {} is not a folder", install_dir.string()), ErrorKind::NotFound);
        auto parent = resolved.parent_path();
        if (parent == resolved)
            return make_error("the install folder cannot be the root folder", ErrorKind::InvalidInput);
        auto lock = TRY(lock_parent(parent, false));
        auto install_name = resolved.filename().string();
        UniqueFd install(::openat(lock.get(), install_name.c_str(), FOLDER_FLAGS | O_CLOEXEC));
        struct stat info { };
        if (!install || ::fstat(install.get(), &info) != 0)
            return make_error(
                fmt::format("the install folder {} is not a folder", install_dir.string()), ErrorKind::NotFound);
        auto [name, folder] = TRY(make_staging_folder(lock.get()));
        // The folder becomes the install folder: it gets the install folder's own bits.
        ::fchmod(folder.get(), info.st_mode & 0777);
        return Staging { resolved, std::move(install_name), std::move(name),
            std::make_shared<UniqueFd>(std::move(lock)), std::make_shared<UniqueFd>(std::move(folder)),
            std::make_shared<UniqueFd>(std::move(install)) };
    }

    // Where the entry `relative` below the open folder `root` leads once every link on
    // the way is followed: EXDEV when it would leave `root`.
    int resolve_beneath(int root, std::string const& relative)
    {
        open_how how {};
        how.flags = O_PATH | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        // EAGAIN: a rename elsewhere on the system met a ".." of the walk, which the
        // kernel then cannot vouch for; a walk again can.
        for (int attempt = 0;; ++attempt) {
            UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
            if (fd)
                return 0;
            if (errno != EAGAIN || attempt == 8)
                return errno;
        }
    }

    // What tar unpacked, checked as the listing was and more: links are judged once
    // resolved through the links the package itself holds, by the kernel and beneath
    // the staging folder. The walk goes folder by folder from their descriptors.
    ErrorOr<void> check_unpacked(int staging)
    {
        struct Level {
            UniqueFd fd;
            std::string path;
            std::vector<std::string> names;
            size_t next = 0;
        };
        std::vector<Level> levels;
        levels.push_back({ UniqueFd(::fcntl(staging, F_DUPFD_CLOEXEC, 0)), "", {}, 0 });
        if (!levels.back().fd)
            return make_error(Error::from_errno("cannot read the unpacked package", errno));
        auto unreadable = [](Error const& error) {
            return make_error(Error::from_errno("cannot read the unpacked package", error.os_error));
        };
        auto top = read_entry_names(levels.back().fd.get());
        if (!top)
            return unreadable(top.error());
        levels.back().names = std::move(*top);
        while (!levels.empty()) {
            auto& level = levels.back();
            if (level.next == level.names.size()) {
                levels.pop_back();
                continue;
            }
            auto const& entry = level.names[level.next++];
            auto name = level.path.empty() ? entry : level.path + "/" + entry;
            struct stat info { };
            if (::fstatat(level.fd.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return make_error(Error::from_errno("cannot read the unpacked package", errno));
            if (S_ISLNK(info.st_mode)) {
                // A link that leads nowhere yet was judged by its text in the listing.
                int resolved = resolve_beneath(staging, name);
                if (resolved == ENOSYS)
                    return make_error("this system cannot tell where the package's links lead", ErrorKind::Unsupported);
                if (resolved != 0 && resolved != ENOENT)
                    return refusal(
                        fmt::format("the package holds a link that leads outside the install folder: {}", name));
                continue;
            }
            if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
                return refusal(fmt::format("the package holds an entry that is not a file, folder or link: {}", name));
            if ((info.st_mode & (S_ISUID | S_ISGID)) != 0)
                return refusal(fmt::format("the package holds a set-id file: {}", name));
            if (!S_ISDIR(info.st_mode))
                continue;
            if (levels.size() >= FOLDER_DEPTH_LIMIT)
                return refusal(fmt::format("the package's folders are nested too deeply: {}", name));
            UniqueFd inner(::openat(level.fd.get(), entry.c_str(), FOLDER_FLAGS | O_CLOEXEC));
            if (!inner)
                return make_error(Error::from_errno("cannot read the unpacked package", errno));
            auto names = read_entry_names(inner.get());
            if (!names)
                return unreadable(names.error());
            levels.push_back({ std::move(inner), std::move(name), std::move(*names), 0 });
        }
        return {};
    }

    // The program and its stamp at the top, the stamp naming the offered version.
    ErrorOr<void> check_layout(int staging, std::string const& version)
    {
        struct stat program { };
        struct stat stamp_file { };
        bool const both = ::fstatat(staging, "zephrin", &program, AT_SYMLINK_NOFOLLOW) == 0
            && ::fstatat(staging, std::string(PACKAGE_STAMP_NAME).c_str(), &stamp_file, AT_SYMLINK_NOFOLLOW) == 0;
        if (!both || !S_ISREG(program.st_mode) || !S_ISREG(stamp_file.st_mode))
            return refusal("the package is not in the installer's layout: the program (zephrin) and its stamp "
                           "(package-stamp) are not at its top");
        if ((program.st_mode & S_IXUSR) == 0)
            return refusal("the package's program (zephrin) is not executable");
        auto stamp = PackageStamp::read(staging);
        auto offered = SemVer::parse(version);
        auto stamped = stamp.version ? SemVer::parse(*stamp.version) : std::nullopt;
        if (!stamped)
            return refusal("the package's stamp names no version");
        if (!offered || !(*stamped == *offered))
            return refusal(fmt::format(
                "the package's stamp names version {}, not the offered version {}", *stamp.version, version));
        return {};
    }

    // The records go over whatever the package holds under their names. The staging
    // folder is no one's yet, so a plain write does: the flush before the trade makes it
    // whole on the disk, and a new file (O_EXCL) is never one written through a link.
    ErrorOr<void> keep_records(int install, int staging)
    {
        for (auto name : KEPT_RECORDS) {
            std::string const file(name);
            auto record = read_file_at_most(install, file.c_str(), RECORD_LIMIT, FollowLinks::No);
            if (!record) {
                auto const code = record.error().os_error;
                if (code == ENOENT || code == ELOOP || code == EINVAL || code == EISDIR)
                    continue;
                return std::unexpected(std::move(record).error());
            }
            if (::unlinkat(staging, file.c_str(), 0) != 0 && errno != ENOENT)
                return make_error(Error::from_errno(fmt::format("cannot keep the install's record {}", file), errno));
            UniqueFd out(::openat(staging, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!out || ::fchmod(out.get(), 0644) != 0)
                return make_error(Error::from_errno(fmt::format("cannot keep the install's record {}", file), errno));
            if (auto written = write_all(out.get(), *record); !written)
                return make_error(Error::from_errno(
                    fmt::format("cannot keep the install's record {}", file), written.error().os_error));
        }
        return {};
    }

    // The new tree on the disk before it becomes the install, so a power cut after the
    // swap finds it whole.
    ErrorOr<void> flush(int folder)
    {
        if (::syncfs(folder) != 0)
            return make_error(Error::from_errno("cannot flush the new version to the disk", errno));
        return {};
    }

    // The one step that makes the new version current. The names are the parent's, so
    // each is checked to stand for the folder this install opened, before and, since
    // another process could swap one between that look and the rename, after: a trade
    // that moved anything else into the install's place is traded back.
    ErrorOr<void> trade_places(Staging const& staging)
    {
        int parent = staging.parent->get();
        auto const& staged = staging.name;
        auto const& installed = staging.install_name;
        auto replaced = [] {
            return make_error("the install folder or its staging folder was replaced during the install",
                ErrorKind::PermissionDenied);
        };
        if (!names_folder(parent, staged, staging.folder->get())
            || !names_folder(parent, installed, staging.install->get()))
            return replaced();
        if (::renameat2(parent, staged.c_str(), parent, installed.c_str(), RENAME_EXCHANGE) != 0) {
            int code = errno;
            if (code == EINVAL || code == ENOSYS)
                return make_error(fmt::format("the file system of {} cannot trade two folders in one step",
                                      staging.install_dir.parent_path().string()),
                    ErrorKind::Unsupported);
            return make_error(Error::from_errno("cannot put the new version in place", code));
        }
        if (!names_folder(parent, installed, staging.folder->get())) {
            ::renameat2(parent, staged.c_str(), parent, installed.c_str(), RENAME_EXCHANGE);
            ::fsync(parent);
            return replaced();
        }
        ::fsync(parent);
        return {};
    }

    // Empties the open folder and removes it by its name in the parent: only an empty
    // folder goes that way, so a name swapped meanwhile loses nothing.
    void remove_tree(int parent, std::string const& name, int folder)
    {
        if (remove_folder_contents(folder))
            ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }

    // Steps 2 and 3, on the blocking pool. A failure takes the staging folder away and
    // is reported; after the trade the staging folder holds the old version.
    ErrorOr<void> check_and_trade(Staging const& staging, std::string const& version)
    {
        int const folder = staging.folder->get();
        auto placed = [&]() -> ErrorOr<void> {
            TRY(check_unpacked(folder));
            TRY(check_layout(folder, version));
            TRY(keep_records(staging.install->get(), folder));
            TRY(flush(folder));
            return trade_places(staging);
        }();
        remove_tree(staging.parent->get(), staging.name, placed ? staging.install->get() : folder);
        if (!placed)
            report_install_refusal(staging.install_dir, placed.error().message);
        return placed;
    }

    process::RunOptions tar_run(std::vector<std::string> arguments)
    {
        process::RunOptions run;
        run.spawn.program = "tar";
        run.spawn.arguments = std::move(arguments);
        run.stdout_limit = LISTING_LIMIT;
        run.stderr_limit = 4096;
        run.timeout = LISTING_TIME_LIMIT;
        return run;
    }

    process::RunOptions listing_run(std::filesystem::path const& package)
    {
        return tar_run({ "-tvzf", package.string(), "--quoting-style=c", "--numeric-owner" });
    }

    // tar unpacks into its working folder, which the child enters through the staging
    // folder's descriptor before its program starts (the descriptor's own entry under
    // /proc/self/fd, which names the open folder, not a path looked up again), so every
    // member is written beneath the folder this install made.
    process::RunOptions unpacking_run(std::filesystem::path const& package, Staging const& staging)
    {
        auto run = tar_run({ "-xzf", package.string(), "--no-same-owner", "--no-same-permissions" });
        run.spawn.working_directory = fmt::format("/proc/self/fd/{}", staging.folder->get());
        return run;
    }

    bool ran_whole(ErrorOr<process::Output> const& output)
    {
        return output && output->ending == process::Output::Ending::Completed && output->status.success()
            && output->stdout_text.size() < LISTING_LIMIT;
    }

} // namespace

void report_install_refusal(std::filesystem::path const& install_dir, std::string const& reason)
{
    (void)write_file_atomically(install_dir / FAILURE_REPORT, reason + "\n", { .mode = 0644 });
}

void finish_interrupted_install(std::filesystem::path const& install_dir)
{
    std::error_code error;
    auto resolved = std::filesystem::canonical(install_dir, error);
    if (error)
        return;
    auto parent = resolved.parent_path();
    // Held: an installer is at work there, and its folder is its own.
    auto lock = lock_parent(parent, false);
    if (!lock)
        return;
    for (auto const& name : entry_names(lock->get())) {
        if (!name.starts_with(STAGING_PREFIX))
            continue;
        // Opened without following a link: a link under such a name is no installer's.
        UniqueFd folder(::openat(lock->get(), name.c_str(), FOLDER_FLAGS | O_CLOEXEC));
        struct stat info { };
        if (!folder || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        remove_tree(lock->get(), name, folder.get());
    }
}

Task<ErrorOr<void>> install_beside(Runtime& runtime, std::filesystem::path package, InstallerOptions options)
{
    auto gzip = [package] { return is_gzip_file(package); };
    bool const is_gzip = co_await on_blocking_pool(runtime, gzip);
    if (!is_gzip)
        co_return make_error("the update package is not a gzip-compressed tar archive", ErrorKind::InvalidInput);
    // Made apart from the co_await (see completion_of).
    auto listing = listing_run(package);
    auto listed = co_await process::run_to_exit(runtime, std::move(listing));
    if (!ran_whole(listed))
        co_return make_error("the update package is not a readable tar archive", ErrorKind::InvalidInput);
    CO_TRY(check_package_listing(listed->stdout_text));
    if (auto layout = check_package_layout(listed->stdout_text); !layout) {
        auto reporting = [dir = options.install_dir, reason = layout.error().message] {
            report_install_refusal(dir, reason);
            return true;
        };
        co_await on_blocking_pool(runtime, reporting);
        co_return std::unexpected(std::move(layout.error()));
    }

    auto preparing = [dir = options.install_dir] { return prepare(dir); };
    auto staging = CO_TRY(co_await on_blocking_pool(runtime, preparing));
    auto unpacking = unpacking_run(package, staging);
    auto unpacked = co_await process::run_to_exit(runtime, std::move(unpacking));
    if (!ran_whole(unpacked)) {
        auto failing = [staging] {
            remove_tree(staging.parent->get(), staging.name, staging.folder->get());
            report_install_refusal(staging.install_dir, "the package could not be unpacked");
            return true;
        };
        co_await on_blocking_pool(runtime, failing);
        co_return make_error("the package could not be unpacked", ErrorKind::InvalidInput);
    }
    auto placing = [staging, version = options.version] { return check_and_trade(staging, version); };
    co_return co_await on_blocking_pool(runtime, placing);
}

} // namespace zephrin::updater
