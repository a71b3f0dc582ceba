#include "base/process/shared_library.h"
#include "support/no_new_descriptors.h"

#include <cerrno>
#include <dlfcn.h>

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

// A library the loader could not open for want of a descriptor is not a missing one: the
// error keeps the OS error and its kind, so a caller can tell the two apart.
TEST(SharedLibrary, a_library_that_could_not_be_opened_for_want_of_a_descriptor_keeps_that_os_error)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks need the descriptors this test takes";
#endif
    // One that nothing in this test program loads, so the loader must open its file.
    constexpr char const* UNLOADED = "libexpat.so.1";
    if (dlopen(UNLOADED, RTLD_NOW | RTLD_NOLOAD))
        GTEST_SKIP() << UNLOADED << " is loaded already";
    auto library = [&] {
        test_support::NoNewDescriptors full;
        return SharedLibrary::open(UNLOADED);
    }();
    ASSERT_FALSE(library);
    EXPECT_EQ(library.error().os_error, EMFILE) << library.error().message;
    EXPECT_EQ(library.error().kind, error_kind_of_errno(EMFILE));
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
        return std::unexpected(
            Error { "cannot load libzephrin-test.so.1: Too many open files", ErrorKind::Io, EMFILE });
    return Opened { 42 };
}

} // namespace

TEST(SharedLibrary, a_library_that_could_not_be_opened_keeps_the_reason_and_is_tried_again_by_the_next_call)
{
    auto failed = open_when_needed<open_on_the_second_try>();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot load libzephrin-test.so.1: Too many open files");
    auto kept = library_failure<open_on_the_second_try>();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->message, "cannot load libzephrin-test.so.1: Too many open files");
    EXPECT_EQ(kept->kind, ErrorKind::Io);
    EXPECT_EQ(kept->os_error, EMFILE);
    auto const* opened = opened_when_needed<open_on_the_second_try>("the test library is unavailable");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->value, 42);
    EXPECT_FALSE(library_failure<open_on_the_second_try>());
    // Once open, it stays: no further try.
    EXPECT_EQ(opened_when_needed<open_on_the_second_try>("the test library is unavailable"), opened);
    EXPECT_EQ(s_tries, 2);
}
