/*
 * Checks the discovery of appliances on the local network without sending anything: interface
 * entries, reply sources and findings are made up and passed straight to the rules. The tests
 * follow the data in stages, from choosing interfaces, through judging where a reply came from, to
 * merging findings, writing them as JSON and limiting how many are admitted. Two tests run the
 * whole discovery, but with a replaced address lister that either fails or offers nothing to ask
 * on, so they end without listening.
 */
#include "core/discovery/discovery_interfaces.h"
#include "core/discovery/lan_discovery.h"

#include <future>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::discovery;

namespace {

// The defaults describe an ordinary interface that is up and not point-to-point; tests change a
// single flag to show what excludes it. One interface with several addresses is several entries
// under the same name.
InterfaceAddress v4(std::string name, Ipv4Address address, uint8_t prefix = 24, uint32_t index = 2)
{
    return { std::move(name), address, prefix, index, true, false };
}

// Here the index may be absent, for an interface whose number is not known.
InterfaceAddress v6(std::string name, Ipv6Address address, uint8_t prefix = 64, std::optional<uint32_t> index = 2)
{
    return { std::move(name), address, prefix, index, true, false };
}

// Takes up to eight groups, which fill the sixteen bytes. Each is stored high byte first, so
// 0xfe80 becomes fe, 80; groups left out stay zero.
Ipv6Address parse_v6(std::initializer_list<uint16_t> groups)
{
    Ipv6Address bytes {};
    size_t i = 0;
    for (auto group : groups) {
        bytes[i++] = static_cast<uint8_t>(group >> 8);
        bytes[i++] = static_cast<uint8_t>(group);
    }
    return bytes;
}

Ipv6Address const LINK_LOCAL = parse_v6({ 0xfe80, 0, 0, 0, 0, 0, 0, 1 });

// The discovery's result, waited for here.
ErrorOr<std::vector<records::LanAppliance>> discover_and_wait(DiscoveryOptions const& options)
{
    Runtime runtime({ .workers = 1, .blocking_threads = 1, .network_threads = 1 });
    std::promise<ErrorOr<std::vector<records::LanAppliance>>> result;
    discover_boxes(runtime, options, runtime.make_sequence(),
        [&result](ErrorOr<std::vector<records::LanAppliance>> found) { result.set_value(std::move(found)); });
    // Blocks the test's thread until the callback has delivered, with no limit of its own: a
    // discovery that never reports back would hang the test here.
    return result.get_future().get();
}

std::vector<std::string> names(std::vector<DiscoveryInterface> const& interfaces)
{
    std::vector<std::string> result;
    for (auto const& interface : interfaces)
        result.push_back(interface.name);
    return result;
}

// The arguments are in a handier order than the record's fields, where the local addresses come
// before the port and the source is last.
DiscoveryFinding finding(std::string name, std::string host, uint16_t port, std::string interface, IpAddress source,
    std::vector<Ipv4Address> local = {})
{
    return { std::move(name), std::move(host), std::move(interface), std::move(local), port, source };
}

} // namespace

