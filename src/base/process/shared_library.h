#pragma once

#include "base/error.h"

#include <atomic>
#include <mutex>
#include <optional>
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
    // bound at once and kept to itself. Fails with the loader's reason: NotFound when the
    // library or one it needs is missing, the kind of the OS error when one stopped the
    // loader (no descriptor left), which the error keeps.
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

// A table of a library's functions, declared once from one list of their names: a
// member per function, named and typed as the library's header declares it, and
// `open(library)`, which finds them all or fails with the first that is missing.
//     #define SECCOMP_FUNCTIONS(F) F(seccomp_init) F(seccomp_release)
//     ZEPHRIN_LIBRARY_FUNCTIONS(SeccompFunctions, SECCOMP_FUNCTIONS);
//     ... SeccompFunctions::open("libseccomp.so.2") ... functions->seccomp_init(action)
#define ZEPHRIN_LIBRARY_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
#define ZEPHRIN_LIBRARY_FUNCTION_FOUND(name) table.name = TRY(library.function<decltype(::name)>(#name));
#define ZEPHRIN_LIBRARY_FUNCTIONS(Table, FUNCTIONS)                                                                    \
    struct Table {                                                                                                     \
        FUNCTIONS(ZEPHRIN_LIBRARY_FUNCTION_MEMBER)                                                                     \
        static ::zephrin::ErrorOr<Table> open(char const* library_name)                                                \
        {                                                                                                              \
            auto library = TRY(::zephrin::SharedLibrary::open(library_name));                                          \
            Table table;                                                                                               \
            FUNCTIONS(ZEPHRIN_LIBRARY_FUNCTION_FOUND)                                                                  \
            return table;                                                                                              \
        }                                                                                                              \
    }

namespace detail {

    // Where open_when_needed keeps one library's functions and why its last opening
    // failed.
    struct LibraryOpening {
        std::atomic<void const*> functions { nullptr };
        std::mutex mutex;
        std::optional<Error> failure;
        // The reason last said on standard error.
        std::string said;
    };

    // Says `reason` on standard error after `unavailable`, unless it is the one said last.
    void say_library_failure(LibraryOpening&, char const* unavailable, std::string const& reason);

    template<auto Open> LibraryOpening& library_opening()
    {
        static LibraryOpening opening;
        return opening;
    }

} // namespace detail

// The functions of a library as `Open` finds them, kept for the life of the process
// from the first call that opens it, from any thread. While it cannot be opened each
// call fails with the loader's reason: a library that is missing, or one the process
// had no descriptor left to open, is tried again by the next call, so a failure passes
// with its cause.
template<auto Open> ErrorOr<typename decltype(Open())::value_type const*> open_when_needed()
{
    using Functions = typename decltype(Open())::value_type;
    auto& opening = detail::library_opening<Open>();
    if (auto const* opened = opening.functions.load(std::memory_order_acquire))
        return static_cast<Functions const*>(opened);
    std::lock_guard lock(opening.mutex);
    if (auto const* opened = opening.functions.load(std::memory_order_relaxed))
        return static_cast<Functions const*>(opened);
    auto opened = Open();
    if (!opened) {
        opening.failure = opened.error();
        return std::unexpected(std::move(opened.error()));
    }
    auto const* functions = new Functions(std::move(*opened));
    opening.failure.reset();
    opening.functions.store(functions, std::memory_order_release);
    return functions;
}

// The same for a library whose functions stand in for those it was linked against,
// where a failure can only be a null: null while it cannot be opened. A reason is said
// on standard error after `unavailable` ("the HTTP client is unavailable") when it
// first comes, and library_failure<Open>() gives it to the caller's own error.
template<auto Open> auto const* opened_when_needed(char const* unavailable)
{
    auto opened = open_when_needed<Open>();
    if (!opened) {
        detail::say_library_failure(detail::library_opening<Open>(), unavailable, opened.error().message);
        return static_cast<typename decltype(Open())::value_type const*>(nullptr);
    }
    return *opened;
}

// Why the last call of open_when_needed<Open> found no library, with its kind and OS
// error; nothing once it is open, and before any call.
template<auto Open> std::optional<Error> library_failure()
{
    auto& opening = detail::library_opening<Open>();
    std::lock_guard lock(opening.mutex);
    return opening.failure;
}

} // namespace zephrin
