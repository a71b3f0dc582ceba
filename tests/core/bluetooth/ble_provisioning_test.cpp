/*
 * Tests the provisioning commands over a connected link: listing and joining WiFi networks,
 * reading connections, setting and reading the IP configuration, and the device and host names. A
 * scripted appliance answers writes with notifications on the characteristic that was written, and
 * the tests compare the exact request texts as well as the results. The WiFi list and the network
 * info first ask for everything in one request and, when that stays unanswered, fall back to
 * pages, by index for the one and by byte offset for the other. Replies may be cut at any byte, so
 * the pieces are joined before they are decoded.
 */
#include "base/json/json_record.h"
#include "core/bluetooth/fake_appliance.h"

#include <gmock/gmock.h>

using namespace zephrin;
using namespace zephrin::bluetooth;
using namespace zephrin::bluetooth::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Both the requests for the WiFi list and their replies use this characteristic.
std::string const LIST = uuid_of('3');

// The name goes into the JSON as it is, so it must hold nothing that needs escaping.
std::string network(std::string name) { return R"({"network":")" + name + R"(","channel":"6"})"; }

// An appliance that ignores the full-list request and answers each page request from
// `pages`, keyed by index.
void answer_pages(BleFixture& ble, std::map<std::string, std::string> pages)
{
    // The pages are captured by value, because the handler outlives this call and its argument.
    ble.appliance->on_write = [pages](FakeDevice& device, Write const& write) {
        if (write.uuid != LIST)
            return;
        auto parsed = MUST(json::parse_text(write.value));
        // The full-list request has no index. Leaving it unanswered is what sends the manager on
        // to paging.
        if (!parsed.contains("index"))
            return;
        // An index that is not in `pages` gets no reply either, which is how a test plays a box
        // that falls silent.
        auto found = pages.find(parsed["index"].get<std::string>());
        if (found != pages.end())
            device.notify(LIST, found->second, 20ms);
    };
}

TEST(BleWifiList, a_full_list_is_returned_as_sent_repeats_included)
{
    BleFixture ble;
    ble.connect();
    // The first notification is not complete JSON, so the manager has to wait for the second. A
    // record may be an object or an array; in an array the position names the field, so "11" in
    // third place is the channel and "WPA2" in seventh the security.
    ble.appliance->on_write = [](FakeDevice& device, Write const&) {
        device.notify(LIST, R"([{"network":"Home","signal":"-40"},)", 10ms);
        device.notify(LIST, R"(["Home",null,"11",null,null,null,"WPA2"]] )", 20ms);
    };
    auto networks = ble.run(ble.manager.list_wifi_networks()).value();
    // Fields that were not sent come out as null. Both "Home" records stay, since a full list is
    // passed on without dropping repeats.
    EXPECT_EQ(json::write_text(networks),
        R"([{"network":"Home","mode":null,"channel":null,"rate":null,"signal":"-40","bars":null,"security":null},)"
        R"({"network":"Home","mode":null,"channel":"11","rate":null,"signal":null,"bars":null,"security":"WPA2"}])");
    EXPECT_THAT(ble.appliance->writes_to(LIST), ElementsAre(R"({"all":true,"refresh":true})"));
    EXPECT_THAT(
        ble.lines(LogLevel::Info), ElementsAre("Starting WiFi network scan", "Full-list protocol returned 2 networks"));
    EXPECT_EQ(ble.appliance->unsubscribes, 1);
}

TEST(BleWifiList, a_full_list_wrapped_in_an_object_is_malformed_and_not_paged)
{
    BleFixture ble;
    ble.connect();
    // This is complete JSON of the wrong shape. It proves that the box knows the full-list
    // request, so the result is an error and the single write shows that paging was not tried.
    ble.answer(LIST, { R"({"networks":[]})" });
    EXPECT_THAT(ble.run(ble.manager.list_wifi_networks()).error().message,
        StartsWith("Failed to list WiFi networks: Invalid response: Malformed network list: invalid type: map"));
    EXPECT_EQ(ble.appliance->writes_to(LIST).size(), 1u);
}

