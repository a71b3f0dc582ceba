#include "core/bluetooth/ble_manager.h"

#include "base/console.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_wait.h"

#include <cstdio>

namespace zephrin::bluetooth {

namespace {
    constexpr char const* SERVICE_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff0";
    constexpr uint32_t CONNECT_ATTEMPTS = 3;
    constexpr auto CONNECT_BUDGET = std::chrono::seconds(8);

    // "AA:BB:CC:DD:EE:FF" from whatever case the client writes.
    std::string address_text(std::string const& address)
    {
        std::string text = address;
        for (auto& c : text) {
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    }

    std::string lower(std::string text)
    {
        for (auto& c : text) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }
}

void write_ble_log_line(LogLevel level, std::string_view message)
{
    std::string line;
    switch (level) {
    case LogLevel::Info:
        line = "[BLE] ";
        break;
    case LogLevel::Warn:
        line = "[BLE:WARN] ";
        break;
    case LogLevel::Error:
        line = "[BLE:ERROR] ";
        break;
    }
    line += message;
    zephrin::log::print_line(level == LogLevel::Info ? stdout : stderr, line);
}

BleManager::BleManager(BleContext context)
    : m_context { std::move(context), std::make_shared<WaitRegistry>() }
{
    VERIFY(m_context.clock);
}

void BleManager::wake_waits() { m_context.waits->stop(); }

void BleManager::log(LogLevel level, std::string_view message)
{
    if (m_context.log)
        m_context.log(level, message);
    else
        write_ble_log_line(level, message);
}

bool BleManager::holds_device()
{
    Guard guard(m_lock);
    return m_device != nullptr;
}

std::vector<std::string> BleManager::cached_characteristics()
{
    Guard guard(m_lock);
    std::vector<std::string> uuids;
    for (auto const& [uuid, record] : m_characteristics)
        uuids.push_back(uuid);
    return uuids;
}

void BleManager::forget_device()
{
    m_device.reset();
    m_characteristics.clear();
}

ErrorOr<void> BleManager::initialize()
{
    Guard guard(m_lock);
    auto result = initialize_locked();
    if (!result)
        return std::unexpected(ble_errors::with_lead_in("initialize BLE", std::move(result.error())));
    return {};
}

ErrorOr<void> BleManager::initialize_locked()
{
    if (m_adapter) {
        auto listed = bounded(m_context, m_adapter->devices(), seconds(3));
        if (listed && *listed)
            return {};
        warn("Existing adapter unresponsive — rebuilding");
        m_adapter.reset();
        if (m_device) {
            warn("Dropping stale connection tied to the old adapter");
            forget_device();
        }
    }
    info("Initializing BLE adapter...");
    auto client = TRY(with_timeout(m_context, m_context.make_client(), 8));
    auto adapters = TRY(with_timeout(m_context, client->adapters(), 5));
    if (adapters.empty())
        return std::unexpected(ble_errors::adapter_not_found());
    m_adapter = adapters.front();
    m_service_uuid = SERVICE_UUID;
    pause(m_context, std::chrono::milliseconds(500));
    info("BLE adapter initialized successfully");
    return {};
}

ErrorOr<void> BleManager::connect(std::string const& device_id)
{
    Guard guard(m_lock);
    auto result = connect_locked(device_id);
    if (!result)
        return std::unexpected(ble_errors::with_lead_in("connect to device", std::move(result.error())));
    return {};
}

ErrorOr<void> BleManager::connect_locked(std::string const& device_id)
{
    info("Connecting to device: " + device_id);
    if (!m_adapter)
        return std::unexpected(ble_errors::not_initialized());
    auto devices = TRY(with_timeout(m_context, m_adapter->devices(), 6));
    std::shared_ptr<Device> chosen;
    for (auto& device : devices) {
        // Compared exactly: the list is in upper case, so a lower-case id never matches.
        if (address_text(device->address()) == device_id) {
            chosen = device;
            break;
        }
    }
    if (!chosen)
        return std::unexpected(ble_errors::device_not_found(device_id));

    TRY(connect_with_retries(*chosen));

    if (auto discovered = with_timeout(m_context, chosen->discover_services(), 6); !discovered) {
        warn("discover_services failed (" + discovered.error().message + "); tearing down link");
        (void)bounded(m_context, chosen->disconnect(), seconds(3));
        return std::unexpected(std::move(discovered.error()));
    }
    if (auto cached = cache_characteristics(*chosen); !cached) {
        warn("characteristic cache failed (" + cached.error().message + "); tearing down link");
        (void)bounded(m_context, chosen->disconnect(), seconds(3));
        return std::unexpected(std::move(cached.error()));
    }
    m_device = std::move(chosen);
    info("Device connected successfully");
    return {};
}

ErrorOr<void> BleManager::connect_with_retries(Device& device)
{
    auto start = m_context.clock->now();
    std::string last_failure;
    for (uint32_t attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        auto outcome = bounded(m_context, device.connect(), seconds(6));
        if (outcome && *outcome) {
            info("Connected on attempt " + std::to_string(attempt));
            return {};
        }
        if (!outcome) {
            last_failure = "connection attempt timed out";
            warn("Connection attempt " + std::to_string(attempt) + " timed out — cancelling");
            (void)bounded(m_context, device.disconnect(), seconds(3));
            break;
        }
        last_failure = outcome->error().message;
        warn("Connection attempt " + std::to_string(attempt) + " failed: " + last_failure);
        if (attempt == CONNECT_ATTEMPTS)
            break;
        auto backoff = std::chrono::milliseconds(1000 << (attempt - 1));
        if (m_context.clock->now() - start + backoff > CONNECT_BUDGET) {
            warn("Connect budget exhausted — stopping retries");
            break;
        }
        pause(m_context, backoff);
    }
    log(LogLevel::Error, "Connection failed after retries: " + last_failure);
    return std::unexpected(ble_errors::connection_failed(CONNECT_ATTEMPTS, last_failure));
}

ErrorOr<void> BleManager::cache_characteristics(Device& device)
{
    m_characteristics.clear();
    if (!m_service_uuid)
        return std::unexpected(ble_errors::not_initialized());
    bool found = false;
    for (auto const& service : device.services()) {
        if (lower(service.uuid) != *m_service_uuid)
            continue;
        found = true;
        for (auto characteristic : service.characteristics) {
            characteristic.uuid = lower(characteristic.uuid);
            m_characteristics.insert_or_assign(characteristic.uuid, std::move(characteristic));
        }
    }
    if (!found)
        return std::unexpected(ble_errors::service_not_found(*m_service_uuid));
    return {};
}

void BleManager::disconnect()
{
    Guard guard(m_lock);
    if (!m_device)
        return;
    info("Disconnecting...");
    (void)bounded(m_context, m_device->disconnect(), seconds(3));
    forget_device();
}

bool BleManager::verify_connection()
{
    Guard guard(m_lock);
    if (!m_device)
        return false;
    auto outcome = bounded(m_context, m_device->is_connected(), seconds(3));
    if (outcome && *outcome && **outcome)
        return true;
    warn("Link check failed — clearing stale connection");
    forget_device();
    return false;
}

ErrorOr<std::shared_ptr<Device>> BleManager::link_check()
{
    if (!m_device)
        return std::unexpected(ble_errors::not_connected());
    auto outcome = bounded(m_context, m_device->is_connected(), seconds(3));
    if (outcome && *outcome && **outcome)
        return m_device;
    return std::unexpected(ble_errors::not_connected());
}

ErrorOr<CharacteristicRecord> BleManager::find_characteristic(std::string const& uuid)
{
    auto found = m_characteristics.find(uuid);
    if (found == m_characteristics.end())
        return std::unexpected(ble_errors::characteristic_not_found(uuid));
    return found->second;
}

ErrorOr<BleManager::Subscription> BleManager::open_subscription(std::string const& uuid)
{
    auto device = TRY(link_check());
    auto characteristic = TRY(find_characteristic(uuid));
    TRY(with_timeout(m_context, device->subscribe(characteristic), 6));
    Subscription subscription { std::move(device), std::move(characteristic), nullptr };
    auto stream = with_timeout(m_context, subscription.device->notifications(), 6);
    if (!stream) {
        close_subscription(subscription);
        return std::unexpected(std::move(stream.error()));
    }
    subscription.stream = std::move(*stream);
    return subscription;
}

void BleManager::close_subscription(Subscription const& subscription)
{
    (void)bounded(m_context, subscription.device->unsubscribe(subscription.characteristic), seconds(3));
}

ErrorOr<void> BleManager::send_request(Subscription const& subscription, std::string const& body)
{
    drain(*subscription.stream);
    if (auto written = with_timeout(m_context, subscription.device->write(subscription.characteristic, body), 15);
        !written) {
        close_subscription(subscription);
        return std::unexpected(ble_errors::write_failed(written.error().message));
    }
    return {};
}

ErrorOr<std::string> BleManager::request(std::string const& uuid, std::string const& body, uint64_t reply_seconds)
{
    auto subscription = TRY(open_subscription(uuid));
    TRY(send_request(subscription, body));
    auto const& characteristic = subscription.characteristic;
    auto deadline = m_context.clock->now() + seconds(reply_seconds);
    ErrorOr<std::string> result = std::unexpected(ble_errors::timeout());
    while (true) {
        auto next = next_or_deadline(m_context, *subscription.stream, deadline);
        if (next.what == Awaited::Deadline)
            break;
        if (next.what == Awaited::Ended) {
            result = std::unexpected(ble_errors::invalid_response("No notification received"));
            break;
        }
        if (next.item.uuid != characteristic.uuid)
            continue;
        if (!unicode::is_valid_utf8(next.item.value))
            result = std::unexpected(ble_errors::utf8("invalid utf-8 sequence in the reply"));
        else
            result = std::move(next.item.value);
        break;
    }
    close_subscription(subscription);
    return result;
}

namespace {
    // Whether a reassembled text is a whole JSON object or array.
    bool is_whole_document(std::string_view trimmed)
    {
        if (trimmed.empty())
            return false;
        bool object = trimmed.front() == '{' && trimmed.back() == '}';
        bool array = trimmed.front() == '[' && trimmed.back() == ']';
        return (object || array) && json::parse_text(trimmed).has_value();
    }
}

BleManager::Collected BleManager::collect_reply(Device& device, CharacteristicRecord const& characteristic,
    NotificationStream& stream, std::string const& body, uint64_t write_seconds, uint64_t first_chunk_seconds,
    size_t cap)
{
    drain(stream);
    if (!with_timeout(m_context, device.write(characteristic, body), write_seconds))
        return std::monostate {};
    std::string buffer;
    auto deadline = m_context.clock->now() + seconds(first_chunk_seconds);
    while (true) {
        auto next = next_or_deadline(m_context, stream, deadline);
        if (next.what != Awaited::Item)
            return std::monostate {};
        if (next.item.uuid != characteristic.uuid)
            continue;
        buffer += next.item.value;
        // A multi-byte character cut between two chunks leaves the buffer invalid
        // until the next chunk completes it.
        if (unicode::is_valid_utf8(buffer)) {
            if (buffer.starts_with("ERROR:"))
                return std::monostate {};
            auto trimmed = unicode::trim_white_space(buffer);
            if (is_whole_document(trimmed))
                return std::string(trimmed);
        }
        if (buffer.size() > cap)
            return ble_errors::invalid_response("Response too large");
        deadline = m_context.clock->now() + std::chrono::seconds(3);
    }
}

} // namespace zephrin::bluetooth
