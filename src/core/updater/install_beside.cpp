#include "base/files/atomic_file.h"
#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/process/process_task.h"
#include "core/updater/installer.h"
#include "core/updater/package_stamp.h"
#include "core/updater/semver.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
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

    // A staging folder beside the install folder, and the lock on their parent that marks
    // it as a live installer's. Shared by the steps, which each keep a copy.
    struct Staging {
        std::filesystem::path install_dir;
        std::filesystem::path folder;
        std::shared_ptr<UniqueFd> parent;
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
        std::string folder = (parent / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(folder.data()) == nullptr)
            return make_error(Error::from_errno("cannot make a staging folder beside the install folder", errno));
        // The folder becomes the install folder: it gets the install folder's own bits.
        struct stat info { };
        if (::stat(resolved.c_str(), &info) == 0)
            ::chmod(folder.c_str(), info.st_mode & 0777);
        return Staging { resolved, folder, std::make_shared<UniqueFd>(std::move(lock)) };
    }

    bool stays_inside(std::filesystem::path const& path, std::filesystem::path const& root)
    {
        auto [end, _] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
        return end == root.end();
    }

    // What tar unpacked, checked as the listing was and more: links are judged once
    // resolved through the links the package itself holds.
    ErrorOr<void> check_unpacked(std::filesystem::path const& staging)
    {
        std::error_code error;
        auto root = std::filesystem::canonical(staging, error);
        if (error)
            return make_error("cannot resolve the staging folder", ErrorKind::Io);
        std::filesystem::recursive_directory_iterator entries(root, error);
        for (; !error && entries != std::filesystem::recursive_directory_iterator(); entries.increment(error)) {
            auto const& entry = *entries;
            auto name = entry.path().lexically_relative(root).string();
            auto status = entry.symlink_status(error);
            if (error)
                break;
            if (std::filesystem::is_symlink(status)) {
                auto resolved = std::filesystem::weakly_canonical(entry.path(), error);
                if (error || !stays_inside(resolved, root))
                    return refusal(
                        fmt::format("the package holds a link that leads outside the install folder: {}", name));
                continue;
            }
            if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status))
                return refusal(fmt::format("the package holds an entry that is not a file, folder or link: {}", name));
            auto set_id = std::filesystem::perms::set_uid | std::filesystem::perms::set_gid;
            if ((status.permissions() & set_id) != std::filesystem::perms::none)
                return refusal(fmt::format("the package holds a set-id file: {}", name));
        }
        if (error)
            return make_error(fmt::format("cannot read the unpacked package: {}", error.message()), ErrorKind::Io);
        return {};
    }

    // The program and its stamp at the top, the stamp naming the offered version.
    ErrorOr<void> check_layout(std::filesystem::path const& staging, std::string const& version)
    {
        std::error_code error;
        auto program = std::filesystem::symlink_status(staging / "zephrin", error);
        auto stamp_file = std::filesystem::symlink_status(staging / PACKAGE_STAMP_NAME, error);
        if (!std::filesystem::is_regular_file(program) || !std::filesystem::is_regular_file(stamp_file))
            return refusal("the package is not in the installer's layout: the program (zephrin) and its stamp "
                           "(package-stamp) are not at its top");
        if ((program.permissions() & std::filesystem::perms::owner_exec) == std::filesystem::perms::none)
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

    ErrorOr<void> keep_records(std::filesystem::path const& install_dir, std::filesystem::path const& staging)
    {
        for (auto name : KEPT_RECORDS) {
            std::error_code error;
            auto source = install_dir / name;
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(source, error)))
                continue;
            TRY(copy_file_atomically(source, staging / name, { .mode = 0644 }));
        }
        return {};
    }

    // The new tree on the disk before it becomes the install, so a power cut after the
    // swap finds it whole.
    ErrorOr<void> flush(std::filesystem::path const& folder)
    {
        UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::syncfs(fd.get()) != 0)
            return make_error(Error::from_errno("cannot flush the new version to the disk", errno));
        return {};
    }

    // The one step that makes the new version current.
    ErrorOr<void> trade_places(Staging const& staging)
    {
        int parent = staging.parent->get();
        auto staged = staging.folder.filename();
        auto installed = staging.install_dir.filename();
        if (::renameat2(parent, staged.c_str(), parent, installed.c_str(), RENAME_EXCHANGE) != 0) {
            int code = errno;
            if (code == EINVAL || code == ENOSYS)
                return make_error(fmt::format("the file system of {} cannot trade two folders in one step",
                                      staging.install_dir.parent_path().string()),
                    ErrorKind::Unsupported);
            return make_error(Error::from_errno("cannot put the new version in place", code));
        }
        ::fsync(parent);
        return {};
    }

    void remove_tree(std::filesystem::path const& folder)
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Steps 2 and 3, on the blocking pool. A failure takes the staging folder away and
    // is reported; after the trade the staging folder holds the old version.
    ErrorOr<void> check_and_trade(Staging const& staging, std::string const& version)
    {
        auto placed = [&]() -> ErrorOr<void> {
            TRY(check_unpacked(staging.folder));
            TRY(check_layout(staging.folder, version));
            TRY(keep_records(staging.install_dir, staging.folder));
            TRY(flush(staging.folder));
            return trade_places(staging);
        }();
        remove_tree(staging.folder);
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

    process::RunOptions unpacking_run(std::filesystem::path const& package, std::filesystem::path const& folder)
    {
        return tar_run({ "-xzf", package.string(), "-C", folder.string(), "--no-same-owner", "--no-same-permissions" });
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
    std::vector<std::string> leftovers;
    if (DIR* listing = ::opendir(parent.c_str())) {
        while (dirent* entry = ::readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name.starts_with(STAGING_PREFIX))
                leftovers.emplace_back(name);
        }
        ::closedir(listing);
    }
    for (auto const& name : leftovers) {
        struct stat info { };
        if (::fstatat(lock->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid())
            continue;
        remove_tree(parent / name);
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
    auto unpacking = unpacking_run(package, staging.folder);
    auto unpacked = co_await process::run_to_exit(runtime, std::move(unpacking));
    if (!ran_whole(unpacked)) {
        auto failing = [staging] {
            remove_tree(staging.folder);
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