TEST(BleWifiList, paging_asks_each_index_with_its_exact_request_until_the_end_marker)
{
    BleFixture ble;
    ble.connect();
    // A skip record settles its index without adding a network, so four answered positions give
    // two networks.
    answer_pages(ble, { { "0", network("A") }, { "1", R"({"skip":true})" }, { "2", network("B") }, { "3", "end" } });
    auto networks = ble.run(ble.manager.list_wifi_networks()).value();
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[1].network, "B");
    // The index travels as a string, and only the request for index 0 asks for a fresh scan; the
    // later ones read on in the same list.
    EXPECT_THAT(ble.appliance->writes_to(LIST),
        ElementsAre(R"({"all":true,"refresh":true})", R"({"index":"0","refresh":true})",
            R"({"index":"1","refresh":false})", R"({"index":"2","refresh":false})",
            R"({"index":"3","refresh":false})"));
    EXPECT_THAT(ble.lines(LogLevel::Info),
        ElementsAre("Starting WiFi network scan", "Box lacks the full-list protocol — using per-index paging",
            "End of network list (2 found)"));
}

TEST(BleWifiList, a_repeated_network_settles_its_index_and_later_networks_are_kept)
{
    BleFixture ble;
    ble.connect();
    // Index 3 repeats "B". That answer counts as given: it is neither added again nor asked for
    // again, and it does not end the list, so "D" at index 4 is still found.
    answer_pages(ble,
        { { "0", network("A") }, { "1", network("B") }, { "2", network("C") }, { "3", network("B") },
            { "4", network("D") }, { "5", "end" } });
    auto networks = ble.run(ble.manager.list_wifi_networks()).value();
    std::vector<std::string> names;
    for (auto const& n : networks)
        names.push_back(n.network);
    EXPECT_THAT(names, ElementsAre("A", "B", "C", "D"));
    EXPECT_TRUE(ble.lines(LogLevel::Warn).empty());
}

TEST(BleWifiList, paging_stops_after_twenty_positions)
{
    BleFixture ble;
    ble.connect();
    std::map<std::string, std::string> pages;
    // There are 25 pages and no end marker, so only the limit of 20 positions, index 0 to 19, can
    // end the paging.
    for (int i = 0; i < 25; ++i)
        pages[std::to_string(i)] = network("N" + std::to_string(i));
    answer_pages(ble, pages);
    EXPECT_EQ(ble.run(ble.manager.list_wifi_networks()).value().size(), 20u);
    auto requests = ble.appliance->writes_to(LIST);
    EXPECT_EQ(requests.back(), R"({"index":"19","refresh":false})");
    EXPECT_EQ(requests.back().size(), 30u);
    EXPECT_EQ(ble.lines(LogLevel::Info).back(), "Found 20 WiFi networks");
}

TEST(BleWifiList, unanswered_pages_are_retried_then_given_up)
{
    BleFixture ble;
    ble.connect();
    answer_pages(ble, {});
    EXPECT_EQ(ble.run(ble.manager.list_wifi_networks()).error().message,
        "Failed to list WiFi networks: Timeout waiting for response");
    EXPECT_THAT(ble.lines(LogLevel::Warn), ElementsAre("List timed out on first request with no networks"));
    // One full-list request and two requests for index 0.
    EXPECT_EQ(ble.appliance->writes_to(LIST).size(), 3u);

    // A fresh fixture, so that the writes and log lines of the silent box do not mix with those of
    // this one.
    BleFixture later;
    later.connect();
    // "end" with a line end is no end marker.
    answer_pages(later, { { "0", network("A") }, { "1", network("B") }, { "2", "end\n" } });
    // Giving up after some networks were found is a success with a shorter list; with none found,
    // as above, it is an error.
    EXPECT_EQ(later.run(later.manager.list_wifi_networks()).value().size(), 2u);
    EXPECT_THAT(later.lines(LogLevel::Warn), ElementsAre("Giving up at index 2 after retries; returning 2 networks"));
}

