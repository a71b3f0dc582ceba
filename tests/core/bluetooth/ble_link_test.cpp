/*
 * Drives the Bluetooth manager against a fake appliance and checks how a link is set up, retried,
 * verified and torn down, and how one request is matched with its notification. Each test scripts
 * the fake through Reaction values, which let a step succeed, fail, come late or never answer,
 * then runs a manager call to its end and compares error text, log lines and counters. The manager
 * needs initialize before connect, and connect caches the characteristics that later exchanges
 * look up. ble.connect() brings a test to that state with an empty log.
 */
#include "core/bluetooth/fake_appliance.h"

#include <gmock/gmock.h>

using namespace zephrin;
using namespace zephrin::bluetooth;
using namespace zephrin::bluetooth::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

std::string const APPLIANCE_ID = "0A:1B:2C:3D:4E:5F";

// A success gives an empty text, so one comparison checks both the outcome and the message.
std::string error_of(ErrorOr<void> const& result) { return result ? "" : result.error().message; }

TEST(BleLink, commands_before_initialisation_say_the_adapter_is_not_initialised)
{
    BleFixture ble;
    EXPECT_EQ(error_of(ble.run(ble.manager.connect(APPLIANCE_ID))),
        "Failed to connect to device: Adapter not initialized - call initialize() first");
    // The attempt is logged before the adapter is checked, so the line appears although nothing
    // was tried.
    EXPECT_THAT(ble.lines(LogLevel::Info), ElementsAre("Connecting to device: " + APPLIANCE_ID));
}

TEST(BleLink, adapter_failures_become_the_adapter_not_found_or_a_platform_error)
{
    // Listing the adapters can succeed and find none, fail, or take too long. Failures are told
    // apart by their wording, letter case included: "the device is not ready" counts as a missing
    // adapter, while "Device is not ready" is passed on as a platform error. An answer after 5001
    // ms is already too late.
    struct Case {
        Reaction listing;
        std::string expected;
    } cases[] = {
        { Reaction::ok(), "Failed to initialize BLE: Bluetooth adapter not found or not enabled" },
        { Reaction::fail("radio 0x800710DF gone"),
            "Failed to initialize BLE: Bluetooth adapter not found or not enabled" },
        { Reaction::fail("the device is not ready"),
            "Failed to initialize BLE: Bluetooth adapter not found or not enabled" },
        { Reaction::fail("Device is not ready"), "Failed to initialize BLE: BLE platform error: Device is not ready" },
        { Reaction::after(5001ms), "Failed to initialize BLE: Timeout waiting for response" },
    };
    for (auto const& c : cases) {
        BleFixture ble;
        // With no adapter present, even the listing that succeeds has to end in the not-found
        // text.
        ble.client->adapters_present.clear();
        ble.client->adapters_reaction = c.listing;
        EXPECT_EQ(error_of(ble.run(ble.manager.initialize())), c.expected);
        EXPECT_THAT(ble.lines(LogLevel::Info), ElementsAre("Initializing BLE adapter..."));
        // A failed initialisation leaves nothing behind: connect answers just as if initialize had
        // not been called.
        EXPECT_EQ(error_of(ble.run(ble.manager.connect(APPLIANCE_ID))),
            "Failed to connect to device: Adapter not initialized - call initialize() first");
    }
}

TEST(BleLink, a_second_initialisation_with_a_working_adapter_changes_nothing)
{
    BleFixture ble;
    ble.connect();
    EXPECT_TRUE(ble.run(ble.manager.initialize()));
    // Not even the line about initialising is written, since the working adapter is kept along
    // with its device and cache.
    EXPECT_TRUE(ble.log.empty());
    EXPECT_TRUE(ble.manager.holds_device());
    EXPECT_EQ(ble.manager.cached_characteristics().size(), 8u);
}

TEST(BleLink, an_unresponsive_adapter_is_rebuilt_and_the_held_device_forgotten_without_a_disconnect)
{
    BleFixture ble;
    ble.connect();
    // The manager tests an existing adapter by asking for its devices, so silence here makes the
    // adapter count as unresponsive.
    ble.adapter->devices_reaction = Reaction::never();
    EXPECT_TRUE(ble.run(ble.manager.initialize()));
    EXPECT_THAT(ble.lines(LogLevel::Warn),
        ElementsAre("Existing adapter unresponsive — rebuilding", "Dropping stale connection tied to the old adapter"));
    // The held device belongs to the old adapter, so it is dropped without sending anything. Its
    // cached characteristics must go with it, or later exchanges would use records of a link that
    // no longer exists.
    EXPECT_EQ(ble.appliance->disconnects, 0);
    EXPECT_FALSE(ble.manager.holds_device());
    EXPECT_TRUE(ble.manager.cached_characteristics().empty());
}

