#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zephrin {

// What kind of failure an error is, so a caller can retry, classify or map it (an
// upload's transient failures, a device's return values, an HTTP status) without
// parsing its text.
enum class ErrorKind : unsigned char {
    Failed, // nothing more specific is known
    InvalidInput, // the request was refused before anything was done or sent
    NotFound,
    PermissionDenied,
    AlreadyExists,
    Unsupported,
    Io, // the operating system failed a read, write or other call
    Connect, // a host or proxy could not be reached or resolved
    Timeout,
    Tls,
    Proxy,
    Redirect, // too many, or to an address that is not allowed
    Protocol, // a peer spoke something we cannot read
    Body, // a file of a request body could not be read
    Cancelled,
};

// The error of fallible code: a text meant for a person, what kind of failure it is,
// and the OS error number where one caused it. Command bodies pass the message on
// unchanged as the rejection of the interface's call, so it is worded for the user
// where it can reach one.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Failed;
    // The errno value behind the failure; 0 when no OS call failed.
    int os_error = 0;
    // A code its producer documents, for callers that act on more than the kind (the
    // step at which an atomic file write failed); 0 when the producer gives none. Only
    // meaningful right where the producer's error is received.
    unsigned char detail = 0;

    static Error from(std::string text, ErrorKind kind = ErrorKind::Failed) { return Error { std::move(text), kind }; }
    // "<context>: <OS error> (os error N)", of kind Io unless the number says more.
    static Error from_errno(std::string_view context, int error_number);

    // The same failure told from further up: `context` goes before the message, and the
    // kind and the OS error stay, so a caller above can still classify what happened.
    [[nodiscard]] Error with_context(std::string_view context) &&
    {
        message.insert(0, context);
        return std::move(*this);
    }
    // The same failure told in another text that the caller made from the message.
    [[nodiscard]] Error with_message(std::string text) &&
    {
        message = std::move(text);
        return std::move(*this);
    }
    [[nodiscard]] Error with_context(std::string_view context) const& { return Error(*this).with_context(context); }
    [[nodiscard]] Error with_message(std::string text) const& { return Error(*this).with_message(std::move(text)); }
};

template<typename T> using ErrorOr = std::expected<T, Error>;

inline std::unexpected<Error> make_error(std::string text, ErrorKind kind = ErrorKind::Failed)
{
    return std::unexpected(Error { std::move(text), kind });
}

inline std::unexpected<Error> make_error(Error error) { return std::unexpected(std::move(error)); }

// "<text> (os error N)" for an errno value, the form every OS failure takes in our texts.
std::string os_error_text(int error_number);

// The kind an errno value stands for.
ErrorKind error_kind_of_errno(int error_number);

inline Error Error::from_errno(std::string_view context, int error_number)
{
    std::string text(context);
    if (!text.empty())
        text += ": ";
    text += os_error_text(error_number);
    return Error { std::move(text), error_kind_of_errno(error_number), error_number };
}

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

// TRY with context: an error goes up with `context` before its message, its kind and
// OS error kept.
//     auto bytes = TRY_WITH_CONTEXT(read_file(path), "Cannot read the manifest: ");
#define TRY_WITH_CONTEXT(expr, context)                                                                                \
    ({                                                                                                                 \
        auto&& _try_result = (expr);                                                                                   \
        if (!_try_result) [[unlikely]]                                                                                 \
            return std::unexpected(std::move(_try_result).error().with_context(context));                              \
        std::move(_try_result).value();                                                                                \
    })

// For calls whose failure would be a bug.
#define MUST(expr)                                                                                                     \
    ({                                                                                                                 \
        auto&& _must_result = (expr);                                                                                  \
        VERIFY(_must_result.has_value());                                                                              \
        std::move(_must_result).value();                                                                               \
    })