TEST(BleWifiList, a_record_split_over_notifications_and_a_character_split_between_them_are_joined)
{
    BleFixture ble;
    ble.connect();
    // The two bytes of one character, C3 and A9, arrive in different notifications. Decoding each
    // piece alone would fail, and the noise between them comes from another characteristic and
    // must stay out of the joined text.
    ble.appliance->on_write = [](FakeDevice& device, Write const& write) {
        if (write.value.find("\"index\":\"0\"") != std::string::npos) {
            device.notify(LIST, "{\"network\":\"Caf\xc3", 10ms);
            device.notify(uuid_of('6'), "noise", 20ms);
            device.notify(LIST, "\xa9\"}", 30ms);
        } else if (write.value.find("index") != std::string::npos) {
            // Reached for index 1 and later. The full-list request does not contain the word
            // "index" and stays unanswered.
            device.notify(LIST, "end", 10ms);
        }
    };
    auto networks = ble.run(ble.manager.list_wifi_networks()).value();
    ASSERT_EQ(networks.size(), 1u);
    EXPECT_EQ(networks[0].network, "Caf\xc3\xa9");
}

TEST(BleWifiJoin, credentials_are_sent_as_their_document_and_the_password_is_never_logged)
{
    BleFixture ble;
    ble.connect();
    // The reply repeats the password, so writing a raw reply to the log would expose it just as
    // the request would. The caller still gets the reply unchanged.
    ble.answer(uuid_of('1'), { "OK joined s3cret\"\\" });
    auto reply = ble.run(ble.manager.send_wifi_credentials({ "Caf\xc3\xa9 \"net\"\n", "s3cret\"\\" }));
    EXPECT_EQ(reply.value(), "OK joined s3cret\"\\");
    // The quotes, the newline and the backslash are escaped, while the accented character stays as
    // its UTF-8 bytes.
    EXPECT_THAT(ble.appliance->writes_to(uuid_of('1')),
        ElementsAre("{\"username\":\"Caf\xc3\xa9 \\\"net\\\"\\n\",\"password\":\"s3cret\\\"\\\\\"}"));
    // Looks at the lines of every level and for the start of the password only, so an escaped form
    // would be caught as well.
    for (auto const& line : ble.log)
        EXPECT_EQ(line.text.find("s3cret"), std::string::npos) << line.text;
}

TEST(BleWifiJoin, an_unanswered_join_warns_and_fails_with_the_timeout)
{
    BleFixture ble;
    ble.connect();
    EXPECT_EQ(ble.run(ble.manager.send_wifi_credentials({ "Home", "pw" })).error().message,
        "Failed to send WiFi credentials: Timeout waiting for response");
    // A join is given 30 s to answer.
    EXPECT_EQ(ble.elapsed(), 30s);
    EXPECT_THAT(ble.lines(LogLevel::Warn), ElementsAre("Timeout waiting for WiFi response"));
}

TEST(BleWifiJoin, a_change_request_writes_every_key_and_holds_the_link_two_seconds_after_the_reply)
{
    BleFixture ble;
    ble.connect();
    // The reply comes after 100 ms and the link is then held for 2 s, which makes the 2100 ms
    // checked below.
    ble.answer(uuid_of('5'), { "changing" }, 100ms);
    EXPECT_EQ(ble.run(ble.manager.change_wifi_network({ "forget", {}, {} })).value(), "changing");
    // Values that were not given are written as null and not left out.
    EXPECT_THAT(
        ble.appliance->writes_to(uuid_of('5')), ElementsAre(R"({"action":"forget","ssid":null,"password":null})"));
    EXPECT_EQ(ble.elapsed(), 2100ms);
}

TEST(BleWifiJoin, the_address_request_is_fixed_and_its_reply_trimmed)
{
    BleFixture ble;
    ble.connect();
    // Spaces and line ends around the address are removed, unlike in the reply to a change
    // request, which is returned as it came.
    ble.answer(uuid_of('4'), { "  192.168.1.20\r\n" });
    EXPECT_EQ(ble.run(ble.manager.get_ip_address()).value(), "192.168.1.20");
    EXPECT_THAT(ble.appliance->writes_to(uuid_of('4')), ElementsAre(R"({"offset":"0"})"));
}