TEST(BleLink, connecting_matches_the_upper_case_address_exactly)
{
    BleFixture ble;
    (void)ble.run(ble.manager.initialize());
    // Addresses are compared as plain text. The lower-case form names the same hardware but is not
    // found, and the empty list of connect times shows that no attempt was made.
    EXPECT_EQ(error_of(ble.run(ble.manager.connect("0a:1b:2c:3d:4e:5f"))),
        "Failed to connect to device: Device not found: 0a:1b:2c:3d:4e:5f");
    EXPECT_TRUE(ble.appliance->connect_times.empty());
    EXPECT_TRUE(ble.run(ble.manager.connect(APPLIANCE_ID)));
    EXPECT_THAT(ble.lines(LogLevel::Info).back(), "Device connected successfully");
    EXPECT_TRUE(ble.manager.holds_device());
}

TEST(BleLink, three_failed_attempts_pause_one_then_two_seconds_and_report_the_last_failure)
{
    BleFixture ble;
    (void)ble.run(ble.manager.initialize());
    // Removes the lines of the initialisation, so that the checks below see those of connect
    // alone.
    ble.log.clear();
    // Each attempt takes the next reaction in order, which ties every message below to its attempt
    // number.
    ble.appliance->connect_reactions
        = { Reaction::fail("refused 1"), Reaction::fail("refused 2"), Reaction::fail("refused 3") };
    EXPECT_EQ(error_of(ble.run(ble.manager.connect(APPLIANCE_ID))),
        "Failed to connect to device: Connection failed after 3 retries: refused 3");
    auto& times = ble.appliance->connect_times;
    ASSERT_EQ(times.size(), 3u);
    // The attempts start at 0 s, 1 s and 3 s: the pause doubles from 1 s to 2 s.
    EXPECT_EQ(times[1] - times[0], 1s);
    EXPECT_EQ(times[2] - times[1], 2s);
    EXPECT_THAT(ble.lines(LogLevel::Warn),
        ElementsAre("Connection attempt 1 failed: refused 1", "Connection attempt 2 failed: refused 2",
            "Connection attempt 3 failed: refused 3"));
    EXPECT_THAT(ble.lines(LogLevel::Error), ElementsAre("Connection failed after retries: refused 3"));
}

TEST(BleLink, a_timed_out_attempt_ends_the_retries_with_a_disconnect)
{
    BleFixture ble;
    (void)ble.run(ble.manager.initialize());
    // One scripted reaction is enough, because a timeout ends the retries and a plain failure does
    // not.
    ble.appliance->connect_reactions = { Reaction::never() };
    // The "3 retries" here is fixed wording and not a count; the check on connect_times shows a
    // single attempt.
    EXPECT_EQ(error_of(ble.run(ble.manager.connect(APPLIANCE_ID))),
        "Failed to connect to device: Connection failed after 3 retries: connection attempt timed out");
    EXPECT_EQ(ble.appliance->connect_times.size(), 1u);
    EXPECT_EQ(ble.appliance->disconnects, 1);
    EXPECT_THAT(ble.lines(LogLevel::Warn), ElementsAre("Connection attempt 1 timed out — cancelling"));
}

TEST(BleLink, the_eight_second_budget_stops_a_third_attempt_only_when_the_pause_would_pass_it)
{
    // Attempt 2 starts at 1 s. Failing after 5500 ms it ends at 6.5 s, and the 2 s pause would run
    // to 8.5 s, past the budget. Failing after 5000 ms it ends at 6 s, and the pause ends at
    // exactly 8 s, which is still allowed.
    struct Case {
        std::chrono::milliseconds second_failure_after;
        size_t attempts;
    } cases[] = { { 5500ms, 2 }, { 5000ms, 3 } };
    for (auto const& c : cases) {
        BleFixture ble;
        (void)ble.run(ble.manager.initialize());
        // Attempt 1 fails at once, the pause is 1 s, so attempt 2 ends at 1 s + delay.
        ble.appliance->connect_reactions
            = { Reaction::fail("a"), Reaction::fail("b", c.second_failure_after), Reaction::fail("c") };
        EXPECT_FALSE(ble.run(ble.manager.connect(APPLIANCE_ID)));
        EXPECT_EQ(ble.appliance->connect_times.size(), c.attempts);
        auto warnings = ble.lines(LogLevel::Warn);
        // The line has to appear once when the budget stops the retries and not at all when the
        // third attempt runs.
        bool budget_line = std::ranges::count(warnings, "Connect budget exhausted — stopping retries") == 1;
        EXPECT_EQ(budget_line, c.attempts == 2);
    }
}

