/*
 * Does the disk work behind a recording vault: preparing the folder, creating and growing media
 * files, replacing and listing manifests, keeping claim files, deleting a recording, and checking
 * that a media file belongs to one. prepare_vault puts the chosen folder into the VaultRoots that
 * the other operations take, so it has to come first for a folder other than the default one.
 * Those operations refuse outside paths through require_inside or a direct contains check, and
 * both end in path_is_within, which compares resolved paths part by part. Playback grants are a
 * separate process-wide list under their own mutex.
 */
#include "core/recordings/vault.h"

#include "base/files/atomic_file.h"
#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/json/strict_json.h"
#include "base/text/unicode.h"
#include "shell/acl_fs_scope.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::recordings {

namespace {

    // Applies to one manifest, both when a listing reads it and when recording_file_belongs parses
    // it.
    constexpr uint64_t MANIFEST_FILE_LIMIT = 16 * 1024 * 1024;
    // A listing hands every manifest's text to the page in one answer.
    constexpr size_t MAX_LISTED_MANIFESTS = 10000;
    // Shared by the manifest texts of one listing, so four manifests of 16 MiB each use it up.
    constexpr uint64_t MAX_LISTING_BYTES = 64 * 1024 * 1024;

    std::string system_text(int error_number) { return os_error_text(error_number); }

    // The errno value goes in three times: as readable text after the prefix, as an ErrorKind for
    // callers that branch on it, and raw in os_error.
    std::unexpected<Error> failure(std::string prefix, int error_number)
    {
        return make_error(
            Error { prefix + system_text(error_number), error_kind_of_errno(error_number), error_number });
    }

    bool is_separator(char c) { return c == '\\' || c == '/'; }

    // Skips one component of a Windows path prefix (a server, a share, a device).
    void skip_component(std::string_view& rest)
    {
        auto end = std::find_if(rest.begin(), rest.end(), is_separator);
        rest.remove_prefix(static_cast<size_t>(end - rest.begin()));
        while (!rest.empty() && is_separator(rest.front()))
            rest.remove_prefix(1);
    }

    // The file name of a path the interface wrote Windows-style: both separators count,
    // and drive, share and device prefixes are not components.
    std::optional<std::string> windows_file_name(std::string_view text)
    {
        std::string_view rest = text;
        bool has_prefix_or_root = false;
        // The verbatim and device forms must be tested before the plain share form below, because
        // they also begin with two separators and would have "?" or "." taken for a server name.
        if (rest.starts_with("\\\\?\\") || rest.starts_with("\\\\.\\")) {
            rest.remove_prefix(4);
            bool unc = rest.starts_with("UNC\\");
            if (unc)
                rest.remove_prefix(4);
            // After "UNC\" this skips the server and the second call skips the share; otherwise
            // one call skips the drive or device, such as "C:".
            skip_component(rest);
            if (unc)
                skip_component(rest);
            has_prefix_or_root = true;
        } else if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
            rest.remove_prefix(2);
            skip_component(rest);
            skip_component(rest);
            has_prefix_or_root = true;
        } else if (rest.size() >= 2 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))
            && rest[1] == ':') {
            // Only the letter and colon go, so the drive-relative "C:take.webm" still yields
            // "take.webm".
            rest.remove_prefix(2);
            has_prefix_or_root = true;
        }
        if (!rest.empty() && is_separator(rest.front()))
            has_prefix_or_root = true;

        std::vector<std::string_view> components;
        while (!rest.empty()) {
            auto end = std::find_if(rest.begin(), rest.end(), is_separator);
            std::string_view component = rest.substr(0, static_cast<size_t>(end - rest.begin()));
            rest.remove_prefix(component.size());
            while (!rest.empty() && is_separator(rest.front()))
                rest.remove_prefix(1);
            // A rooted rest such as "\rec\a" starts with a separator, so its first pass finds an
            // empty component and only strips the separators.
            if (component.empty())
                continue;
            // A leading "." of a relative path is a component; later ones are not.
            if (component == "." && (has_prefix_or_root || !components.empty()))
                continue;
            components.push_back(component);
        }
        // A trailing ".." names a folder rather than a file, and a lone "." is kept as a component
        // just so that it is refused here. "a/." passes as "a", since its later "." was dropped.
        if (components.empty() || components.back() == "." || components.back() == "..")
            return std::nullopt;
        return std::string(components.back());
    }

    // Case-sensitive, and the dot may not come first: "take.json" matches, while ".json" and
    // "take.JSON" do not.
    bool has_json_extension(std::string_view name)
    {
        auto dot = name.rfind('.');
        return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "json";
    }

    std::string outside_text(std::string_view verb, std::string_view path)
    {
        return "Refusing to " + std::string(verb) + " outside the vault: " + std::string(path);
    }

    // A path a write is about to reach must lie in a vault folder.
    ErrorOr<void> require_inside(VaultRoots const& roots, std::string_view verb, std::string const& path)
    {
        if (path.empty() || path.find('\0') != std::string::npos || !roots.contains(path))
            return make_error(outside_text(verb, path), ErrorKind::PermissionDenied);
        return {};
    }

    // Iterating an absolute path gives "/" as its first component, so absolute and relative paths
    // never compare equal. The empty component that a trailing separator produces is dropped,
    // which makes "/v/a/" equal to "/v/a".
    std::vector<std::string> components_of(fs::path const& path)
    {
        std::vector<std::string> components;
        for (auto const& component : path) {
            auto text = component.string();
            if (!text.empty())
                components.push_back(std::move(text));
        }
        return components;
    }

    // Guards s_grants, which only granted_playback_paths and grant_playback touch. Grants are
    // added but not removed, so they last as long as the process.
    std::mutex s_grants_mutex;
    std::vector<fs::path> s_grants;

} // namespace

