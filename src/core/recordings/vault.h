#pragma once

#include "base/error.h"
#include "records/recording.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The recording vault: the folder in which the interface keeps meeting recordings,
// their manifests and their claim files. The file system is the only state, except
// for the list of folders this process has handed out as vaults: every operation that
// writes, truncates, deletes or lists acts only inside one of them (or the default
// folder), so a page cannot aim the vault's commands at the rest of the disk.
//
// Every function may run on any thread; none holds a lock across file work. Paths are
// judged in their resolved form (every link followed, a final link whose target is
// missing included); a path that cannot be resolved is judged by its lexical form.
namespace zephrin::recordings {

namespace fs = std::filesystem;

// The folders handed out as vaults. Thread-safe.
class VaultRoots {
public:
    VaultRoots() = default;
    // With the default folder fixed, for tests; by default it is read from the user's
    // folders whenever it is needed.
    explicit VaultRoots(fs::path default_folder)
        : m_default_folder(std::move(default_folder))
    {
    }

    // The process's list, which the bridge's commands use.
    static VaultRoots& process();

    fs::path default_folder() const;
    void add(fs::path const& folder);
    // Whether `path` lies in (or is) one of the vault folders or the default folder.
    bool contains(fs::path const& path) const;

private:
    std::optional<fs::path> m_default_folder;
    mutable std::mutex m_mutex;
    std::vector<fs::path> m_folders;
};

inline constexpr std::string_view WRITE_PROBE_NAME = ".vx-write-probe";

// "<Documents>/Veltrix/Registrazioni"; nothing is created or tested.
fs::path recording_vault_default_path();

// Creates the folder and its parents, then gives its resolved form (the path
// unchanged when it cannot be resolved). "Cannot create <path>: <error>".
ErrorOr<fs::path> ensure_vault_dir(fs::path const& folder);

// Whether a file can be created and written in the folder; leaves no probe behind.
bool probe_vault_writable(fs::path const& folder);

// `recording_vault_prepare`: the asked folder when it can be made and written, else the
// default folder. The folder returned joins `roots`.
ErrorOr<records::RecordingDirInfo> prepare_vault(VaultRoots&, std::optional<std::string> const& dir);

// The last component of `file_name` read as a Windows path, or "Invalid recording
// file name: <file_name>".
ErrorOr<std::string> validate_recording_file_name(std::string_view file_name);

// `recording_vault_create_file`: creates the file in the vault folder `dir` and gives
// its path. An existing file keeps its content: a second create never loses a take.
ErrorOr<std::string> create_recording_file(VaultRoots const&, std::string const& dir, std::string_view file_name);

// `recording_vault_append`: appends, flushes to disk and gives the new size.
ErrorOr<uint64_t> append_recording(VaultRoots const&, std::string const& file_path, std::span<uint8_t const> bytes);

// `recording_vault_file_size`: the size, 0 for anything that cannot be measured.
uint64_t recording_file_size(VaultRoots const&, std::string const& file_path);

// `recording_vault_write_manifest`: replaces the manifest whole through the one
// writer's temporary file beside it and a rename.
ErrorOr<void> write_vault_manifest(VaultRoots const&, std::string const& manifest_path, std::string_view json);

// `recording_vault_list_manifests`: the "*.json" files of the folder with their text,
// by path; a folder that does not exist lists nothing.
ErrorOr<std::vector<records::ManifestEntry>> list_vault_manifests(VaultRoots const&, std::string const& dir);

// Claims: a file holding "1" whose last-write time is the claim's time.
ErrorOr<void> touch_vault_lock(VaultRoots const&, std::string const& lock_path);
// Milliseconds since the last touch at `now`; nothing when unknown or in the future.
std::optional<uint64_t> vault_lock_age_ms(
    VaultRoots const&, std::string const& lock_path, std::chrono::system_clock::time_point now);
ErrorOr<void> clear_vault_lock(VaultRoots const&, std::string const& lock_path);

// `recording_vault_delete`: removes the files of one recording, stopping at the first
// failure; every candidate must lie in `dir`, which must be a vault folder.
ErrorOr<void> delete_vault_recording(VaultRoots const&, std::string const& dir, records::VaultDelete const&);

// The resolved path of `file_path` when it is one of the media files that the
// manifest names and lies in the manifest's folder.
ErrorOr<fs::path> recording_file_belongs(
    VaultRoots const&, std::string const& manifest_path, std::string const& file_path);

// Path helpers. `path_is_within` compares resolved forms component by component.
fs::path normalize_path_lexically(fs::path const&);
fs::path resolve_or_normalize(fs::path const&);
bool path_is_within(fs::path const& folder, fs::path const& path);

// The paths granted for playback in this process.
std::vector<fs::path> granted_playback_paths();
void grant_playback(fs::path const&);

} // namespace zephrin::recordings
