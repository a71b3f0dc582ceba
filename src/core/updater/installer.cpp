#include "core/updater/installer.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/process/process_task.h"
#include "core/updater/update_waits.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace zephrin::updater {

namespace {

    // $1: the process to wait for (0: none), $2: the package, $3: the install folder.
    // Values arrive as arguments and are always quoted, never pasted into the script.
    // Names reach it one a line: the listing check has refused every name with a
    // control byte, so no name holds a line break.
    constexpr char const* INSTALL_SCRIPT = R"sh(
pid=$1
package=$2
target=$3
report="$target/.zephrin-install-failure"
staging=
backup=
cleanup() {
    [ -z "$staging" ] || rm -rf -- "$staging"
    [ -z "$backup" ] || rm -rf -- "$backup"
    rm -rf -- "$(dirname -- "$package")"
}
fail() {
    printf '%s\n' "$1" >"$report.tmp" && mv -f -- "$report.tmp" "$report"
    cleanup
    exit 1
}
if [ "$pid" != 0 ]; then
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 1200 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
fi
rm -f -- "$report"
staging=$(mktemp -d "$target/.zephrin-update.XXXXXX") || { staging=; fail "cannot make a staging folder in the install folder"; }
backup=$(mktemp -d "$target/.zephrin-update-backup.XXXXXX") || { backup=; fail "cannot make a backup folder in the install folder"; }

# Stage 1: unpack apart from the install, then look at what came out.
tar -xzf "$package" -C "$staging" --no-same-owner --no-same-permissions || fail "the package could not be unpacked"
odd=$(find "$staging" -mindepth 1 ! -type f ! -type d ! -type l -print | head -n 1)
[ -z "$odd" ] || fail "the package holds an entry that is not a file, folder or link: ${odd#"$staging"/}"
setid=$(find "$staging" -mindepth 1 ! -type l -perm /6000 -print | head -n 1)
[ -z "$setid" ] || fail "the package holds a set-id file: ${setid#"$staging"/}"
root=$(realpath -- "$staging") || fail "cannot resolve the staging folder"
outside=$(find "$staging" -type l | while IFS= read -r link; do
    resolved=$(realpath -m -- "$link" 2>/dev/null)
    case "$resolved" in
    "$root" | "$root"/*) ;;
    *) printf '%s\n' "${link#"$staging"/}"; break ;;
    esac
done)
[ -z "$outside" ] || fail "the package holds a link that leads outside the install folder: $outside"

# Stage 2: every folder of the package must meet a folder or nothing, every other
# entry must meet no folder, or the replacement would stop half-way.
conflict=$(cd "$staging" && find . -mindepth 1 | while IFS= read -r entry; do
    rel=${entry#./}
    if [ -d "$rel" ] && [ ! -L "$rel" ]; then
        if [ -L "$target/$rel" ] || { [ -e "$target/$rel" ] && [ ! -d "$target/$rel" ]; }; then
            printf 'the package folder %s meets an installed entry that is not a folder\n' "$rel"
            break
        fi
    elif [ -d "$target/$rel" ] && [ ! -L "$target/$rel" ]; then
        printf 'the package entry %s meets an installed folder\n' "$rel"
        break
    fi
done)
[ -z "$conflict" ] || fail "$conflict"

# Stage 3: replace, each step journalled before it is taken so it can be undone.
journal="$backup/journal"
: >"$journal" || fail "cannot write the installer's journal"
replace() {
    (cd "$staging" && find . -mindepth 1 -type d) | while IFS= read -r entry; do
        rel=${entry#./}
        if [ ! -d "$target/$rel" ]; then
            printf 'D %s\n' "$rel" >>"$journal" && mkdir -- "$target/$rel" || exit 1
        fi
    done || return 1
    (cd "$staging" && find . -mindepth 1 ! -type d) | while IFS= read -r entry; do
        rel=${entry#./}
        if [ -e "$target/$rel" ] || [ -L "$target/$rel" ]; then
            printf 'R %s\n' "$rel" >>"$journal" && mkdir -p -- "$(dirname -- "$backup/old/$rel")" \
                && mv -T -- "$target/$rel" "$backup/old/$rel" || exit 1
        else
            printf 'A %s\n' "$rel" >>"$journal" || exit 1
        fi
        mv -T -- "$staging/$rel" "$target/$rel" || exit 1
    done
}
undo() {
    tac -- "$journal" | while IFS= read -r line; do
        rel=${line#??}
        case "$line" in
        R*)
            if [ -e "$backup/old/$rel" ] || [ -L "$backup/old/$rel" ]; then
                rm -f -- "$target/$rel"
                mv -T -- "$backup/old/$rel" "$target/$rel"
            fi
            ;;
        A*) rm -f -- "$target/$rel" ;;
        D*) rmdir -- "$target/$rel" 2>/dev/null ;;
        esac
    done
}
if ! replace; then
    undo
    fail "the installed files could not be replaced; the old install was put back"
fi
cleanup
exit 0
)sh";

    // More than any real package lists; a listing this long is refused, not cut.
    constexpr size_t LISTING_LIMIT = 64 * 1024 * 1024;
    constexpr uint64_t REPORT_LIMIT = 64 * 1024;
    constexpr char const* ARCHIVE_NAME = "update.tar.gz";

    // The text of a C-quoted string at `at` (just after its opening quote), its escapes
    // undone; `at` moves past the closing quote. Nothing when the string is cut or an
    // escape is not one tar writes.
    std::optional<std::string> unquote(std::string_view line, size_t& at)
    {
        std::string text;
        while (at < line.size() && line[at] != '"') {
            char c = line[at++];
            if (c != '\\') {
                text += c;
                continue;
            }
            if (at >= line.size())
                return std::nullopt;
            char escaped = line[at++];
            switch (escaped) {
            case 'a':
                text += '\a';
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'v':
                text += '\v';
                break;
            case '\\':
            case '"':
            case '?':
                text += escaped;
                break;
            default: {
                if (escaped < '0' || escaped > '7')
                    return std::nullopt;
                unsigned value = static_cast<unsigned>(escaped - '0');
                for (int digits = 1; digits < 3 && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++digits)
                    value = value * 8 + static_cast<unsigned>(line[at++] - '0');
                if (value > 0xFF)
                    return std::nullopt;
                text += static_cast<char>(value);
            }
            }
        }
        if (at >= line.size())
            return std::nullopt;
        ++at;
        return text;
    }

    // The installer script reads names one a line, and a name with a control byte has
    // no business in a program's folder.
    bool has_control_byte(std::string_view text)
    {
        return std::any_of(text.begin(), text.end(), [](char c) {
            auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        });
    }

    // Whether a link at `name` to `target` stays inside the archive's root, resolving
    // the target's ".." against the link's own folder, lexically. The script resolves
    // every link again once unpacked, through the links the package holds.
    bool link_stays_inside(std::string_view name, std::string_view target)
    {
        if (target.empty() || target.front() == '/')
            return false;
        std::vector<std::string_view> path;
        auto walk = [&path](std::string_view text, bool keep_last) {
            while (!text.empty()) {
                auto slash = text.find('/');
                auto part = text.substr(0, slash);
                text = slash == std::string_view::npos ? std::string_view {} : text.substr(slash + 1);
                if (!keep_last && text.empty() && slash == std::string_view::npos)
                    return true; // the link's own name
                if (part.empty() || part == ".")
                    continue;
                if (part == "..") {
                    if (path.empty())
                        return false;
                    path.pop_back();
                    continue;
                }
                path.push_back(part);
            }
            return true;
        };
        return walk(name, false) && walk(target, true);
    }

    std::string kind_of(char type)
    {
        switch (type) {
        case 'c':
            return "a character device";
        case 'b':
            return "a block device";
        case 'p':
            return "a FIFO";
        case 's':
            return "a socket";
        case 'h':
            return "a hard link";
        default:
            return fmt::format("an entry of type '{}'", type);
        }
    }

} // namespace

ErrorOr<void> check_package_listing(std::string_view listing)
{
    auto refuse = [](std::string text) { return make_error(std::move(text), ErrorKind::InvalidInput); };
    while (!listing.empty()) {
        auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view {} : listing.substr(end + 1);
        if (line.empty())
            continue;
        size_t at = line.find('"');
        if (line.size() < 10 || at == std::string_view::npos)
            return refuse("the package listing cannot be read");
        ++at;
        auto name = unquote(line, at);
        if (!name)
            return refuse("the package listing cannot be read");
        if (has_control_byte(*name))
            return refuse("the package holds a name with a control character");
        char const type = line[0];
        if (type != '-' && type != 'd' && type != 'l')
            return refuse(fmt::format("the package holds {}: {}", kind_of(type), *name));
        // Set-user-id and set-group-id show in the owner's and the group's execute place.
        auto set_id = [](char c) { return c == 's' || c == 'S'; };
        if (type != 'l' && (set_id(line[3]) || set_id(line[6])))
            return refuse(fmt::format("the package holds a set-id file: {}", *name));
        if (type == 'l') {
            constexpr std::string_view ARROW = " -> \"";
            if (line.substr(at, ARROW.size()) != ARROW)
                return refuse("the package listing cannot be read");
            at += ARROW.size();
            auto target = unquote(line, at);
            if (!target)
                return refuse("the package listing cannot be read");
            if (has_control_byte(*target))
                return refuse("the package holds a name with a control character");
            if (!link_stays_inside(*name, *target))
                return refuse(fmt::format("the package holds a link that leads outside the install folder: {}", *name));
        }
    }
    return {};
}

std::optional<std::string> take_install_failure(std::filesystem::path const& install_dir)
{
    auto path = install_dir / FAILURE_REPORT;
    auto text = read_file_at_most(path, REPORT_LIMIT);
    if (!text)
        return std::nullopt;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    return std::move(*text);
}

ErrorOr<std::filesystem::path> executable_folder()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return make_error(fmt::format("cannot find the program's folder: {}", error.message()), ErrorKind::Io);
    return executable.parent_path();
}

namespace {

    // The package in a private folder of its own under the temporary root: the folder.
    bool is_gzip_file(std::filesystem::path const& package)
    {
        auto opened = open_regular_file(package);
        if (!opened)
            return false;
        unsigned char magic[2] {};
        return ::pread(opened->get(), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) && magic[0] == 0x1f
            && magic[1] == 0x8b;
    }

    ErrorOr<std::filesystem::path> write_package(std::filesystem::path const& package, InstallerOptions const& options)
    {
        if (!is_gzip_file(package))
            return make_error("the update package is not a gzip-compressed tar archive", ErrorKind::InvalidInput);
        std::error_code error;
        if (!options.install_dir.is_absolute() || !std::filesystem::is_directory(options.install_dir, error))
            return make_error(fmt::format("the install folder {} is not a folder", options.install_dir.string()),
                ErrorKind::NotFound);
        std::string folder_template = (options.temp_root / "zephrin-update-XXXXXX").string();
        if (::mkdtemp(folder_template.data()) == nullptr)
            return make_error(Error::from_errno("cannot create the update's temporary folder", errno));
        std::filesystem::path folder = folder_template;
        if (auto written = copy_file_atomically(package, folder / ARCHIVE_NAME, { .mode = 0600 }); !written) {
            std::filesystem::remove_all(folder, error);
            return std::unexpected(written.error());
        }
        return folder;
    }

    // Work for the blocking pool, holding its own copies.
    auto writing(std::filesystem::path package, InstallerOptions options)
    {
        return [package = std::move(package), options = std::move(options)] { return write_package(package, options); };
    }

    auto removing(std::filesystem::path folder)
    {
        return [folder = std::move(folder)] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
            return true;
        };
    }

    process::RunOptions listing_of(std::filesystem::path const& archive)
    {
        process::RunOptions listing;
        listing.spawn.program = "tar";
        listing.spawn.arguments = { "-tvzf", archive.string(), "--quoting-style=c", "--numeric-owner" };
        listing.stdout_limit = LISTING_LIMIT;
        listing.stderr_limit = 4096;
        listing.timeout = LISTING_TIME_LIMIT;
        return listing;
    }

    // Lists the written archive, checks the listing and starts the installer over it.
    Task<ErrorOr<process::Child>> check_and_start(
        Runtime& runtime, std::filesystem::path archive, InstallerOptions options)
    {
        // The archive in our private folder is the one the installer unpacks, so what is
        // checked here is what it gets.
        auto listed = co_await process::run_to_exit(runtime, listing_of(archive));
        if (!listed || listed->ending != process::Output::Ending::Completed || !listed->status.success()
            || listed->stdout_text.size() >= LISTING_LIMIT)
            co_return make_error("the update package is not a readable tar archive", ErrorKind::InvalidInput);
        CO_TRY(check_package_listing(listed->stdout_text));

        process::SpawnOptions spawn;
        spawn.program = "/bin/sh";
        spawn.arguments = { "-c", INSTALL_SCRIPT, "zephrin-installer", std::to_string(options.wait_for),
            archive.string(), options.install_dir.string() };
        spawn.stdout_stream = process::Stream::Null;
        spawn.stderr_stream = process::Stream::Null;
        // The installer replaces the program's files after the program has ended, so it
        // is not of the program's tree: no exit, and no later start clearing what an
        // ended run left behind, may stop it halfway.
        spawn.tree_mark = process::TreeMark::No;
        auto child = process::Child::spawn(spawn);
        if (!child)
            co_return make_error(child.error().with_context("cannot start the installer: "));
        co_return std::move(*child);
    }

} // namespace

Task<ErrorOr<process::Child>> start_installer(Runtime& runtime, std::filesystem::path package, InstallerOptions options)
{
    auto write = writing(package, options);
    auto folder = CO_TRY(co_await on_blocking_pool(runtime, write));
    auto started = co_await check_and_start(runtime, folder / ARCHIVE_NAME, std::move(options));
    if (!started) {
        auto remove = removing(folder);
        co_await on_blocking_pool(runtime, remove);
    }
    co_return std::move(started);
}

} // namespace zephrin::updater
