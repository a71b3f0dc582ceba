#include "core/updater/package_file.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::updater {

ErrorOr<std::unique_ptr<PackageFile>> PackageFile::create(std::filesystem::path const& temp_root)
{
    std::unique_ptr<PackageFile> package(new PackageFile);
    std::string folder = (temp_root / "zephrin-download-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        return make_error(Error::from_errno("cannot create the update download's temporary folder", errno));
    package->m_folder = folder;
    package->m_path = package->m_folder / "package";
    package->m_fd.reset(
        ::open(package->m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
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
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    if (!m_folder.empty())
        ::rmdir(m_folder.c_str());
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
