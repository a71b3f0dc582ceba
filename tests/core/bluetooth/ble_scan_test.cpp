/*
 * Runs BleManager scans against the fake adapter and checks the chosen devices, their order, the
 * virtual time taken and the logged lines. Each scan test fills the adapter's device lists through
 * device(), then lets the fixture's run() turn the runtime and move the manual clock until the
 * scan ends. Initialisation has to come before a scan, so the tests that expect devices do it
 * first and then clear the log.
 */
#include "base/json/json_record.h"
#include "core/bluetooth/fake_appliance.h"

#include <gmock/gmock.h>

using namespace zephrin;
using namespace zephrin::bluetooth;
using namespace zephrin::bluetooth::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// The device keeps a reference to the fixture's scheduler, so it must not be used after `ble` is
// gone. Only a box advertises SERVICE; the others have an empty service list.
std::shared_ptr<FakeDevice> device(
    BleFixture& ble, std::string address, std::optional<std::string> name, std::optional<int16_t> rssi, bool box)
{
    auto made = std::make_shared<FakeDevice>(ble.scheduler, std::move(address));
    made->advertised = DeviceProperties { std::move(name), rssi, {} };
    if (box)
        made->advertised->service_uuids = { SERVICE };
    return made;
}

TEST(BleScan, the_filtered_phase_is_two_fifths_rounded_down_for_every_duration)
{
    struct Case {
        uint64_t duration;
        // The largest duration guards against overflow: doubling it before dividing by five would
        // wrap in 64 bits and give about half the expected value.
        uint64_t filtered;
    } cases[] = { { 10000, 4000 }, { 7, 2 }, { 1, 0 }, { 0, 0 }, { UINT64_MAX, 7378697629483820646ull } };
    for (auto const& c : cases)
        EXPECT_EQ(filtered_scan_phase_ms(c.duration), c.filtered) << c.duration;
}

TEST(BleScan, scanning_before_initialisation_fails_without_a_start_line)
{
    BleFixture ble;
    EXPECT_EQ(ble.run(ble.manager.scan(1000)).error().message,
        "Failed to scan for devices: Adapter not initialized - call initialize() first");
    EXPECT_TRUE(ble.log.empty());
}

TEST(BleScan, appliances_found_by_the_filtered_phase_end_the_scan_strongest_first)
{
    BleFixture ble;
    (void)ble.run(ble.manager.initialize());
    ble.log.clear();
    // The strongest box is listed second, so the expected order can't come from insertion order,
    // and the phone, strongest of all, must be left out for lacking the service.
    ble.adapter->known = { device(ble, "00:00:00:00:00:01", std::nullopt, -70, true),
        device(ble, "00:00:00:00:00:02", "Kitchen", -50, true), device(ble, "00:00:00:00:00:03", "Phone", -10, false) };
    ble.restart_stopwatch();
    auto found = ble.run(ble.manager.scan(10000)).value();
    EXPECT_EQ(json::write_text(found),
        R"([{"id":"00:00:00:00:00:02","name":"Kitchen","rssi":-50,"isBox":true},)"
        R"({"id":"00:00:00:00:00:01","name":"Veltrix","rssi":-70,"isBox":true}])");
    // Only the filtered phase is waited out: 10000 * 2 / 5 = 4000 ms.
    EXPECT_EQ(ble.elapsed(), 4000ms);
    EXPECT_THAT(ble.adapter->scans, ElementsAre(std::vector<std::string> { SERVICE }));
    EXPECT_THAT(ble.lines(LogLevel::Info), ElementsAre("Starting scan for 10000 ms", "Filtered scan found 2 box(es)"));
}

TEST(BleScan, the_open_phase_lists_named_devices_and_nameless_ones_from_minus_79_dBm)
{
    BleFixture ble;
    (void)ble.run(ble.manager.initialize());
    ble.log.clear();
    ble.adapter->known.clear();
    // The fake adds these to `known` only when a scan starts with an empty filter, so the filtered
    // phase finds nothing.
    ble.adapter->found_by_open_scan = {
        device(ble, "00:00:00:00:00:01", std::nullopt, -79, false),
        device(ble, "00:00:00:00:00:02", std::nullopt, -80, false),
        device(ble, "00:00:00:00:00:03", std::nullopt, std::nullopt, false),
        device(ble, "00:00:00:00:00:04", "Watch", std::nullopt, false),
        device(ble, "00:00:00:00:00:05", "Speaker", -99, false),
        device(ble, "00:00:00:00:00:06", "Far", -101, false),
        device(ble, "00:00:00:00:00:07", std::nullopt, -90, true),
    };
    auto slow = device(ble, "00:00:00:00:00:08", "Slow", -1, false);
    // Its properties never arrive, so it is missing from the result despite its strong signal.
    slow->properties_reaction = Reaction::never();
    ble.adapter->found_by_open_scan.push_back(slow);
    ble.restart_stopwatch();
    auto found = ble.run(ble.manager.scan(10000)).value();
    // The box leads although weaker than others; a named device without a strength falls between
    // -99 and -101.
    EXPECT_EQ(json::write_text(found),
        R"([{"id":"00:00:00:00:00:07","name":"Veltrix","rssi":-90,"isBox":true},)"
        R"({"id":"00:00:00:00:00:01","name":null,"rssi":-79,"isBox":false},)"
        R"({"id":"00:00:00:00:00:05","name":"Speaker","rssi":-99,"isBox":false},)"
        R"({"id":"00:00:00:00:00:04","name":"Watch","rssi":null,"isBox":false},)"
        R"({"id":"00:00:00:00:00:06","name":"Far","rssi":-101,"isBox":false}])");
    // Two phases and the 3 s the unanswered property read was given.
    EXPECT_EQ(ble.elapsed(), 13000ms);
    EXPECT_EQ(ble.adapter->stops, 2);
    EXPECT_THAT(ble.lines(LogLevel::Info),
        ElementsAre("Starting scan for 10000 ms", "Filtered scan empty — falling back to unfiltered scan",
            "Scan complete, found 5 devices"));
}

} // namespace
