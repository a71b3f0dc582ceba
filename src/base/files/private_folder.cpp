/*
 * Ties a temporary folder's life to one object: a non-empty m_path means this object must delete
 * that folder, and every transfer or removal empties it.
 */
#include "base/files/private_folder.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace zephrin {

ErrorOr<PrivateFolder> PrivateFolder::create(std::filesystem::path const& parent, std::string_view prefix)
{
    // mkdtemp needs the six X's at the end and writes the chosen name over them, so the string
    // holds the real path afterwards.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    // A C call stops at the NUL and would act on a shorter path than the one stored.
    if (pattern.find('\0') != std::string::npos)
        return make_error("the temporary folder's path holds a NUL byte", ErrorKind::InvalidInput);
    if (!::mkdtemp(pattern.data()))
        return make_error(Error::from_errno("", errno));
    return PrivateFolder(std::filesystem::path(pattern));
}

// Emptying the source explicitly matters: its destructor would otherwise delete the folder just
// handed over.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept
{
    // Without this test, self-assignment would delete the folder it is meant to keep.
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

PrivateFolder::~PrivateFolder() { remove(); }

void PrivateFolder::remove()
{
    if (m_path.empty())
        return;
    // The destructor and the noexcept assignment come through here, so a file system error is
    // dropped, not thrown.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
    m_path.clear();
}

} // namespace zephrin
