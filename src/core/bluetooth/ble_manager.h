#pragma once

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "core/bluetooth/ble_client.h"
#include "core/bluetooth/ble_records.h"
#include "records/proxy.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephrin::bluetooth {

class WaitRegistry;

enum class LogLevel : uint8_t {
    Info, // "[BLE] " on standard output
    Warn, // "[BLE:WARN] " on standard error
    Error, // "[BLE:ERROR] " on standard error
};

// What the manager needs from outside: time, the client, where log lines go.
struct BleContext {
    // Every limit, pause and budget is measured on this clock.
    Clock* clock = nullptr;
    ClientFactory make_client;
    // Receives each whole log line's message; the program's default writes the line.
    std::function<void(LogLevel, std::string_view)> log;
    // Tests only: called instead of sleeping whenever the caller must wait, so a test
    // moves its manual clock on and nothing waits for real time.
    std::function<void()> idle;
    // Which side to take when a notification and a deadline are ready together; a
    // fair coin when empty.
    std::function<bool()> coin;
    // Whether the program is shutting down. The runtime's timers stop with it, so from
    // then on every wait ends at once as if its limit had passed, and a command still
    // running cannot hold up the joining of its thread.
    std::function<bool()> stopping;
};

// The context as the manager's waits see it: with the waits in progress, which
// wake_waits() ends when the program stops.
struct WaitContext : BleContext {
    std::shared_ptr<WaitRegistry> waits;
};

// The filtered phase of a scan: two fifths of the duration, rounded down, exact for
// every duration (the rest is the unfiltered phase).
uint64_t filtered_scan_phase_ms(uint64_t duration_ms);

// Writes the line for `message` to standard output or standard error, whole.
void write_ble_log_line(LogLevel, std::string_view message);

// The one record of the Bluetooth link: the open adapter, the connected appliance and
// its provisioning characteristics. Every command holds the manager's mutex for its
// whole run, so none sees a half-made change; the program's commands queue before
// that on an AsyncLock (ble_commands.cpp), in the order they arrived, so they never
// wait for the mutex and a queued command holds no thread. A command blocks its
// calling thread while it runs (on the blocking pool), except the program's scan,
// which waits out its phases on timers between steps; every client operation inside
// is bounded by a limit of the clock, and wake_waits() ends them all when the program
// stops. Any thread.
class BleManager {
public:
    explicit BleManager(BleContext);
    BleManager(BleManager const&) = delete;
    BleManager& operator=(BleManager const&) = delete;

    // Each command returns its value, or the error text with the command's lead-in.
    ErrorOr<void> initialize();
    ErrorOr<void> connect(std::string const& device_id);
    void disconnect();
    bool verify_connection();
    ErrorOr<std::vector<BleDeviceInfo>> scan(uint64_t duration_ms);
    ErrorOr<std::vector<WifiNetwork>> list_wifi_networks();
    ErrorOr<std::string> send_wifi_credentials(records::WifiCredentials const&);
    ErrorOr<std::string> change_wifi_network(records::ChangeWifiRequest const&);
    ErrorOr<std::string> get_ip_address();
    ErrorOr<std::vector<NetworkConnection>> get_network_info();
    ErrorOr<std::string> configure_static_ip(records::StaticIPConfig const&);
    ErrorOr<std::string> configure_dhcp(std::optional<std::string> const& network_interface);
    ErrorOr<std::vector<NetworkConfiguration>> get_ip_configuration();
    ErrorOr<std::string> read_device_name();
    ErrorOr<void> write_device_name(std::string const& name);
    ErrorOr<std::string> get_hostname();
    ErrorOr<std::string> set_hostname(std::string const& hostname);

    // The scan in its phases, for a caller that waits each phase out on a timer of
    // clock() rather than on a thread it holds (the program's queue). Each call takes
    // the mutex for its own step only, so the caller keeps other commands out between
    // the steps. begin_scan_phase starts the phase's scan and says how long the phase
    // lasts; end_scan_phase stops it and gives the results, or none when the unfiltered
    // phase follows. The texts, log lines and limits are those of scan().
    struct ScanRun {
        uint64_t duration_ms = 0;
        bool filtered = true;
        std::string service_uuid;
    };
    ErrorOr<Clock::Duration> begin_scan_phase(ScanRun&);
    ErrorOr<std::optional<std::vector<BleDeviceInfo>>> end_scan_phase(ScanRun&);
    Clock& clock() const { return *m_context.clock; }

    // The program is stopping: every wait in progress or to come ends at once, as if
    // its limit had passed. Any thread, without the mutex.
    void wake_waits();

    // For tests: whether a device is held, and the cached characteristic UUIDs.
    bool holds_device();
    std::vector<std::string> cached_characteristics();

    // The outcome of collecting a reassembled reply: the text, nothing, or an error.
    using Collected = std::variant<std::string, std::monostate, Error>;

private:
    using Guard = std::lock_guard<std::mutex>;

    // Bodies, run with the lock held.
    ErrorOr<void> initialize_locked();
    ErrorOr<void> connect_locked(std::string const& device_id);
    ErrorOr<void> connect_with_retries(Device&);
    ErrorOr<void> cache_characteristics(Device&);
    ErrorOr<std::vector<BleDeviceInfo>> scan_locked(uint64_t duration_ms);
    ErrorOr<Clock::Duration> begin_scan_phase_locked(ScanRun&);
    ErrorOr<std::optional<std::vector<BleDeviceInfo>>> end_scan_phase_locked(ScanRun&);
    ErrorOr<std::vector<BleDeviceInfo>> build_scan_results(std::string const& service_uuid, bool boxes_only);
    ErrorOr<std::vector<WifiNetwork>> fetch_wifi_networks();
    ErrorOr<std::vector<WifiNetwork>> page_wifi_networks(Device&, CharacteristicRecord const&, NotificationStream&);
    ErrorOr<std::optional<std::string>> read_network_info_full();
    ErrorOr<std::string> read_network_info_paged();
    ErrorOr<std::vector<NetworkConfiguration>> get_ip_configuration_locked();

    ErrorOr<std::shared_ptr<Device>> link_check();
    ErrorOr<CharacteristicRecord> find_characteristic(std::string const& uuid);
    // A characteristic subscribed to, with the device's stream of notifications.
    struct Subscription {
        std::shared_ptr<Device> device;
        CharacteristicRecord characteristic;
        std::shared_ptr<NotificationStream> stream;
    };
    // Checks the link, subscribes to the characteristic and opens the notification
    // stream; when the stream cannot be opened the subscription is ended again.
    ErrorOr<Subscription> open_subscription(std::string const& uuid);
    void close_subscription(Subscription const&);
    // Empties the stream of older notifications and writes the request; a failed write
    // ends the subscription.
    ErrorOr<void> send_request(Subscription const&, std::string const& body);
    ErrorOr<std::string> request(std::string const& uuid, std::string const& body, uint64_t reply_seconds);
    Collected collect_reply(Device&, CharacteristicRecord const&, NotificationStream&, std::string const& body,
        uint64_t write_seconds, uint64_t first_chunk_seconds, size_t cap);
    void forget_device();

    void log(LogLevel, std::string_view message);
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void warn(std::string_view message) { log(LogLevel::Warn, message); }

    WaitContext m_context;
    std::mutex m_lock;
    std::shared_ptr<Adapter> m_adapter;
    std::shared_ptr<Device> m_device;
    std::map<std::string, CharacteristicRecord> m_characteristics;
    std::optional<std::string> m_service_uuid;
};

} // namespace zephrin::bluetooth