// Allocated once and not destroyed, so a thread still running during process exit cannot meet a
// destroyed list or mutex. The static's initialisation is itself safe under concurrent first
// calls.
VaultRoots& VaultRoots::process()
{
    static VaultRoots* roots = new VaultRoots();
    return *roots;
}

// Takes no lock: m_default_folder is set by the constructor and not changed afterwards.
fs::path VaultRoots::default_folder() const
{
    return m_default_folder ? *m_default_folder : recording_vault_default_path();
}

// Stores the resolved form, so two spellings of one folder, such as a link and its target, make a
// single entry. Resolving touches the disk and therefore happens before the lock is taken.
void VaultRoots::add(fs::path const& folder)
{
    auto resolved = resolve_or_normalize(folder);
    std::lock_guard lock(m_mutex);
    if (std::find(m_folders.begin(), m_folders.end(), resolved) == m_folders.end())
        m_folders.push_back(std::move(resolved));
}

// Relative paths are refused outright, since their meaning would depend on the process's working
// directory. The default folder counts even when add was never called for it.
bool VaultRoots::contains(fs::path const& path) const
{
    if (!path.is_absolute())
        return false;
    if (path_is_within(default_folder(), path))
        return true;
    std::lock_guard lock(m_mutex);
    return std::any_of(
        m_folders.begin(), m_folders.end(), [&](fs::path const& folder) { return path_is_within(folder, path); });
}

// Falls from the documents folder to the home folder and then to the temporary one, taking the
// first that is not empty, so the two fixed components normally have a base to hang from.
fs::path recording_vault_default_path()
{
    fs::path base = paths::document_dir();
    if (base.empty())
        base = paths::home_dir();
    if (base.empty())
        base = paths::temp_dir();
    return base / "Veltrix" / "Registrazioni";
}

ErrorOr<fs::path> ensure_vault_dir(fs::path const& folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    // is_directory can answer false without setting an error, for instance when a plain file holds
    // the name, so the error is supplied by hand to reach the common failure path.
    if (!error && !fs::is_directory(folder, error))
        error = std::make_error_code(std::errc::not_a_directory);
    if (error)
        return failure("Cannot create " + folder.string() + ": ", error.value());
    // With a null buffer realpath allocates the result, which must be freed once it has been
    // copied into an fs::path.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved)
        return folder;
    fs::path result(resolved);
    ::free(resolved);
    return result;
}