TEST(BleLink, an_appliance_without_the_provisioning_service_is_torn_down)
{
    BleFixture ble;
    (void)ble.run(ble.manager.initialize());
    // The link itself comes up and only the search for the service fails, so the manager has a
    // live link that it must close before it reports the error.
    ble.appliance->offered = { ServiceRecord { "0000180a-0000-1000-8000-00805f9b34fb", {} } };
    EXPECT_EQ(error_of(ble.run(ble.manager.connect(APPLIANCE_ID))),
        "Failed to connect to device: Service not found: ffffffff-ffff-ffff-ffff-fffffffffff0");
    EXPECT_EQ(ble.appliance->disconnects, 1);
    EXPECT_FALSE(ble.manager.holds_device());
    EXPECT_THAT(ble.lines(LogLevel::Warn),
        ElementsAre("characteristic cache failed (Service not found: ffffffff-ffff-ffff-ffff-fffffffffff0); tearing "
                    "down link"));
}

TEST(BleLink, disconnect_clears_the_link_even_when_the_appliance_never_answers)
{
    BleFixture ble;
    // Without a device, disconnect returns quietly and writes no log line.
    ble.run(ble.manager.disconnect());
    EXPECT_TRUE(ble.log.empty());
    ble.connect();
    ble.appliance->disconnect_reaction = Reaction::never();
    ble.run(ble.manager.disconnect());
    // The wait for the appliance ends after 3 s, and the link is cleared whether or not an answer
    // came.
    EXPECT_EQ(ble.elapsed(), 3s);
    EXPECT_FALSE(ble.manager.holds_device());
    EXPECT_THAT(ble.lines(LogLevel::Info), ElementsAre("Disconnecting..."));
}

TEST(BleLink, a_link_found_down_is_cleared_and_later_exchanges_fail_not_connected)
{
    BleFixture ble;
    // Having no device is an ordinary false, not a stale link, so nothing is logged.
    EXPECT_FALSE(ble.run(ble.manager.verify_connection()));
    EXPECT_TRUE(ble.log.empty());
    ble.connect();
    EXPECT_TRUE(ble.run(ble.manager.verify_connection()));
    ble.appliance->link_up = false;
    EXPECT_FALSE(ble.run(ble.manager.verify_connection()));
    EXPECT_THAT(ble.lines(LogLevel::Warn), ElementsAre("Link check failed — clearing stale connection"));
    // The appliance is reachable again, but the manager has already let go of the device. Only a
    // new connect would bring the link back.
    ble.appliance->link_up = true;
    EXPECT_EQ(ble.run(ble.manager.get_ip_address()).error().message, "Failed to get IP address: No device connected");
}

TEST(BleExchange, a_request_takes_the_first_notification_of_its_characteristic_untrimmed)
{
    BleFixture ble;
    ble.connect();
    // The earliest notification belongs to another characteristic and must not be taken as the
    // reply. The one at 20 ms is returned with its spaces, and the one at 30 ms comes after the
    // exchange is settled.
    ble.appliance->on_write = [](FakeDevice& device, Write const&) {
        device.notify(uuid_of('9'), "foreign", 10ms);
        device.notify(uuid_of('5'), " first ", 20ms);
        device.notify(uuid_of('5'), "second", 30ms);
    };
    EXPECT_EQ(ble.run(ble.manager.change_wifi_network({ "scan", {}, {} })).value(), " first ");
    EXPECT_EQ(ble.appliance->unsubscribes, 1);
}

