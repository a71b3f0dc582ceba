#include "base/atomic_file.h"

#include "base/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin {

ErrorOr<void> write_file_atomically(
    std::filesystem::path const& target, std::string_view contents, AtomicWriteOptions const& options)
{
    auto folder = target.parent_path();
    std::string temp_name = options.temp_name.value_or(fmt::format(".{}.{}.tmp", target.filename().string(), getpid()));
    auto temp = (folder.empty() ? std::filesystem::path(".") : folder) / temp_name;

    auto fail = [&](char const* what, std::filesystem::path const& path) {
        int saved = errno;
        return make_error(Error::from_errno(fmt::format("{} {}", what, path.string()), saved));
    };

    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode));
    if (!fd)
        return fail("Cannot create", temp);
    // An existing temporary file keeps its old mode through O_CREAT; set it explicitly.
    ::fchmod(fd.get(), options.mode);

    size_t written = 0;
    while (written < contents.size()) {
        ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto error = fail("Cannot write", temp);
            ::unlink(temp.c_str());
            return error;
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        auto error = fail("Cannot flush", temp);
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        auto error = fail("Cannot replace", target);
        ::unlink(temp.c_str());
        return error;
    }
    // Make the rename itself durable.
    if (UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
        ::fsync(dir.get());
    return {};
}

} // namespace zephrin
