#include "core/updater/package_file.h"

#include "core/updater/folder_entries.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zephrin::updater {

namespace {

    constexpr std::string_view FOLDER_PREFIX = "zephrin-download-";
    // mkdtemp's six characters.
    constexpr size_t FOLDER_NAME_LENGTH = FOLDER_PREFIX.size() + 6;
    constexpr char const* PACKAGE_NAME = "package";
    // An empty download folder younger than this may be one whose download has not
    // taken its lock yet: mkdtemp makes it visible before it can be locked.
    constexpr auto UNLOCKED_MOMENT = std::chrono::seconds(60);

    // The packages of this process, for the shutdown that outlives their owners. Never
    // destroyed: a package may go on a pool thread while the process ends.
    struct LiveDownloads {
        std::mutex mutex;
        std::set<PackageFile const*> files;
    };

    LiveDownloads& live_downloads()
    {
        static auto* live = new LiveDownloads;
        return *live;
    }

    // Removes the download folder `name` of `root_fd` unless a process holds it. The
    // lock is taken on the folder that was opened, without following a link, and held
    // while its entries and then the folder go.
    void remove_if_abandoned(int root_fd, std::string const& name)
    {
        UniqueFd folder(::openat(root_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info { };
        if (!folder || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid())
            return;
        // Held: a download is writing it, or its package waits to be installed. Any
        // other failure (a file system without locks) tells nothing, so it stays.
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0)
            return;
        auto entries = entry_names(folder.get());
        if (entries.empty()) {
            auto const made = std::chrono::system_clock::from_time_t(info.st_ctim.tv_sec);
            if (std::chrono::system_clock::now() - made < UNLOCKED_MOMENT)
                return;
        }
        // Only files: a folder inside is none of a download's, and keeps the folder.
        for (auto const& entry : entries)
            ::unlinkat(folder.get(), entry.c_str(), 0);
        ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
    }

} // namespace

ErrorOr<std::unique_ptr<PackageFile>> PackageFile::create(std::filesystem::path const& temp_root)
{
    std::unique_ptr<PackageFile> package(new PackageFile);
    std::string folder = (temp_root / (std::string(FOLDER_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(folder.data()) == nullptr)
        return make_error(Error::from_errno("cannot create the update download's temporary folder", errno));
    package->m_folder = folder;
    package->m_path = package->m_folder / PACKAGE_NAME;
    package->m_folder_lock.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!package->m_folder_lock)
        return make_error(Error::from_errno("cannot open the update download's temporary folder", errno));
    // A start's sweep holds a young empty folder only for a moment, and lets it be. On a
    // file system without locks the download goes on unlocked: no sweep can lock the
    // folder there either, so none removes it.
    while (::flock(package->m_folder_lock.get(), LOCK_EX) != 0 && errno == EINTR) { }
    {
        std::lock_guard lock(live_downloads().mutex);
        live_downloads().files.insert(package.get());
    }
    // From the folder that was opened and locked, not by its path again.
    package->m_fd.reset(::openat(package->m_folder_lock.get(), PACKAGE_NAME,
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!package->m_fd)
        return make_error(Error::from_errno("cannot create the update download's file", errno));
    package->m_hashing = EVP_MD_CTX_new();
    if (!package->m_hashing || EVP_DigestInit_ex(package->m_hashing, EVP_blake2b512(), nullptr) != 1)
        return make_error("the update package could not be hashed", ErrorKind::Io);
    return package;
}

PackageFile::~PackageFile()
{
    if (m_hashing)
        EVP_MD_CTX_free(m_hashing);
    m_fd.reset();
    std::lock_guard lock(live_downloads().mutex);
    live_downloads().files.erase(this);
    // Before the folder's lock goes with the object, so no sweep sees it half removed.
    remove_locked();
}

void PackageFile::remove_locked() const
{
    if (std::exchange(m_removed, true))
        return;
    if (m_folder_lock)
        ::unlinkat(m_folder_lock.get(), PACKAGE_NAME, 0);
    // By its name, which removes only an empty folder.
    if (!m_folder.empty())
        ::rmdir(m_folder.c_str());
}

void PackageFile::discard() const
{
    std::lock_guard lock(live_downloads().mutex);
    remove_locked();
}

void remove_live_downloads()
{
    auto& live = live_downloads();
    std::lock_guard lock(live.mutex);
    for (auto const* file : live.files)
        file->remove_locked();
}

void remove_abandoned_downloads(std::filesystem::path const& temp_root)
{
    UniqueFd root(::open(temp_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return;
    for (auto const& name : entry_names(root.get())) {
        if (name.size() == FOLDER_NAME_LENGTH && name.starts_with(FOLDER_PREFIX))
            remove_if_abandoned(root.get(), name);
    }
}

ErrorOr<void> PackageFile::append(std::string_view bytes)
{
    if (!m_fd || !m_hashing)
        return make_error("the update package was written after its end", ErrorKind::Io);
    if (EVP_DigestUpdate(m_hashing, bytes.data(), bytes.size()) != 1)
        return make_error("the update package could not be hashed", ErrorKind::Io);
    while (!bytes.empty()) {
        ssize_t written = ::write(m_fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return make_error(Error::from_errno("cannot write the update package", written < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<size_t>(written));
        m_size += static_cast<uint64_t>(written);
    }
    return {};
}

ErrorOr<void> PackageFile::finish()
{
    if (!m_fd || !m_hashing)
        return make_error("the update package was ended twice", ErrorKind::Io);
    std::string hash(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_hashing, reinterpret_cast<unsigned char*>(hash.data()), &length) != 1)
        return make_error("the update package could not be hashed", ErrorKind::Io);
    hash.resize(length);
    m_hash = std::move(hash);
    EVP_MD_CTX_free(std::exchange(m_hashing, nullptr));
    if (::close(m_fd.release()) != 0)
        return make_error(Error::from_errno("cannot write the update package", errno));
    return {};
}

} // namespace zephrin::updater
