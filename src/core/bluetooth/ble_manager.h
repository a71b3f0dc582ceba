#pragma once

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/bluetooth/ble_client.h"
#include "core/bluetooth/ble_records.h"
#include "records/proxy.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephrin::bluetooth {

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
    // Which side to take when a notification and a deadline are ready together; a
    // fair coin when empty.
    std::function<bool()> coin;
};

struct StreamWait;

// The filtered phase of a scan: two fifths of the duration, rounded down, exact for
// every duration (the rest is the unfiltered phase).
uint64_t filtered_scan_phase_ms(uint64_t duration_ms);

// Writes the line for `message` to standard output or standard error, whole.
void write_ble_log_line(LogLevel, std::string_view message);

// The one record of the Bluetooth link: the open adapter, the connected appliance and
// its provisioning characteristics. Each command is a task (base/async/task.h) whose waits on
// the radio are bounded by deadlines of the clock and raced with the program's stop
// (wake_waits()). A command holds no thread while it waits: it is suspended and resumed
// as a task of the sequence it was started on (tests turn that runtime and move a manual
// clock with base/async/task.h's run_to_end). One command at a time: the caller runs them one
// after another (the program's queue, ble_queue.h), and only that command touches the
// record, so it holds no lock of its own.
class BleManager {
public:
    explicit BleManager(BleContext);
    BleManager(BleManager const&) = delete;
    BleManager& operator=(BleManager const&) = delete;

    // Each command gives its value, or the error text with the command's lead-in.
    Task<ErrorOr<void>> initialize();
    Task<ErrorOr<void>> connect(std::string device_id);
    Task<Done> disconnect();
    Task<bool> verify_connection();
    Task<ErrorOr<std::vector<BleDeviceInfo>>> scan(uint64_t duration_ms);
    Task<ErrorOr<std::vector<WifiNetwork>>> list_wifi_networks();
    Task<ErrorOr<std::string>> send_wifi_credentials(records::WifiCredentials);
    Task<ErrorOr<std::string>> change_wifi_network(records::ChangeWifiRequest);
    Task<ErrorOr<std::string>> get_ip_address();
    Task<ErrorOr<std::vector<NetworkConnection>>> get_network_info();
    Task<ErrorOr<std::string>> configure_static_ip(records::StaticIPConfig);
    Task<ErrorOr<std::string>> configure_dhcp(std::optional<std::string> network_interface);
    Task<ErrorOr<std::vector<NetworkConfiguration>>> get_ip_configuration();
    Task<ErrorOr<std::string>> read_device_name();
    Task<ErrorOr<void>> write_device_name(std::string name);
    Task<ErrorOr<std::string>> get_hostname();
    Task<ErrorOr<std::string>> set_hostname(std::string hostname);

    Clock& clock() const { return *m_context.clock; }

    // The program is stopping: the runtime's timers stop with it, so every wait in
    // progress or to come ends at once, as if its limit had passed, and a suspended
    // command goes on at once on the calling thread to its answer without waiting for
    // the radio. Any thread.
    void wake_waits();

    // For tests, between commands: whether a device is held, and the cached
    // characteristic UUIDs.
    bool holds_device();
    std::vector<std::string> cached_characteristics();

    // The outcome of collecting a reassembled reply: the text, nothing, or an error.
    using Collected = std::variant<std::string, std::monostate, Error>;

private:
    // Bodies, without the command's lead-in.
    Task<ErrorOr<void>> initialize_body();
    Task<ErrorOr<void>> connect_body(std::string device_id);
    Task<ErrorOr<void>> connect_with_retries(std::shared_ptr<Device>);
    ErrorOr<void> cache_characteristics(Device&);
    Task<ErrorOr<std::vector<BleDeviceInfo>>> scan_body(uint64_t duration_ms);
    Task<ErrorOr<std::vector<BleDeviceInfo>>> build_scan_results(std::string service_uuid, bool boxes_only);
    Task<ErrorOr<std::vector<WifiNetwork>>> fetch_wifi_networks();
    Task<ErrorOr<std::vector<WifiNetwork>>> page_wifi_networks(
        std::shared_ptr<Device>, CharacteristicRecord, std::shared_ptr<NotificationStream>);
    Task<ErrorOr<std::optional<std::string>>> read_network_info_full();
    Task<ErrorOr<std::string>> read_network_info_paged();
    Task<ErrorOr<std::vector<NetworkConfiguration>>> get_ip_configuration_body();

    Task<ErrorOr<std::shared_ptr<Device>>> link_check();
    ErrorOr<CharacteristicRecord> find_characteristic(std::string const& uuid);
    // A characteristic subscribed to, with the device's stream of notifications.
    struct Subscription {
        std::shared_ptr<Device> device;
        CharacteristicRecord characteristic;
        std::shared_ptr<NotificationStream> stream;
    };
    // Checks the link, subscribes to the characteristic and opens the notification
    // stream; when the stream cannot be opened the subscription is ended again.
    Task<ErrorOr<Subscription>> open_subscription(std::string uuid);
    Task<Done> close_subscription(Subscription);
    // Empties the stream of older notifications and writes the request; a failed write
    // ends the subscription.
    Task<ErrorOr<Done>> send_request(Subscription, std::string body);
    Task<ErrorOr<std::string>> request(std::string uuid, std::string body, uint64_t reply_seconds);
    Task<Collected> collect_reply(
        Subscription, std::string body, uint64_t write_seconds, uint64_t first_chunk_seconds, size_t cap);
    void forget_device();

    // The manager's waits, over base/async/task.h's (ble_wait.h): a client operation under a
    // limit (nothing when it passed or the program stopped first); the same in whole
    // seconds with the client's failure and the time-out as the command's errors; a
    // pause; the next notification or a deadline.
    template<typename T> Task<std::optional<ErrorOr<T>>> within(Pending<T>, Clock::Duration limit);
    template<typename T> Task<ErrorOr<T>> timed(Pending<T>, uint64_t limit_seconds);
    Task<bool> pause(Clock::Duration duration) { return delay(*m_context.clock, duration, &m_stop); }
    Task<StreamWait> next_or_deadline(NotificationStream&, Clock::TimePoint deadline, EndCounts = EndCounts::Yes);

    void log(LogLevel, std::string_view message);
    void info(std::string_view message) { log(LogLevel::Info, message); }
    void warn(std::string_view message) { log(LogLevel::Warn, message); }

    BleContext m_context;
    StopSource m_stop;
    std::shared_ptr<Adapter> m_adapter;
    std::shared_ptr<Device> m_device;
    std::map<std::string, CharacteristicRecord> m_characteristics;
    std::optional<std::string> m_service_uuid;
};

} // namespace zephrin::bluetooth
