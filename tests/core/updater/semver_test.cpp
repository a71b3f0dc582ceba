/*
 * Pins how version texts are read, written back and ordered. Texts that must parse go through v(),
 * which reports a failure and carries on, while the refusal test calls the parser itself.
 */
#include "core/updater/semver.h"

#include <gtest/gtest.h>

namespace zephrin::updater {
namespace {

    SemVer v(std::string_view text)
    {
        auto parsed = SemVer::parse(text);
        EXPECT_TRUE(parsed) << text;
        // A failed EXPECT does not stop the test, so a text that did not parse goes on as a
        // default SemVer.
        return parsed.value_or(SemVer {});
    }

    TEST(SemVer, reads_versions_with_pre_release_and_build_parts)
    {
        auto version = v("2.5.0-nightly.3+build.7");
        EXPECT_EQ(version.major, 2u);
        EXPECT_EQ(version.minor, 5u);
        EXPECT_EQ(version.patch, 0u);
        EXPECT_EQ(version.pre, "nightly.3");
        EXPECT_EQ(version.build, "build.7");
        EXPECT_EQ(version.to_string(), "2.5.0-nightly.3+build.7");
    }

    TEST(SemVer, refuses_texts_that_are_not_semantic_versions)
    {
        // The last text is 2^64, one more than an unsigned 64-bit number can hold.
        for (std::string_view text : { "", "2", "2.4", "2.4.0.1", "02.4.0", "2.4.0-", "2.4.0-01", "2.4.0+",
                 "2.4.0-a..b", "2.4.0-a_b", "v2.4.0", " 2.4.0", "2.4.0 ", "2.4.x", "18446744073709551616.0.0" }) {
            SCOPED_TRACE(text);
            EXPECT_FALSE(SemVer::parse(text));
        }
    }

    TEST(SemVer, orders_by_precedence_then_build_metadata)
    {
        // Each is below the next.
        std::string_view ascending[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
            "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+build.1", "1.0.0+build.2", "1.0.1", "1.2.0",
            "2.4.1", "2.5.0-nightly.3", "2.5.0", "10.0.0" };
        // Both directions are compared, so two versions that tie would fail. beta.2 before beta.11
        // shows numeric parts compared as numbers, not as text.
        for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
            SCOPED_TRACE(std::string(ascending[i]) + " < " + std::string(ascending[i + 1]));
            EXPECT_TRUE(v(ascending[i]) < v(ascending[i + 1]));
            EXPECT_FALSE(v(ascending[i + 1]) < v(ascending[i]));
        }
        // Build metadata counts for operator< but not for precedence.
        EXPECT_TRUE(compare_precedence(v("1.0.0+a"), v("1.0.0+b")) == 0);
        EXPECT_EQ(v("2.4.0"), v("2.4.0"));
    }

} // namespace
} // namespace zephrin::updater