TEST(BleExchange, request_failures_give_their_texts_and_still_unsubscribe)
{
    // The cases break the exchange at different stages: no reply, a reply that is not UTF-8, a
    // write that hangs, a refused subscription and a stream that ends. Unsubscribing is due in
    // each of them but the refused subscription, where there is nothing to undo.
    struct Case {
        std::function<void(BleFixture&)> arrange;
        std::string expected;
        int unsubscribes;
    } cases[] = {
        { [](BleFixture&) {}, "Failed to get IP address: Timeout waiting for response", 1 },
        { [](BleFixture& ble) { ble.answer(uuid_of('4'), { "\xff\xfe" }); },
            "Failed to get IP address: UTF-8 decode error: invalid utf-8 sequence in the reply", 1 },
        { [](BleFixture& ble) { ble.appliance->write_reaction = Reaction::never(); },
            "Failed to get IP address: Write operation failed: Timeout waiting for response", 1 },
        { [](BleFixture& ble) { ble.appliance->subscribe_reaction = Reaction::fail("busy"); },
            "Failed to get IP address: BLE platform error: busy", 0 },
        { [](BleFixture& ble) { ble.appliance->on_write = [](FakeDevice& d, Write const&) { d.end_streams(); }; },
            "Failed to get IP address: Invalid response: No notification received", 1 },
    };
    for (auto const& c : cases) {
        BleFixture ble;
        ble.connect();
        c.arrange(ble);
        EXPECT_EQ(ble.run(ble.manager.get_ip_address()).error().message, c.expected);
        EXPECT_EQ(ble.appliance->unsubscribes, c.unsubscribes) << c.expected;
    }
}

TEST(BleExchange, a_characteristic_that_was_not_cached_is_refused_before_subscribing)
{
    BleFixture ble;
    // Each digit is the last one of a characteristic to offer; 4, which the address request needs,
    // is left out. This has to come before connect, since the cache is filled while connecting.
    ble.appliance->offer_provisioning("1356789");
    ble.connect();
    EXPECT_EQ(ble.run(ble.manager.get_ip_address()).error().message,
        "Failed to get IP address: Characteristic not found: ffffffff-ffff-ffff-ffff-fffffffffff4");
    EXPECT_EQ(ble.appliance->subscribes, 0);
}

} // namespace

namespace {

TEST(BleLink, a_second_appliance_replaces_the_first_only_once_it_is_fully_connected)
{
    BleFixture ble;
    ble.connect();
    auto second = std::make_shared<FakeDevice>(ble.scheduler, "00:00:00:00:00:02");
    // The second appliance offers two characteristics and the first eight, so the size of the
    // cache tells whose records it holds.
    second->offer_provisioning("13");
    ble.adapter->known.push_back(second);

    // An attempt that never gets a link leaves the first appliance and its eight cached records as
    // they were.
    second->connect_reactions = { Reaction::never() };
    EXPECT_FALSE(ble.run(ble.manager.connect("00:00:00:00:00:02")));
    EXPECT_EQ(ble.manager.cached_characteristics().size(), 8u);

    // The link now comes up but offers no service. The search empties the cache before it fails,
    // so the manager still holds a device but has no characteristics until a connect succeeds.
    second->offered.clear();
    EXPECT_FALSE(ble.run(ble.manager.connect("00:00:00:00:00:02")));
    EXPECT_TRUE(ble.manager.holds_device());
    EXPECT_TRUE(ble.manager.cached_characteristics().empty());

    second->offer_provisioning("13");
    EXPECT_TRUE(ble.run(ble.manager.connect("00:00:00:00:00:02")));
    EXPECT_THAT(ble.manager.cached_characteristics(),
        ElementsAre("ffffffff-ffff-ffff-ffff-fffffffffff1", "ffffffff-ffff-ffff-ffff-fffffffffff3"));
    // Replacing the first appliance sends it no disconnect.
    EXPECT_EQ(ble.appliance->disconnects, 0);
}

} // namespace

namespace {

TEST(BleLink, once_the_program_stops_every_wait_ends_at_once)
{
    BleFixture ble;
    ble.connect();
    // From here on waits return at once. The join would otherwise wait for a reply that no script
    // sends, and the scan for its full hour.
    ble.manager.wake_waits();
    EXPECT_FALSE(ble.run(ble.manager.send_wifi_credentials({ "Home", "pw" })));
    // An hour-long scan returns what it has found at once.
    EXPECT_TRUE(ble.run(ble.manager.scan(3'600'000)));
    // Covers both calls together: neither let any time pass.
    EXPECT_EQ(ble.elapsed(), 0ms);
}

} // namespace
