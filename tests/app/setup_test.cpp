#include "app/setup.h"

#include <gtest/gtest.h>

using namespace zephrin;

TEST(DeepLinks, an_argument_is_a_deep_link_when_it_begins_with_the_scheme_and_two_slashes)
{
    struct Case {
        std::string_view argument;
        bool deep_link;
    };
    Case const cases[] = {
        { "veltrix-zephrin://chat/1", true },
        { "veltrix-zephrin://", true },
        { "VELTRIX-ZEPHRIN://chat", false },
        { "veltrix-zephrin:chat", false },
        { "veltrix-zephrin:/chat", false },
        { "veltrix-zephrin", false },
        { "veltrix://chat", false },
        { "xveltrix-zephrin://chat", false },
        { "", false },
    };
    for (auto const& [argument, deep_link] : cases)
        EXPECT_EQ(app::is_deep_link(argument, "veltrix-zephrin"), deep_link) << argument;
}

TEST(DeepLinks, the_desktop_entry_quotes_the_program_path)
{
    auto entry = app::deep_link_desktop_entry("Zephrin", "/opt/my apps/zeph\"rin$%\\x", "veltrix-zephrin");
    EXPECT_NE(entry.find("Exec=\"/opt/my apps/zeph\\\\\"rin\\\\$%%\\\\\\\\x\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/veltrix-zephrin;\n"), std::string::npos);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
}
