#pragma once

#include "base/error.h"

#include <string>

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

} // namespace zephrin