// Tries a real create and write instead of reading permission bits, so a read-only mount or a full
// disk shows up too. The probe is unlinked whether or not the write worked.
bool probe_vault_writable(fs::path const& folder)
{
    fs::path probe = folder / WRITE_PROBE_NAME;
    // A new file: one left at the name, or a hard link planted there, is removed rather
    // than written through.
    ::unlink(probe.c_str());
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return false;
    bool written = write_all(fd.get(), "ok").has_value();
    ::unlink(probe.c_str());
    return written;
}

// fell_back is true only when a folder was asked for and could not be used; a missing or blank
// `dir` leads to the default folder with the flag false. An unusable choice is not an error: the
// call fails only if the default folder cannot be made.
ErrorOr<records::RecordingDirInfo> prepare_vault(VaultRoots& roots, std::optional<std::string> const& dir)
{
    bool fell_back = false;
    if (dir) {
        auto asked = unicode::trim_white_space(*dir);
        if (!asked.empty() && asked.find('\0') == std::string_view::npos) {
            // The probe must pass before roots.add, so a folder that cannot be written does not
            // become a vault through this branch.
            if (auto folder = ensure_vault_dir(fs::path(asked)); folder && probe_vault_writable(*folder)) {
                roots.add(*folder);
                return records::RecordingDirInfo { folder->string(), true, false };
            }
            fell_back = true;
        } else if (!asked.empty()) {
            fell_back = true;
        }
    }
    auto folder = TRY(ensure_vault_dir(roots.default_folder()));
    roots.add(folder);
    // The default folder joins the roots even when its probe fails; the caller learns of that from
    // the writable flag, as there is no further folder to try.
    return records::RecordingDirInfo { folder.string(), probe_vault_writable(folder), fell_back };
}

// The error quotes the text as it was given, not the component extracted from it, so the caller
// can recognise its input.
ErrorOr<std::string> validate_recording_file_name(std::string_view file_name)
{
    auto name = windows_file_name(file_name);
    if (!name || name->empty() || *name == "." || *name == "..")
        return make_error("Invalid recording file name: " + std::string(file_name), ErrorKind::InvalidInput);
    return std::move(*name);
}

ErrorOr<std::string> create_recording_file(VaultRoots const& roots, std::string const& dir, std::string_view file_name)
{
    auto name = TRY(validate_recording_file_name(file_name));
    // Checked before ensure_vault_dir, which would otherwise create folders outside the vault
    // before the refusal.
    TRY(require_inside(roots, "create", dir));
    auto folder = TRY(ensure_vault_dir(dir));
    fs::path path = folder / name;
    // The final component is never followed: a link planted in the vault cannot point
    // a recording at a file elsewhere. No O_TRUNC: an existing take keeps its bytes.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return failure("Cannot create recording file: ", errno);
    // The descriptor closes on return; what matters is that the file now exists. The path is built
    // on the resolved folder, so it can differ from the spelling in `dir`.
    return path.string();
}