TEST(BleNetworkInfo, offset_paging_asks_by_byte_offset_until_the_text_reads)
{
    BleFixture ble;
    ble.connect();
    std::string document = R"([{"TYPE":"wifi","STATE":"connected","CONNECTION":"Home","DEVICE":"wlan0"} )";
    // Pads the list with spaces to 180 * 2 + 57 = 417 bytes, with the closing bracket last. The
    // pages hold 180, 180 and 57 bytes, and the text cannot be read as JSON before the third has
    // arrived.
    document += std::string(180 * 2 + 57 - document.size() - 1, ' ') + "]";
    ble.appliance->on_write = [document](FakeDevice& device, Write const& write) {
        auto parsed = MUST(json::parse_text(write.value));
        // The request for everything carries no offset and stays unanswered, so the manager turns
        // to paging.
        if (!parsed.contains("offset"))
            return;
        auto offset = std::stoul(parsed["offset"].get<std::string>());
        if (offset >= document.size())
            return;
        device.notify(uuid_of('6'), document.substr(offset, 180), 10ms);
    };
    auto connections = ble.run(ble.manager.get_network_info()).value();
    EXPECT_EQ(
        json::write_text(connections), R"([{"TYPE":"wifi","STATE":"connected","CONNECTION":"Home","DEVICE":"wlan0"}])");
    // Each offset is the number of bytes received so far. After 360 the text reads, so no request
    // for offset 417 follows.
    EXPECT_THAT(ble.appliance->writes_to(uuid_of('6')),
        ElementsAre(R"({"all":true})", R"({"offset":"0"})", R"({"offset":"180"})", R"({"offset":"360"})"));
}

TEST(BleNetworkInfo, a_character_split_between_pages_is_joined)
{
    BleFixture ble;
    ble.connect();
    std::string document = "[[\"wifi\",\"up\",\"Caf\xc3\xa9\",null]]";
    // One past the byte C3, so the first page ends in the middle of the character and the second
    // begins with A9.
    auto cut = document.find('\xc3') + 1;
    ble.appliance->on_write = [document, cut](FakeDevice& device, Write const& write) {
        // Offset 0 gets the first piece and any other offset the rest, so the test does not depend
        // on how the manager counts the half character.
        if (write.value == R"({"offset":"0"})")
            device.notify(uuid_of('6'), document.substr(0, cut), 10ms);
        else if (write.value.find("offset") != std::string::npos)
            device.notify(uuid_of('6'), document.substr(cut), 10ms);
    };
    auto connections = ble.run(ble.manager.get_network_info()).value();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].connection, "Caf\xc3\xa9");
}

TEST(BleNetworkInfo, a_list_that_cannot_be_read_is_an_error_not_an_empty_list)
{
    BleFixture ble;
    ble.connect();
    // Complete JSON, but an object where a list is due. An empty list in its place would look like
    // a box without connections.
    ble.answer(uuid_of('6'), { R"({"TYPE":"wifi"})" });
    EXPECT_THAT(ble.run(ble.manager.get_network_info()).error().message,
        StartsWith("Failed to get network info: Invalid response: Malformed network info: invalid type: map"));
    EXPECT_EQ(ble.lines(LogLevel::Warn).size(), 1u);
}

TEST(BleIpConfig, configuration_requests_carry_all_six_keys_in_order)
{
    BleFixture ble;
    ble.connect();
    ble.answer(uuid_of('7'), { "ok", "ok", "ok" });
    // The last field, left unset here, is the interface, for which the request names eth0.
    EXPECT_EQ(
        ble.run(ble.manager.configure_static_ip({ "10.0.0.5", "255.255.255.0", "10.0.0.1", "1.1.1.1", {} })).value(),
        "ok");
    ble.answer(uuid_of('7'), { "ok", "ok" });
    EXPECT_EQ(ble.run(ble.manager.configure_dhcp(std::nullopt)).value(), "ok");
    ble.answer(uuid_of('7'), { "ok" });
    // Only a missing interface is replaced by eth0; an empty one that was given is sent as it is.
    EXPECT_EQ(ble.run(ble.manager.configure_dhcp(std::string(""))).value(), "ok");
    EXPECT_THAT(ble.appliance->writes_to(uuid_of('7')),
        ElementsAre(
            R"({"action":"configure_static","interface":"eth0","ip":"10.0.0.5","subnetMask":"255.255.255.0","gateway":"10.0.0.1","dns":"1.1.1.1"})",
            R"({"action":"configure_dhcp","interface":"eth0","ip":null,"subnetMask":null,"gateway":null,"dns":null})",
            R"({"action":"configure_dhcp","interface":"","ip":null,"subnetMask":null,"gateway":null,"dns":null})"));
}

