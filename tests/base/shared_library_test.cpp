#include "base/shared_library.h"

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
