/*
 * Sends JSON text through a Channel into a sink that accepts only parsed values, and checks what
 * arrives and what is held back.
 */
#include "base/json/strict_json.h"
#include "shell/invoke.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zephrin;
using namespace zephrin::shell;

namespace {

// A sink that takes only values, as the desktop's does.
class ValueSink final : public ChannelSink {
public:
    // It accepts everything, so a false result from send_text comes from the channel.
    bool send(uint32_t channel_id, std::string const& window_label, OrderedJson payload) override
    {
        sent.push_back(std::to_string(channel_id) + " " + window_label + " " + payload.dump());
        return true;
    }
    std::vector<std::string> sent;
};

} // namespace

TEST(Channel, a_payload_given_as_text_reaches_a_value_sink_as_read_in_its_own_order)
{
    auto sink = std::make_shared<ValueSink>();
    Channel channel(sink, 7, "main");
    EXPECT_TRUE(channel.send_text({ R"({"type":"event","b":1,"a":[true,null,"\u00e8"]})" }));
    ASSERT_EQ(sink->sent.size(), 1u);
    // Members keep their written order instead of being sorted, and the escaped letter arrives as
    // plain UTF-8.
    EXPECT_EQ(sink->sent[0], "7 main {\"type\":\"event\",\"b\":1,\"a\":[true,null,\"\u00e8\"]}");

    // One level more than MAX_DEPTH, balanced, so only the depth can be at fault.
    std::string too_deep(json::MAX_DEPTH + 1, '[');
    too_deep += std::string(json::MAX_DEPTH + 1, ']');
    for (auto const* refused : { "", "{", "{\"a\":1}x", too_deep.c_str() })
        EXPECT_FALSE(channel.send_text({ refused })) << refused;
    EXPECT_EQ(sink->sent.size(), 1u) << "nothing that does not read is passed on";
    EXPECT_FALSE(Channel().send_text({ "{}" })) << "a channel without a page";
}