ErrorOr<uint64_t> append_recording(
    VaultRoots const& roots, std::string const& file_path, std::span<uint8_t const> bytes)
{
    TRY(require_inside(roots, "write", file_path));
    // O_APPEND makes the kernel place each write at the current end of the file, so no offset is
    // kept between calls. O_CREAT lets the first append start a file that was not created
    // beforehand.
    UniqueFd fd(::open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return failure("Cannot open recording file: ", errno);
    if (auto written = write_all(fd.get(), { reinterpret_cast<char const*>(bytes.data()), bytes.size() }); !written)
        return make_error(written.error().with_context("Cannot append to recording file: "));
    // Flushed before the size is taken, so the number returned never counts bytes that fsync has
    // not accepted.
    if (::fsync(fd.get()) != 0)
        return failure("Cannot flush recording file: ", errno);
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return failure("Cannot stat recording file: ", errno);
    // The whole file's size, not the bytes just added: appending 20 bytes to a file of 100 gives
    // 120.
    return static_cast<uint64_t>(info.st_size);
}

// A refused path, a missing file and an empty file all give 0, so the result cannot tell them
// apart.
uint64_t recording_file_size(VaultRoots const& roots, std::string const& file_path)
{
    if (!require_inside(roots, "read", file_path))
        return 0;
    struct stat info { };
    if (::stat(file_path.c_str(), &info) != 0)
        return 0;
    return static_cast<uint64_t>(info.st_size);
}

ErrorOr<void> write_vault_manifest(VaultRoots const& roots, std::string const& manifest_path, std::string_view json)
{
    fs::path manifest(manifest_path);
    fs::path parent = manifest.parent_path();
    // Refuses "/v/", which has no file name, and a bare "take.json", which has no parent to
    // create.
    if (manifest_path.empty() || !manifest.has_filename() || parent.empty())
        return make_error("Manifest has no parent directory: " + manifest_path, ErrorKind::InvalidInput);
    // Must precede create_directories, so that a refused path leaves no new folders behind.
    TRY(require_inside(roots, "write", manifest_path));
    std::error_code error;
    fs::create_directories(parent, error);
    if (error)
        return failure("Cannot create manifest directory: ", error.value());
    // Through a temporary file of the one writer, never by opening a fixed name: a link
    // planted at a name known in advance would take the text.
    if (auto written = write_file_atomically(manifest, json); !written) {
        int code = written.error().os_error;
        // The step that failed selects the message prefix, while the errno text is the same in
        // each case. Steps other than flush and replace are reported as a write failure.
        switch (atomic_write_step(written.error())) {
        case AtomicWriteStep::Flush:
            return failure("Cannot flush manifest: ", code);
        case AtomicWriteStep::Replace:
            return failure("Cannot commit manifest: ", code);
        default:
            return failure("Cannot write manifest: ", code);
        }
    }
    return {};
}

ErrorOr<std::vector<records::ManifestEntry>> list_vault_manifests(VaultRoots const& roots, std::string const& dir)
{
    TRY(require_inside(roots, "list", dir));
    std::vector<records::ManifestEntry> entries;
    struct stat info { };
    // A missing folder, or a path that is not a folder, gives an empty list rather than an error,
    // so a vault that was never used reads as empty.
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return entries;
    DIR* listing = ::opendir(dir.c_str());
    if (!listing)
        return failure("Cannot read vault: ", errno);
    // The first names in byte order, at most as many as a listing holds: a folder of
    // millions of names costs no more than one of the most a listing shows. A heap with
    // the greatest kept name on top.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (!has_json_extension(name))
            continue;
        // Once the heap is full, a name not below the greatest kept one could not survive, so it
        // is dropped before being copied. With a cap of 2 and "a" and "c" kept, "d" stops here,
        // while "b" is pushed and "c" popped.
        if (names.size() == MAX_LISTED_MANIFESTS && name >= names.front())
            continue;
        names.emplace_back(name);
        std::push_heap(names.begin(), names.end());
        if (names.size() > MAX_LISTED_MANIFESTS) {
            std::pop_heap(names.begin(), names.end());
            names.pop_back();
        }
    }
    // Turns the heap into ascending byte order and relies on the push and pop calls above having
    // kept it a valid heap.
    std::sort_heap(names.begin(), names.end());

    uint64_t budget = MAX_LISTING_BYTES;
    for (auto const& name : names) {
        // Read relative to the listed folder and never through a link, so a manifest
        // name cannot pull a file from outside the vault into the listing; a FIFO, a
        // device, or a file past its limit or what is left of the listing's is skipped.
        auto text
            = read_file_at_most(::dirfd(listing), name.c_str(), std::min(MANIFEST_FILE_LIMIT, budget), FollowLinks::No);
        // Skips only this manifest: a smaller one later may still fit the remaining budget, and
        // one bad file does not hide the others.
        if (!text || !unicode::is_valid_utf8(*text))
            continue;
        // Cannot wrap below zero, because the read was capped at the remaining budget. Skipped
        // files are not charged.
        budget -= text->size();
        std::string path = dir;
        if (!path.empty() && !path.ends_with('/'))
            path += '/';
        path += name;
        entries.push_back({ std::move(path), std::move(*text) });
    }
    ::closedir(listing);
    return entries;
}