TEST(BleIpConfig, the_configuration_is_returned_once_its_notifications_read_as_a_list)
{
    BleFixture ble;
    ble.connect();
    // None of the three pieces is complete JSON before the last one, so the manager has to keep
    // collecting until the joined text reads.
    ble.appliance->on_write = [](FakeDevice& device, Write const&) {
        device.notify(uuid_of('7'), R"([{"name":"lan","type":"ethernet",)", 10ms);
        device.notify(uuid_of('7'), R"("device":"eth0","ip":"10.0.0.5",)", 20ms);
        device.notify(uuid_of('7'), R"("gateway":"10.0.0.1","dns":"1.1.1.1"}])", 30ms);
    };
    auto configurations = ble.run(ble.manager.get_ip_configuration()).value();
    ASSERT_EQ(configurations.size(), 1u);
    EXPECT_EQ(configurations[0].device, "eth0");
    // Reading the configuration sends null for the interface; the eth0 default belongs to the
    // configure requests.
    EXPECT_THAT(ble.appliance->writes_to(uuid_of('7')),
        ElementsAre(
            R"({"action":"get_config","interface":null,"ip":null,"subnetMask":null,"gateway":null,"dns":null})"));
    EXPECT_EQ(ble.lines(LogLevel::Info).back(), "Parsed 1 network configurations");
}

TEST(BleIpConfig, error_replies_and_unreadable_replies_fail_the_read)
{
    BleFixture ble;
    ble.connect();
    // An error reply fails the read with its own text and is not taken for the start of an
    // unfinished list.
    ble.answer(uuid_of('7'), { "ERROR: busy" });
    EXPECT_EQ(ble.run(ble.manager.get_ip_configuration()).error().message,
        "Failed to get IP configuration: Invalid response: ERROR: busy");
    // This is valid JSON, but the record lacks the other keys. It does not read as a
    // configuration, so the manager waits for more until the time runs out.
    ble.answer(uuid_of('7'), { R"([{"name":"lan"}])" });
    // Keeps the first exchange out of the 10 s measured below.
    ble.restart_stopwatch();
    EXPECT_EQ(ble.run(ble.manager.get_ip_configuration()).error().message,
        "Failed to get IP configuration: Timeout waiting for response");
    EXPECT_EQ(ble.elapsed(), 10s);
}

TEST(BleNames, names_are_measured_in_bytes)
{
    // One character of three bytes: ten of them fill the limit of 30 exactly, while eleven make 33
    // bytes and are refused, although they are far fewer than 30 characters.
    std::string three_byte = "\xe2\x82\xac";
    auto repeat = [](std::string const& unit, size_t n) {
        std::string text;
        for (size_t i = 0; i < n; ++i)
            text += unit;
        return text;
    };
    struct Case {
        std::string name;
        bool accepted;
    } cases[] = { { "", false }, { std::string(30, 'a'), true }, { std::string(31, 'a'), false },
        { repeat(three_byte, 10), true }, { repeat(three_byte, 11), false }, { "  spaced  ", true } };
    for (auto const& c : cases) {
        BleFixture ble;
        ble.connect();
        auto result = ble.run(ble.manager.write_device_name(c.name));
        EXPECT_EQ(result.has_value(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_THAT(ble.appliance->writes_to(uuid_of('8')), ElementsAre(c.name));
        } else {
            EXPECT_EQ(result.error().message,
                "Failed to write device name: Validation error: Device name must be 1-30 characters");
            // The name is logged before it is checked, and a refused one leaves no further Info
            // line.
            EXPECT_EQ(ble.lines(LogLevel::Info), std::vector<std::string> { "Writing device name: " + c.name });
        }
    }
    // The longest host name allowed, one byte more, and an empty one.
    for (auto length : { 63u, 64u, 0u }) {
        BleFixture ble;
        ble.connect();
        ble.answer(uuid_of('9'), { " done " });
        auto result = ble.run(ble.manager.set_hostname(std::string(length, 'h')));
        if (length == 63) {
            // The reply to setting a host name is returned with its spaces.
            EXPECT_EQ(result.value(), " done ");
            EXPECT_EQ(ble.appliance->writes_to(uuid_of('9'))[0],
                R"({"action":"set","hostname":")" + std::string(63, 'h') + "\"}");
        } else {
            EXPECT_EQ(
                result.error().message, "Failed to set hostname: Validation error: Hostname must be 1-63 characters");
        }
    }
}

