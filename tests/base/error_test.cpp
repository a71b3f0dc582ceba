/*
 * Follows an Error on its way up through callers: the text gains a prefix or is replaced, while
 * the kind and OS error number stay. The three helpers form a small call chain, through which the
 * last test sends first a value and then a failure.
 */
#include "base/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace zephrin {
namespace {

    ErrorOr<int> fails_with(Error error) { return make_error(std::move(error)); }

    // Kept out of line: inlined into each other, gcc takes the value of an error result
    // for uninitialised (a false -Wmaybe-uninitialized at -O2).
    [[gnu::noinline]] ErrorOr<int> read_twice(ErrorOr<int> inner)
    {
        // On an error the macro returns from this function with the context put in front, so the
        // doubling happens only for a value.
        int value = TRY_WITH_CONTEXT(std::move(inner), "Cannot read the manifest: ");
        return value * 2;
    }

    // Two levels of context, as a command over a store over a file write would add.
    [[gnu::noinline]] ErrorOr<int> outer(ErrorOr<int> inner)
    {
        return TRY_WITH_CONTEXT(read_twice(std::move(inner)), "Failed to load: ");
    }

} // namespace

TEST(Error, context_goes_before_the_message_and_the_kind_and_os_error_stay)
{
    struct Case {
        Error original;
        char const* context;
        char const* expected;
    };
    // A null expectation means context plus original message, worked out in the loop, because the
    // system supplies the text for an OS error.
    Case const cases[] = {
        { Error::from_errno("open /p", ENOENT), "Cannot read: ", nullptr },
        { Error::from_errno("", EACCES), "Cannot write ssh.json: ", nullptr },
        { Error::from("bad length", ErrorKind::Protocol), "Parse failed: ", "Parse failed: bad length" },
        { Error::from("x", ErrorKind::Timeout), "", "x" },
    };
    for (auto const& c : cases) {
        // with_context is called on an rvalue, so a copy is used up and the original stays for
        // comparison.
        Error copy = c.original;
        Error wrapped = std::move(copy).with_context(c.context);
        std::string expected = c.expected ? c.expected : std::string(c.context) + c.original.message;
        EXPECT_EQ(wrapped.message, expected);
        EXPECT_EQ(wrapped.kind, c.original.kind) << expected;
        EXPECT_EQ(wrapped.os_error, c.original.os_error) << expected;
    }
}

TEST(Error, a_new_text_keeps_the_kind_and_os_error)
{
    Error wrapped = Error::from_errno("rename", EROFS).with_message("Updater not available. Try later.");
    EXPECT_EQ(wrapped.message, "Updater not available. Try later.");
    EXPECT_EQ(wrapped.kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(wrapped.os_error, EROFS);
}

TEST(Error, try_with_context_passes_a_value_on_and_wraps_an_error_at_each_level)
{
    // 21 is doubled once by read_twice and passed on unchanged by outer, giving 42.
    EXPECT_EQ(outer(21), 42);

    auto failed = outer(fails_with(Error::from_errno("/m.json", ENOSPC)));
    ASSERT_FALSE(failed.has_value());
    // The inner function adds its context first, so the outermost one ends up at the front.
    EXPECT_EQ(failed.error().message,
        "Failed to load: Cannot read the manifest: " + Error::from_errno("/m.json", ENOSPC).message);
    EXPECT_EQ(failed.error().kind, ErrorKind::Io);
    EXPECT_EQ(failed.error().os_error, ENOSPC);
}

} // namespace zephrin
