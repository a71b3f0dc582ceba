#pragma once

#include "base/error.h"

#include <filesystem>
#include <string_view>

namespace zephrin {

// A new folder "<parent>/<prefix>XXXXXX" that only this user can enter, made by mkdtemp
// under a name nobody could have prepared, so no one can plant, swap or watch what it
// comes to hold. It goes with everything in it when its owner goes or at remove();
// moving passes it on and leaves the source empty.
class PrivateFolder {
public:
    // The error is the system's; a parent whose path holds a NUL byte is refused.
    [[nodiscard]] static ErrorOr<PrivateFolder> create(std::filesystem::path const& parent, std::string_view prefix);

    PrivateFolder() = default;
    PrivateFolder(PrivateFolder&&) noexcept;
    PrivateFolder& operator=(PrivateFolder&&) noexcept;
    PrivateFolder(PrivateFolder const&) = delete;
    PrivateFolder& operator=(PrivateFolder const&) = delete;
    ~PrivateFolder();

    // Empty once removed or moved from.
    std::filesystem::path const& path() const { return m_path; }
    void remove();

private:
    explicit PrivateFolder(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }

    std::filesystem::path m_path;
};

} // namespace zephrin
