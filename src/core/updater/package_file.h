#pragma once

#include "base/error.h"
#include "base/fd.h"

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

    std::filesystem::path const& path() const { return m_path; }
    uint64_t size() const { return m_size; }
    // The 64 bytes of the BLAKE2b-512 hash of the whole file, once finished.
    std::string const& blake2b_512() const { return m_hash; }

private:
    PackageFile() = default;

    std::filesystem::path m_folder;
    std::filesystem::path m_path;
    UniqueFd m_fd;
    EVP_MD_CTX* m_hashing = nullptr;
    uint64_t m_size = 0;
    std::string m_hash;
};

// A downloaded package, shared by the steps that check and install it.
using Package = std::shared_ptr<PackageFile const>;

} // namespace zephrin::updater