TEST(DiscoveryInterfaces, only_usable_interfaces_are_asked_in_name_order)
{
    auto down = v4("down0", { 10, 0, 9, 1 });
    down.up = false;
    auto tunnel = v4("ppp0", { 10, 0, 8, 1 });
    tunnel.point_to_point = true;
    // The entries are deliberately out of name order, and those of eth0 and wlan0 are spread
    // through the list, so the selection has to group them by name and not rely on neighbours.
    std::vector<InterfaceAddress> entries {
        v4("wlan0", { 192, 168, 1, 5 }, 24, 3),
        v4("lo", { 127, 0, 0, 1 }, 8, 1),
        v6("lo", parse_v6({ 0, 0, 0, 0, 0, 0, 0, 1 }), 128, 1),
        // Any loopback address drops the whole interface, its other addresses too.
        v4("dummy", { 10, 1, 1, 1 }, 24, 7),
        v4("dummy", { 127, 0, 0, 2 }, 8, 7),
        down,
        tunnel,
        v6("eth0", LINK_LOCAL, 64, 2),
        v4("eth0", { 192, 168, 7, 2 }, 24, 2),
        v4("eth0", { 192, 168, 8, 2 }, 24, 2),
        v6("wlan0", LINK_LOCAL, 64, 3),
        v6("v6only", LINK_LOCAL, 64, std::nullopt),
    };
    auto interfaces = select_discovery_interfaces(entries);
    ASSERT_EQ(names(interfaces), (std::vector<std::string> { "eth0", "v6only", "wlan0" }));
    auto const& eth0 = interfaces[0];
    // Addresses keep the order in which they were listed, although the interfaces themselves are
    // sorted.
    EXPECT_EQ(eth0.ipv4_addresses, (std::vector<Ipv4Address> { { 192, 168, 7, 2 }, { 192, 168, 8, 2 } }));
    EXPECT_TRUE(eth0.has_ipv6);
    EXPECT_EQ(eth0.index, 2u);
    // A missing index does not exclude an interface at this stage; it is carried along as absent.
    EXPECT_FALSE(interfaces[1].index);
    EXPECT_TRUE(interfaces[1].ipv4_addresses.empty());
    EXPECT_EQ(interfaces[2].ipv4_addresses, (std::vector<Ipv4Address> { { 192, 168, 1, 5 } }));
    EXPECT_TRUE(interfaces[2].has_ipv6);
}

TEST(DiscoveryInterfaces, at_most_twenty_four_interfaces_with_the_smallest_names_are_used)
{
    std::vector<InterfaceAddress> entries;
    // Counting down makes the names arrive in reverse, which shows that sorting comes before the
    // cut: cutting first would keep if29 down to if06 instead of if00 to if23.
    for (int i = 29; i >= 0; --i) {
        char name[8];
        std::snprintf(name, sizeof name, "if%02d", i);
        entries.push_back(v4(name, { 10, 0, static_cast<uint8_t>(i), 1 }));
    }
    auto interfaces = select_discovery_interfaces(entries);
    ASSERT_EQ(interfaces.size(), 24u);
    EXPECT_EQ(interfaces.front().name, "if00");
    EXPECT_EQ(interfaces.back().name, "if23");
}

TEST(DiscoveryInterfaces, addresses_are_written_in_their_standard_text)
{
    struct Case {
        Ipv6Address address;
        char const* text;
    };
    // The longest run of zero groups becomes "::", the first one if two are equally long, and a
    // single zero group is written out. So 2001:0:0:1:0:0:0:1 shortens its run of three and not
    // the one of two. In the mapped address the last two groups turn dotted: c000 is 192.0 and
    // 0280 is 2.128.
    for (auto const& c : std::initializer_list<Case> {
             { LINK_LOCAL, "fe80::1" },
             { parse_v6({ 0xff02, 0, 0, 0, 0, 0, 0, 0xfb }), "ff02::fb" },
             { parse_v6({ 0, 0, 0, 0, 0, 0, 0, 0 }), "::" },
             { parse_v6({ 0, 0, 0, 0, 0, 0, 0, 1 }), "::1" },
             { parse_v6({ 0x2001, 0xdb8, 0, 1, 1, 1, 1, 1 }), "2001:db8:0:1:1:1:1:1" },
             { parse_v6({ 0x2001, 0xdb8, 0, 0, 1, 0, 0, 1 }), "2001:db8::1:0:0:1" },
             { parse_v6({ 0x2001, 0, 0, 1, 0, 0, 0, 1 }), "2001:0:0:1::1" },
             { parse_v6({ 0x2001, 0xDB8, 0xABCD, 0, 0, 0, 0, 0 }), "2001:db8:abcd::" },
             { parse_v6({ 0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0280 }), "::ffff:192.0.2.128" },
         }) {
        EXPECT_EQ(format_ipv6(c.address), c.text);
    }
    EXPECT_EQ(format_ipv4({ 192, 168, 1, 20 }), "192.168.1.20");
}

