/*
 * Checks how a log record is turned into a line and which records reach the forwarder. A target is
 * cut for display at its path separator, and the level decides whether a record is passed on at
 * all.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <regex>

using namespace zephrin;

TEST(Log, webview_targets_are_shortened_only_at_a_path_separator)
{
    EXPECT_EQ(log::display_target("webview"), "webview");
    EXPECT_EQ(log::display_target("webview::console"), "webview");
    EXPECT_EQ(log::display_target("webviewx"), "webviewx");
    EXPECT_EQ(log::display_target("webview:console"), "webview:console");
    EXPECT_EQ(log::display_target("zephrin::tray"), "zephrin::tray");
}

TEST(Log, lines_carry_time_target_level_and_message)
{
    std::string line = log::format_line(log::Level::Warn, "webview::page", "slow frame");
    // The time changes from run to run, so only its shape is matched.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d\d:\d\d:\d\d\]\[webview\]\[WARN\] slow frame)"))) << line;
}

TEST(Log, records_below_warning_are_dropped)
{
    std::vector<std::string> forwarded;
    log::set_forwarder(
        [&](log::Level, std::string_view, std::string_view message) { forwarded.emplace_back(message); });
    log::info("test", "quiet");
    log::warn("test", "loud {}", 1);
    log::error("test", "louder");
    // The forwarder holds a reference to the local vector, so it must be removed before the test
    // returns.
    log::set_forwarder({});
    EXPECT_EQ(forwarded, (std::vector<std::string> { "loud 1", "louder" }));
}
