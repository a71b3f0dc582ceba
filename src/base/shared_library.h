#pragma once

#include "base/error.h"

#include <cstdio>
#include <string>
#include <utility>

namespace zephrin {

// A shared library opened when a feature first needs it rather than by the loader
// before main: every library linked to the program, and all that it brings, is mapped
// and relocated on each start whether the feature is used or not.
//
// A library once opened stays for the life of the process: one that registers GObject
// types (the tray's indicator) or keeps global state (an HTTP stack) cannot be unloaded
// safely, so there is no close. The handle is a plain value; copies name the same
// library. Opening and looking up are safe from any thread (the dynamic loader takes its
// own lock).
class SharedLibrary {
public:
    // Opens `name` ("libfoo.so.1", found like a linked library is) with its symbols
    // bound at once and kept to itself. Fails (NotFound) with the loader's reason when
    // the library or one it needs is missing.
    [[nodiscard]] static ErrorOr<SharedLibrary> open(std::string const& name);

    // The function called `name`, typed as the caller declares it; NotFound when the
    // library has no such symbol (an older version than the one built against).
    template<typename Function> [[nodiscard]] ErrorOr<Function*> function(char const* name) const
    {
        return reinterpret_cast<Function*>(TRY(address_of(name)));
    }

    // The variable called `name`, as the caller declares its type; NotFound as above.
    template<typename Variable> [[nodiscard]] ErrorOr<Variable*> variable(char const* name) const
    {
        return static_cast<Variable*>(TRY(address_of(name)));
    }

    std::string const& name() const { return m_name; }

private:
    SharedLibrary(void* handle, std::string name)
        : m_handle(handle)
        , m_name(std::move(name))
    {
    }

    [[nodiscard]] ErrorOr<void*> address_of(char const* name) const;

    void* m_handle = nullptr;
    std::string m_name;
};

// The functions of a library as `Open` finds them, made by the first call from any
// thread (a static's initialisation runs once) and kept for the life of the process;
// null when the library cannot be opened, which is said once on standard error after
// `unavailable` ("the HTTP client is unavailable").
template<auto Open> auto const* opened_once(char const* unavailable)
{
    using Functions = typename decltype(Open())::value_type;
    static Functions const* const functions = [unavailable]() -> Functions const* {
        auto opened = Open();
        if (!opened) {
            std::fprintf(stderr, "%s: %s\n", unavailable, opened.error().message.c_str());
            return nullptr;
        }
        return new Functions(std::move(*opened));
    }();
    return functions;
}

} // namespace zephrin
