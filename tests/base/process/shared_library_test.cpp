#include "base/process/shared_library.h"

#include <gtest/gtest.h>

using namespace zephrin;

namespace {

// libm is on every system this builds on, and cos has a value to check.
constexpr char const* LIBRARY_WITH_COSINE = "libm.so.6";

} // namespace

TEST(SharedLibrary, a_function_found_by_name_is_the_library_s_own_and_can_be_called)
{
    auto library = SharedLibrary::open(LIBRARY_WITH_COSINE);
    ASSERT_TRUE(library) << library.error().message;
    auto cosine = library->function<double(double)>("cos");
    ASSERT_TRUE(cosine) << cosine.error().message;
    EXPECT_EQ((*cosine)(0.0), 1.0);
    EXPECT_EQ(library->name(), LIBRARY_WITH_COSINE);
}

TEST(SharedLibrary, a_missing_library_fails_naming_it)
{
    auto library = SharedLibrary::open("libzephrin-not-installed.so.0");
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().kind, ErrorKind::NotFound);
    EXPECT_NE(library.error().message.find("cannot load libzephrin-not-installed.so.0: "), std::string::npos)
        << library.error().message;
}

TEST(SharedLibrary, a_missing_function_fails_naming_it_and_the_library)
{
    auto library = SharedLibrary::open(LIBRARY_WITH_COSINE);
    ASSERT_TRUE(library) << library.error().message;
    auto missing = library->function<void()>("zephrin_no_such_function");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_NE(missing.error().message.find("libm.so.6 has no zephrin_no_such_function"), std::string::npos)
        << missing.error().message;
    // The next look-up is not failed by the last one's leftover loader error.
    EXPECT_TRUE(library->function<double(double)>("sin"));
}

TEST(SharedLibrary, a_variable_found_by_name_is_the_library_s_own)
{
    // lgamma leaves the sign of the gamma function in libm's signgam: -1 at -0.5.
    auto library = SharedLibrary::open(LIBRARY_WITH_COSINE);
    ASSERT_TRUE(library) << library.error().message;
    auto lgamma = library->function<double(double)>("lgamma");
    auto sign = library->variable<int>("signgam");
    ASSERT_TRUE(lgamma && sign);
    (*lgamma)(-0.5);
    EXPECT_EQ(**sign, -1);
    (*lgamma)(0.5);
    EXPECT_EQ(**sign, 1);
    EXPECT_FALSE(library->variable<int>("zephrin_no_such_variable"));
}

namespace {

// A library that the process cannot open on the first try (no descriptor was free),
// and can on the next.
struct Opened {
    int value;
};
int s_tries = 0;
ErrorOr<Opened> open_on_the_second_try()
{
    if (++s_tries == 1)
        return make_error("cannot load libzephrin-test.so.1: Too many open files", ErrorKind::NotFound);
    return Opened { 42 };
}

} // namespace

TEST(SharedLibrary, a_library_that_could_not_be_opened_keeps_the_reason_and_is_tried_again_by_the_next_call)
{
    auto failed = open_when_needed<open_on_the_second_try>();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot load libzephrin-test.so.1: Too many open files");
    EXPECT_EQ(library_failure<open_on_the_second_try>(), "cannot load libzephrin-test.so.1: Too many open files");
    auto const* opened = opened_when_needed<open_on_the_second_try>("the test library is unavailable");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->value, 42);
    EXPECT_EQ(library_failure<open_on_the_second_try>(), "");
    // Once open, it stays: no further try.
    EXPECT_EQ(opened_when_needed<open_on_the_second_try>("the test library is unavailable"), opened);
    EXPECT_EQ(s_tries, 2);
}