TEST(DiscoveryInterfaces, a_reply_source_is_on_the_link_when_it_shares_a_network_of_the_interface)
{
    auto interfaces
        = select_discovery_interfaces({ v4("eth0", { 192, 168, 7, 2 }, 24, 4), v4("eth0", { 10, 20, 0, 1 }, 31, 4),
            v6("eth0", parse_v6({ 0x2001, 0xdb8, 0, 7, 0, 0, 0, 2 }), 64, 4), v6("eth0", LINK_LOCAL, 64, 4) });
    ASSERT_EQ(interfaces.size(), 1u);
    auto const& eth0 = interfaces[0];
    struct Case {
        IpAddress source;
        uint32_t scope;
        bool on_link;
    };
    for (auto const& c : std::initializer_list<Case> {
             { Ipv4Address { 192, 168, 7, 200 }, 0, true },
             { Ipv4Address { 192, 168, 8, 2 }, 0, false },
             { Ipv4Address { 10, 20, 0, 0 }, 0, true },
             { Ipv4Address { 10, 20, 0, 2 }, 0, false },
             { parse_v6({ 0x2001, 0xdb8, 0, 7, 1, 2, 3, 4 }), 0, true },
             { parse_v6({ 0x2001, 0xdb8, 0, 8, 1, 2, 3, 4 }), 0, false },
             { parse_v6({ 0xfe80, 0, 0, 0, 0, 0, 0, 9 }), 4, true },
             // A link-local address that arrived on another interface is not this link's.
             { parse_v6({ 0xfe80, 0, 0, 0, 0, 0, 0, 9 }), 5, false },
         }) {
        EXPECT_EQ(is_on_interface_link(eth0, c.source, c.scope), c.on_link) << format_ip(c.source) << "%" << c.scope;
    }
}

TEST(LanDiscovery, replies_come_from_the_mdns_port_or_the_asked_link)
{
    auto interfaces = select_discovery_interfaces({ v4("eth0", { 192, 168, 7, 2 }, 24, 4) });
    ASSERT_EQ(interfaces.size(), 1u);
    Ipv4Address on_link { 192, 168, 7, 9 };
    Ipv4Address elsewhere { 203, 0, 113, 9 };
    // Either condition is enough: a source on the link may use any port, and a source from
    // elsewhere must use 5353, the mDNS port. Only the last case fails both.
    EXPECT_TRUE(is_acceptable_reply_source(interfaces[0], on_link, 5353, 0));
    EXPECT_TRUE(is_acceptable_reply_source(interfaces[0], on_link, 40000, 0));
    EXPECT_TRUE(is_acceptable_reply_source(interfaces[0], elsewhere, 5353, 0));
    EXPECT_FALSE(is_acceptable_reply_source(interfaces[0], elsewhere, 40000, 0));
}

TEST(LanDiscovery, the_window_is_capped_at_five_seconds)
{
    using std::chrono::milliseconds;
    // An absent value gives 1500 ms, while a given 0 stays 0, as there is no lower bound. The cap
    // is applied before the conversion to a signed count, so UINT64_MAX gives 5000 and not a
    // negative window.
    EXPECT_EQ(discovery_window(std::nullopt), milliseconds(1500));
    EXPECT_EQ(discovery_window(0), milliseconds(0));
    EXPECT_EQ(discovery_window(2000), milliseconds(2000));
    EXPECT_EQ(discovery_window(5000), milliseconds(5000));
    EXPECT_EQ(discovery_window(60000), milliseconds(5000));
    EXPECT_EQ(discovery_window(UINT64_MAX), milliseconds(5000));
}