// Truncating and writing again is what renews the modification time when the claim already exists;
// vault_lock_age_ms reads that time, not the content.
ErrorOr<void> touch_vault_lock(VaultRoots const& roots, std::string const& lock_path)
{
    if (auto inside = require_inside(roots, "write", lock_path); !inside)
        return make_error("Cannot write claim: " + inside.error().message, ErrorKind::PermissionDenied);
    UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return failure("Cannot write claim: ", errno);
    if (auto written = write_all(fd.get(), "1"); !written)
        return make_error(written.error().with_context("Cannot write claim: "));
    return {};
}

std::optional<uint64_t> vault_lock_age_ms(
    VaultRoots const& roots, std::string const& lock_path, std::chrono::system_clock::time_point now)
{
    if (!require_inside(roots, "read", lock_path))
        return std::nullopt;
    struct stat info { };
    if (::stat(lock_path.c_str(), &info) != 0)
        return std::nullopt;
    auto written
        = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // A claim stamped later than `now`, for example after the clock was set back, would give a
    // negative age that turns huge as an unsigned number. A claim written at 10.250 s and read at
    // 12.000 s gives 1750.
    if (now < written)
        return std::nullopt;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - written).count());
}

ErrorOr<void> clear_vault_lock(VaultRoots const& roots, std::string const& lock_path)
{
    if (auto inside = require_inside(roots, "delete", lock_path); !inside)
        return make_error("Cannot clear claim: " + inside.error().message, ErrorKind::PermissionDenied);
    // A claim that is already gone counts as cleared, so the call can be repeated.
    if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
        return failure("Cannot clear claim: ", errno);
    return {};
}

// Works through audio, manifest, claim and then frames, checking each path just before its
// removal. A failure leaves the earlier files deleted; since missing files are skipped, a later
// call with the same targets can carry on from there.
ErrorOr<void> delete_vault_recording(
    VaultRoots const& roots, std::string const& dir, records::VaultDelete const& targets)
{
    std::vector<std::string> candidates;
    for (auto const* single : { &targets.audio_path, &targets.manifest_path, &targets.lock_path }) {
        if (*single)
            candidates.push_back(**single);
    }
    if (targets.frame_paths)
        candidates.insert(candidates.end(), targets.frame_paths->begin(), targets.frame_paths->end());
    // The folder itself must be one the interface was given as a vault; a page that
    // names "/" as its vault gets nothing removed.
    bool vault_known = !dir.empty() && dir.find('\0') == std::string::npos && roots.contains(dir);
    for (auto const& candidate : candidates) {
        if (!vault_known || candidate.find('\0') != std::string::npos || !path_is_within(dir, candidate))
            return make_error(outside_text("delete", candidate), ErrorKind::PermissionDenied);
        struct stat info { };
        if (::stat(candidate.c_str(), &info) != 0)
            continue;
        // Folders are refused with EISDIR, so a target can never take a whole tree with it.
        if (S_ISDIR(info.st_mode))
            return failure("Cannot delete " + candidate + ": ", EISDIR);
        if (::unlink(candidate.c_str()) != 0)
            return failure("Cannot delete " + candidate + ": ", errno);
    }
    return {};
}

