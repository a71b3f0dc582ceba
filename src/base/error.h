#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

namespace zephrin {

// The error of fallible internal code: a text meant for a person. Command bodies
// pass it on unchanged as the rejection of the interface's call, so it is worded
// for the user where it can reach one.
struct Error {
    std::string message;

    static Error from(std::string text) { return Error { std::move(text) }; }
};

template<typename T> using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string text) { return std::unexpected(Error { std::move(text) }); }

[[noreturn]] inline void verification_failed(char const* expression, char const* file, int line)
{
    std::fprintf(stderr, "VERIFY(%s) failed at %s:%d\n", expression, file, line);
    std::fflush(stderr);
    std::abort();
}

} // namespace zephrin

// Invariants that hold in release builds too.
#define VERIFY(cond)                                                                                                   \
    do {                                                                                                               \
        if (!(cond)) [[unlikely]]                                                                                      \
            ::zephrin::verification_failed(#cond, __FILE__, __LINE__);                                                 \
    } while (0)

#define VERIFY_NOT_REACHED() ::zephrin::verification_failed("not reached", __FILE__, __LINE__)

// Propagates the error of an std::expected; the expression's value otherwise.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result) [[unlikely]]                                                                                 \
            return std::unexpected(std::move(_try_result).error());                                                    \
        std::move(_try_result).value();                                                                                \
    })

// For calls whose failure would be a bug.
#define MUST(expr)                                                                                                     \
    ({                                                                                                                 \
        auto&& _must_result = (expr);                                                                                  \
        VERIFY(_must_result.has_value());                                                                              \
        std::move(_must_result).value();                                                                               \
    })