TEST(LanDiscovery, findings_merge_by_host_ignoring_case_and_port)
{
    // As findings reach the merge: interface "Ethernet" before "Wi-Fi".
    std::vector<DiscoveryFinding> findings {
        finding("Box-1", "Box-1.local", 8443, "Ethernet", Ipv4Address { 192, 168, 1, 20 }, { { 192, 168, 1, 5 } }),
        finding("box-one", "box-1.local", 8443, "Wi-Fi", LINK_LOCAL, { { 10, 0, 0, 5 }, { 192, 168, 1, 5 } }),
        finding("Box-1", "BOX-1.LOCAL", 8443, "Wi-Fi", Ipv4Address { 192, 168, 1, 20 }),
        finding("web", "box-1.local", 80, "Ethernet", Ipv4Address { 192, 168, 1, 20 }),
        finding("a", "a.local", 443, "Ethernet", Ipv4Address { 192, 168, 1, 21 }),
    };
    // The key is the lower-cased host together with the port. Five findings give three boxes:
    // three of them share box-1.local and 8443, while port 80 on that host stays a box of its own.
    auto merged = merge_discovered(findings);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], (records::LanAppliance { "a", "a.local", 443, { "192.168.1.21" }, { "Ethernet" }, {} }));
    EXPECT_EQ(merged[1], (records::LanAppliance { "web", "box-1.local", 80, { "192.168.1.20" }, { "Ethernet" }, {} }));
    EXPECT_EQ(merged[2],
        (records::LanAppliance { "Box-1", "Box-1.local", 8443, { "192.168.1.20", "fe80::1" }, { "Ethernet", "Wi-Fi" },
            { "192.168.1.5", "10.0.0.5" } }));
}

TEST(LanDiscovery, keys_order_by_lower_cased_host_bytes_then_port)
{
    std::vector<DiscoveryFinding> findings {
        finding("x", "box-10.local", 1, "e", Ipv4Address { 1, 1, 1, 1 }),
        finding("x", "Box-1.local", 443, "e", Ipv4Address { 1, 1, 1, 1 }),
        finding("x", "box-1.local", 80, "e", Ipv4Address { 1, 1, 1, 1 }),
        finding("x", "box", 9, "e", Ipv4Address { 1, 1, 1, 1 }),
        finding("x", "_box", 9, "e", Ipv4Address { 1, 1, 1, 1 }),
    };
    std::vector<std::pair<std::string, uint16_t>> keys;
    for (auto const& appliance : merge_discovered(findings))
        keys.emplace_back(appliance.host, appliance.port);
    // Comparing bytes puts "_" (5F) before "b" (62), and "box-1.local" before "box-10.local"
    // because "." (2E) is below "0" (30). Without lower-casing, "Box-1.local" would come first of
    // all, and the port could not decide between it and "box-1.local".
    EXPECT_EQ(keys,
        (std::vector<std::pair<std::string, uint16_t>> {
            { "_box", 9 }, { "box", 9 }, { "box-1.local", 80 }, { "Box-1.local", 443 }, { "box-10.local", 1 } }));
}

TEST(LanDiscovery, the_result_is_compact_json_in_field_order)
{
    EXPECT_EQ(serialize_lan_appliances({}), "[]");
    std::vector<records::LanAppliance> appliances {
        { "Box \"1\"", "box-1.local", 8443, { "192.168.1.20", "fe80::1" }, { "eth0" }, { "192.168.1.5" } },
        { "B", "b.local", 1, {}, {}, {} },
    };
    std::string expected
        = R"([{"name":"Box \"1\"","host":"box-1.local","port":8443,)"
          R"("addresses":["192.168.1.20","fe80::1"],"interfaces":["eth0"],)"
          R"("localAddresses":["192.168.1.5"]},)"
          R"({"name":"B","host":"b.local","port":1,"addresses":[],"interfaces":[],"localAddresses":[]}])";
    EXPECT_EQ(serialize_lan_appliances(appliances), expected);
    // The second way to the same text: the ordered value must keep the field order too, or the two
    // outputs would drift apart.
    EXPECT_EQ(json::to_ordered_value(appliances).dump(), expected);
}

