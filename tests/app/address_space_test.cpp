/*
 * Checks when a start is refused because the address space is limited too tightly, and what the
 * refusal says. The limits near the edge are computed with address_space_needed_mib, so the rows
 * hold when the needed amount changes.
 */
#include "app/address_space.h"

#include <gtest/gtest.h>

#include <string>

using namespace zephrin::app;

namespace {

constexpr uint64_t MIB = 1024 * 1024;

// Turns the filled buffer into a string by the returned length, without counting on a closing
// zero. No value means the start goes on.
std::optional<std::string> refusal(std::optional<uint64_t> limit, StartBackend backend, unsigned processors)
{
    char text[256];
    auto length = address_space_refusal(text, sizeof text, limit, backend, processors);
    if (!length)
        return std::nullopt;
    return std::string(text, *length);
}

} // namespace

TEST(AddressSpace, a_start_is_refused_below_what_it_needs_and_the_text_names_the_limit)
{
    struct Case {
        std::optional<uint64_t> limit;
        StartBackend backend;
        unsigned processors;
        char const* expected; // null: the start goes on
    };
    uint64_t const headless_2 = address_space_needed_mib(StartBackend::Headless, 2);
    uint64_t const desktop_2 = address_space_needed_mib(StartBackend::Desktop, 2);
    // The edge is exact: one byte below the need is refused, the need itself is enough. 300 MiB
    // and 5 bytes is shown as 300, rounded down. What is just enough for headless is refused on
    // the desktop.
    Case const cases[] = {
        { std::nullopt, StartBackend::Desktop, 2, nullptr },
        { 64 * MIB, StartBackend::Headless, 2,
            "cannot start the program: its address space is limited to 64 MiB (ulimit -v), and a start with "
            "--headless needs " },
        { 300 * MIB + 5, StartBackend::Headless, 2, "limited to 300 MiB" },
        { headless_2 * MIB - 1, StartBackend::Headless, 2, "with 2 processors" },
        { headless_2 * MIB, StartBackend::Headless, 2, nullptr },
        { headless_2 * MIB, StartBackend::Desktop, 2, "a start on the desktop needs" },
        { desktop_2 * MIB, StartBackend::Desktop, 2, nullptr },
        { desktop_2 * MIB, StartBackend::Desktop, 64, "with 64 processors" },
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(testing::Message() << (each.limit ? *each.limit : 0) << " bytes, " << each.processors);
        auto text = refusal(each.limit, each.backend, each.processors);
        if (!each.expected) {
            EXPECT_FALSE(text) << *text;
            continue;
        }
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(each.expected), std::string::npos) << *text;
        EXPECT_EQ(text->back(), '\n');
    }
}

TEST(AddressSpace, each_processor_adds_a_workers_share)
{
    EXPECT_LT(address_space_needed_mib(StartBackend::Headless, 1), address_space_needed_mib(StartBackend::Headless, 8));
    // Even 64 processors headless need less than the desktop with one.
    EXPECT_LT(address_space_needed_mib(StartBackend::Headless, 64), address_space_needed_mib(StartBackend::Desktop, 1));
}