// Proves the link between file and manifest in stages: both paths must resolve, the manifest must
// lie in a vault, the file must lie in the manifest's folder, and a reference in the manifest must
// lead to that same file. It only answers the question and grants no playback itself.
ErrorOr<fs::path> recording_file_belongs(
    VaultRoots const& roots, std::string const& manifest_path, std::string const& file_path)
{
    auto resolve = [](std::string const& path) -> ErrorOr<fs::path> {
        if (path.find('\0') != std::string::npos)
            return make_error(system_text(EINVAL), ErrorKind::InvalidInput);
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved)
            return make_error(system_text(errno), error_kind_of_errno(errno));
        fs::path result(resolved);
        ::free(resolved);
        return result;
    };
    fs::path manifest = TRY(resolve(manifest_path));
    fs::path folder = manifest.parent_path();
    // The path and its parent are equal only for the root, which cannot be a manifest.
    if (folder.empty() || manifest == folder)
        return make_error("Manifest non valido");
    if (!roots.contains(manifest))
        return make_error(outside_text("read", manifest_path), ErrorKind::PermissionDenied);
    fs::path file = TRY(resolve(file_path));
    if (!path_is_within(folder, file))
        return make_error("File fuori dall\u2019archivio della registrazione");

    // A manifest lists a recording's files; a FIFO, a device or anything this large is
    // no manifest.
    auto read = read_file_at_most(manifest, MANIFEST_FILE_LIMIT);
    if (!read)
        return make_error(system_text(read.error().os_error), read.error().kind);
    std::string text = std::move(*read);
    // Bounded nesting: the manifest comes from the page.
    auto document = TRY(json::parse_text(text, json::DuplicateMembers::KeepLater));

    std::vector<Json const*> references;
    if (document.is_object()) {
        if (auto found = document.find("audioPath"); found != document.end())
            references.push_back(&*found);
    }
    // These media paths sit one level down, and contains answers false when a parent member is
    // absent, so manifests without them pass through.
    for (char const* pointer : { "/systemAudio/path", "/screenVideo/path" }) {
        Json::json_pointer at(pointer);
        if (document.contains(at))
            references.push_back(&document.at(at));
    }
    for (auto const* reference : references) {
        if (!reference->is_string())
            continue;
        // Only the file name of a reference is used, and it is looked up beside the manifest. A
        // manifest that says "C:\old\a.webm" therefore still matches a.webm after the folder has
        // moved.
        auto name = windows_file_name(reference->get_ref<std::string const&>());
        if (!name)
            continue;
        char* resolved = ::realpath((folder / *name).c_str(), nullptr);
        if (!resolved)
            continue;
        fs::path candidate(resolved);
        ::free(resolved);
        // Both sides have been through realpath, so a reference that is a link matches by its
        // target.
        if (components_of(candidate) == components_of(file))
            return file;
    }
    return make_error("Il file non appartiene a questa registrazione");
}

// Works on the text alone: "/v/a/../b/./c" becomes "/v/b/c". A ".." with nothing left to remove is
// dropped, so "/../a" gives "/a" and the relative "../a" gives "a".
fs::path normalize_path_lexically(fs::path const& path)
{
    fs::path result;
    std::vector<std::string> parts;
    bool absolute = path.is_absolute();
    for (auto const& component : path.relative_path()) {
        auto text = component.string();
        if (text.empty() || text == ".")
            continue;
        if (text == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(text));
    }
    if (absolute)
        result = "/";
    for (auto const& part : parts)
        result /= part;
    return result;
}

// Links are resolved first because ".." after a link means the parent of its target, which the
// lexical pass cannot know. The lexical form decides only when real_path gives nothing.
fs::path resolve_or_normalize(fs::path const& path)
{
    if (auto resolved = shell::real_path(path))
        return normalize_path_lexically(*resolved);
    return normalize_path_lexically(path);
}

// A folder counts as lying within itself. Comparing components instead of characters keeps "/v2/a"
// out of "/v", which a plain string prefix would let in.
bool path_is_within(fs::path const& folder, fs::path const& path)
{
    if (folder.empty())
        return false;
    auto folder_parts = components_of(resolve_or_normalize(folder));
    auto path_parts = components_of(resolve_or_normalize(path));
    // A folder without components would be a prefix of every path, so it contains nothing.
    if (folder_parts.empty())
        return false;
    return path_parts.size() >= folder_parts.size()
        && std::equal(folder_parts.begin(), folder_parts.end(), path_parts.begin());
}

// Returns a copy, so the caller can walk the list without holding the mutex while other threads
// add grants.
std::vector<fs::path> granted_playback_paths()
{
    std::lock_guard lock(s_grants_mutex);
    return s_grants;
}

// Duplicates are found by comparing the path as given, without resolving it, so callers should
// pass the resolved form.
void grant_playback(fs::path const& path)
{
    std::lock_guard lock(s_grants_mutex);
    if (std::find(s_grants.begin(), s_grants.end(), path) == s_grants.end())
        s_grants.push_back(path);
}

} // namespace zephrin::recordings
