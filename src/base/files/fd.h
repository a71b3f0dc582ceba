#pragma once

#include "base/error.h"

#include <string_view>
#include <utility>

namespace zephrin {

// Sole owner of one file descriptor: it is closed exactly once, when the owner is
// destroyed or reset, unless release() hands it on first. Moving passes ownership and
// leaves the source empty. Not thread-safe; a descriptor shared between threads
// belongs to an object that states its own contract. A close() that fails is not
// reported: by then the descriptor is gone either way, and a write whose durability
// matters is checked with fsync before the close.
class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd`; a negative value stands for no descriptor, so the result of a failed
    // open() or socket() can be wrapped before it is checked.
    explicit UniqueFd(int fd)
        : m_fd(fd < 0 ? -1 : fd)
    {
    }
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    // -1 when empty.
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

    // Gives the descriptor up without closing it; the caller owns it from now on.
    [[nodiscard]] int release() { return std::exchange(m_fd, -1); }

    // Closes the descriptor held (if any) and takes `fd` instead. Resetting to the
    // descriptor already held keeps it open.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

// Writes all of `bytes` to the descriptor, again after an interrupted write. The error
// is the OS error alone (its text, kind and number); the caller says what was written.
ErrorOr<void> write_all(int fd, std::string_view bytes);

} // namespace zephrin
