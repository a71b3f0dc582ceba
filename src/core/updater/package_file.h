#pragma once

#include "base/error.h"
#include "base/files/fd.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// OpenSSL's own declaration of the hash state.
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zephrin::updater {

// An update package as it is downloaded: a file of its own (0600) in a private folder
// (mkdtemp, 0700) under the temporary folder, written piece by piece as the bytes
// arrive and hashed (BLAKE2b-512, what a prehashed minisign signature signs) as it
// goes, so a download holds no more than the pieces on their way to the disk in memory
// whatever the package's size. The folder and its file go with the object: a download
// that fails, or is refused past its cap, leaves nothing behind.
//
// The object holds an exclusive flock on its folder from the folder's first moment to
// its last, so a download folder nobody holds was left by a process that ended without
// removing it (a SIGKILL, a power cut), whatever process has its pid since; a start
// removes those (remove_abandoned_downloads). The ordered shutdown removes the ones the
// ending process still holds (remove_live_downloads), since the coroutine frames that
// own them are never destroyed once the runtime stops.
//
// append() and finish() block on the disk: work for the blocking pool, one call at a
// time (the download hands them over in order). Once finished it does not change, so
// any thread may read it.
class PackageFile {
public:
    [[nodiscard]] static ErrorOr<std::unique_ptr<PackageFile>> create(std::filesystem::path const& temp_root);
    ~PackageFile();
    PackageFile(PackageFile const&) = delete;
    PackageFile& operator=(PackageFile const&) = delete;

    [[nodiscard]] ErrorOr<void> append(std::string_view bytes);
    // Takes the hash and closes the file.
    [[nodiscard]] ErrorOr<void> finish();
    // Removes the file and its folder now, for a package whose bytes have been copied to
    // where they are installed from; later calls and the destructor remove nothing more.
    // Any thread.
    void discard() const;

    std::filesystem::path const& path() const { return m_path; }
    uint64_t size() const { return m_size; }
    // The 64 bytes of the BLAKE2b-512 hash of the whole file, once finished.
    std::string const& blake2b_512() const { return m_hash; }

private:
    PackageFile() = default;

    friend void remove_live_downloads();
    // Removes the file and the folder unless they are gone; under the registry's lock.
    void remove_locked() const;

    std::filesystem::path m_folder;
    std::filesystem::path m_path;
    // The folder, open and flocked while the object lives.
    UniqueFd m_folder_lock;
    // Set under the registry's lock once the file and folder are gone.
    mutable bool m_removed = false;
    UniqueFd m_fd;
    EVP_MD_CTX* m_hashing = nullptr;
    uint64_t m_size = 0;
    std::string m_hash;
};

// Removes the download folders ("zephrin-download-*") in `temp_root` that no process
// holds, with the package in each; another user's folders and those of a download in
// flight stay, as does a folder made a moment ago that is still empty (its download may
// not have locked it yet). Failures are ignored: a leftover costs space only. Blocks on
// the disk.
void remove_abandoned_downloads(std::filesystem::path const& temp_root);

// Removes the folder and the file of every package this process holds, finished or not:
// for the ordered shutdown, after which no download goes on and no package is
// installed. The objects stay valid. Thread-safe; blocks on the disk briefly.
void remove_live_downloads();

// A downloaded package, shared by the steps that check and install it.
using Package = std::shared_ptr<PackageFile const>;

} // namespace zephrin::updater
