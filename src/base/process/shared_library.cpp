#include "base/process/shared_library.h"

#include <cstdio>
#include <dlfcn.h>
#include <fmt/format.h>

namespace zephrin {

namespace {

    // dlerror's text belongs to the calling thread and is reset by the next call.
    std::string loader_error()
    {
        char const* text = dlerror();
        return text ? text : "unknown error";
    }

} // namespace

ErrorOr<SharedLibrary> SharedLibrary::open(std::string const& name)
{
    dlerror();
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return make_error(fmt::format("cannot load {}: {}", name, loader_error()), ErrorKind::NotFound);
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