TEST(BleNames, the_validation_text_comes_before_the_missing_link)
{
    BleFixture ble;
    // There is no link in this test. The name that is too long is refused for its length, and only
    // the valid one gets as far as the check for a device.
    EXPECT_EQ(ble.run(ble.manager.write_device_name(std::string(31, 'n'))).error().message,
        "Failed to write device name: Validation error: Device name must be 1-30 characters");
    EXPECT_EQ(ble.run(ble.manager.write_device_name("ok")).error().message,
        "Failed to write device name: No device connected");
}

TEST(BleNames, host_name_replies_are_read_as_a_record_or_else_trimmed)
{
    // A reply that reads as a record gives its host name untouched, spaces included. A null name
    // does not make a record, and neither does an array of two, while an array of one does by
    // position. In those failing cases the whole reply is returned, trimmed, so one of blanks
    // alone gives an empty name.
    struct Case {
        std::string reply;
        std::string host;
    } cases[] = {
        { R"({"hostname":" box one ","other":1})", " box one " },
        { "veltrix-box\n", "veltrix-box" },
        { R"( {"hostname":null} )", R"({"hostname":null})" },
        { R"(["named"])", "named" },
        { R"(["a","b"])", R"(["a","b"])" },
        { " \t ", "" },
    };
    for (auto const& c : cases) {
        BleFixture ble;
        ble.connect();
        ble.answer(uuid_of('9'), { c.reply });
        EXPECT_EQ(ble.run(ble.manager.get_hostname()).value(), c.host) << c.reply;
        EXPECT_THAT(ble.appliance->writes_to(uuid_of('9')), ElementsAre(R"({"action":"get","hostname":null})"));
    }
}

TEST(BleNames, the_device_name_is_read_whole_and_must_be_utf8)
{
    BleFixture ble;
    ble.connect();
    // The device name is read as a stored value, not asked for with a request and a notification,
    // and it keeps its spaces.
    ble.appliance->values[uuid_of('8')] = " Box ";
    EXPECT_EQ(ble.run(ble.manager.read_device_name()).value(), " Box ");
    // C3 opens a character of two bytes whose second byte is missing.
    ble.appliance->values[uuid_of('8')] = "\xc3";
    EXPECT_THAT(ble.run(ble.manager.read_device_name()).error().message,
        StartsWith("Failed to read device name: UTF-8 decode error: "));
    ble.appliance->read_reaction = Reaction::fail("gatt busy");
    EXPECT_EQ(ble.run(ble.manager.read_device_name()).error().message,
        "Failed to read device name: Read operation failed: BLE platform error: gatt busy");
}

} // namespace

namespace {

TEST(BleNetworkInfo, the_full_payload_falls_back_to_paging_unless_it_outgrows_its_cap)
{
    // The bracket and 8191 spaces make 8192 bytes, which is the cap and still allowed. One space
    // more passes it and ends the read at once, while the error reply counts as a box that does
    // not know the request.
    struct Case {
        std::string reply;
        std::string expected;
    } cases[] = {
        // Incomplete at exactly the cap: still waiting, then no reply, then paging.
        { "[" + std::string(8191, ' '), "Failed to get network info: Timeout waiting for response" },
        { "[" + std::string(8192, ' '), "Failed to get network info: Invalid response: Response too large" },
        { "ERROR: unknown request", "Failed to get network info: Timeout waiting for response" },
    };
    for (auto const& c : cases) {
        BleFixture ble;
        ble.connect();
        ble.answer(uuid_of('6'), { c.reply });
        EXPECT_EQ(ble.run(ble.manager.get_network_info()).error().message, c.expected);
        // Two writes are the request for everything and the first page request. A payload over the
        // cap has to stop after the first, since paging would only fetch the same large text
        // again.
        bool paged = ble.appliance->writes_to(uuid_of('6')).size() == 2;
        EXPECT_EQ(paged, c.expected.find("too large") == std::string::npos);
    }
}

} // namespace