TEST(LanDiscovery, an_interface_lister_failure_fails_the_call)
{
    DiscoveryOptions options;
    // Takes the place of the system's interface listing. The discovery adds its own words in
    // front, and the text and the number 13 come from EACCES.
    options.list_addresses
        = []() -> ErrorOr<std::vector<InterfaceAddress>> { return make_error(Error::from_errno("", EACCES)); };
    auto result = discover_and_wait(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Unable to list network interfaces: Permission denied (os error 13)");
}

TEST(LanDiscovery, without_a_usable_interface_the_result_is_empty_at_once)
{
    auto down = v4("eth0", { 192, 168, 1, 2 });
    down.up = false;
    DiscoveryOptions options;
    // A window no test would wait for: nothing may listen.
    options.window = std::chrono::hours(1);
    // Each entry is useless for a different reason: loopback, down, and an interface with neither
    // an IPv4 address nor an index. The last one passes the selection, as an earlier test shows,
    // so the discovery must also notice that it leaves nothing to ask on.
    options.list_addresses = [&]() -> ErrorOr<std::vector<InterfaceAddress>> {
        return std::vector<InterfaceAddress> { v4("lo", { 127, 0, 0, 1 }, 8, 1), down,
            v6("v6only", LINK_LOCAL, 64, std::nullopt) };
    };
    auto result = discover_and_wait(options);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

TEST(LanDiscovery, the_first_two_hundred_fifty_six_boxes_to_answer_are_kept)
{
    BoxAdmission admission;
    // Sender and interface stay the same for every box, so only the host name tells these findings
    // apart.
    auto box = [](size_t n, std::string prefix = "box-") {
        return finding("b", prefix + std::to_string(n) + ".local", 80, "eth0", Ipv4Address { 192, 168, 1, 20 });
    };
    // Answers arrive from boxes whose names sort after the later ones: the cap keeps
    // the first to answer, not the first in key order.
    for (size_t n = 0; n < MAX_BOXES; ++n)
        EXPECT_TRUE(admission.admit(box(n, "z-"), 0)) << n;
    // Refused although its name would sort before all the kept ones, because the places are
    // already taken.
    EXPECT_FALSE(admission.admit(box(0, "a-"), 0));
    EXPECT_FALSE(admission.admit(box(MAX_BOXES, "z-"), 1));
    EXPECT_EQ(admission.box_count(), MAX_BOXES);

    // A box already kept still gathers new senders and sockets, in any letter case.
    auto again = box(7, "Z-");
    again.source = Ipv4Address { 192, 168, 1, 21 };
    EXPECT_TRUE(admission.admit(again, 0));
    // Sender and socket both count: the original sender is admitted once more because the answer
    // came in on socket 1.
    EXPECT_TRUE(admission.admit(box(7, "z-"), 1));
    // The same box from the same sender on the same socket adds nothing.
    EXPECT_FALSE(admission.admit(box(7, "z-"), 0));
    EXPECT_FALSE(admission.admit(again, 0));
}

TEST(LanDiscovery, a_flood_of_senders_stops_at_the_findings_cap)
{
    BoxAdmission admission;
    size_t kept = 0;
    // The number is spread over three address bytes, so each round has a different sender: 258
    // gives 10.0.1.2. All of them name the same box, so the limit on boxes is not what stops them.
    for (uint32_t n = 0; n < MAX_FINDINGS + 100; ++n) {
        auto one = finding("b", "box.local", 80, "eth0",
            Ipv4Address { 10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n) });
        kept += admission.admit(one, 0) ? 1 : 0;
    }
    // Exactly the cap is admitted and the 100 further senders are refused, so one box cannot make
    // the findings grow without end.
    EXPECT_EQ(kept, MAX_FINDINGS);
}
