#include "base/process/shared_library.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fmt/format.h>
#include <string_view>

namespace zephrin {

namespace {

    // dlerror's text belongs to the calling thread and is reset by the next call.
    std::string loader_error()
    {
        char const* text = dlerror();
        return text ? text : "unknown error";
    }

    // The loader keeps no errno for the caller: a system call that stopped it is told only
    // as the OS error's text at the end of its reason.
    int os_error_of(std::string_view reason)
    {
        for (int error : { ENOENT, EMFILE, ENFILE, ENOMEM, EACCES, EPERM }) {
            std::string_view text = std::strerror(error);
            if (reason.size() > text.size() + 2 && reason.ends_with(text)
                && reason.substr(reason.size() - text.size() - 2, 2) == ": ")
                return error;
        }
        return 0;
    }

} // namespace

ErrorOr<SharedLibrary> SharedLibrary::open(std::string const& name)
{
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        auto reason = loader_error();
        // A process out of descriptors or memory, or refused the file, fails with that
        // kind and OS error; anything else (no such file, one the loader could read but
        // not use) is a library not found.
        int const os_error = os_error_of(reason);
        auto kind = os_error && os_error != ENOENT ? error_kind_of_errno(os_error) : ErrorKind::NotFound;
        return std::unexpected(Error { fmt::format("cannot load {}: {}", name, reason), kind, os_error });
    }
    return SharedLibrary(handle, name);
}

ErrorOr<void*> SharedLibrary::address_of(char const* symbol) const
{
    dlerror();
    void* address = dlsym(m_handle, symbol);
    // A symbol may be null itself; only dlerror tells a missing one apart.
    if (!address)
        return make_error(fmt::format("{} has no {}: {}", m_name, symbol, loader_error()), ErrorKind::NotFound);
    return address;
}

namespace detail {

    void say_library_failure(LibraryOpening& opening, char const* unavailable, std::string const& reason)
    {
        std::lock_guard lock(opening.mutex);
        if (reason == opening.said)
            return;
        std::fprintf(stderr, "%s: %s\n", unavailable, reason.c_str());
        opening.said = reason;
    }

} // namespace detail

} // namespace zephrin
