/*
 * Drives one Bluetooth LE device through its life: find an adapter, connect with retries, cache
 * the characteristics of one service, then exchange requests and notification replies.
 * Initialisation must succeed before a connect, and a connect before a request. The adapter, the
 * device and the characteristic cache are shared state that each coroutine reads or changes
 * between its waits. Every client operation runs under a time limit, so a silent radio ends in an
 * error and not in a hang. A reply is either one notification or a JSON document gathered from
 * several chunks.
 */
#include "core/bluetooth/ble_manager.h"

#include "base/console.h"
#include "base/json/strict_json.h"
#include "base/text/unicode.h"
#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_wait.h"

#include <cstdio>

namespace zephrin::bluetooth {

namespace {
    constexpr char const* SERVICE_UUID = "ffffffff-ffff-ffff-ffff-fffffffffff0";
    constexpr uint32_t CONNECT_ATTEMPTS = 3;
    // Compared only before a pause between attempts; it does not cut short an attempt that is
    // already running.
    constexpr auto CONNECT_BUDGET = std::chrono::seconds(8);

    // "AA:BB:CC:DD:EE:FF" from whatever case the client writes.
    std::string address_text(std::string const& address)
    {
        // Only a to f are raised, which covers the hexadecimal digits; colons and decimal digits
        // pass unchanged.
        std::string text = address;
        for (auto& c : text) {
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    }

    // ASCII only, which is enough for UUIDs. The service UUID and the cache keys are lower case,
    // so client texts go through here before they are compared or stored.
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
    // Warnings and errors go to stderr, so they can be separated from the ordinary progress lines
    // on stdout.
    zephrin::log::print_line(level == LogLevel::Info ? stdout : stderr, line);
}

BleManager::BleManager(BleContext context)
    : m_context(std::move(context))
{
    // Deadlines and the connect budget read the clock through this pointer without another check.
    VERIFY(m_context.clock);
}

void BleManager::wake_waits() { m_stop.stop(); }

void BleManager::log(LogLevel level, std::string_view message)
{
    if (m_context.log)
        m_context.log(level, message);
    else
        write_ble_log_line(level, message);
}

bool BleManager::holds_device() { return m_device != nullptr; }

std::vector<std::string> BleManager::cached_characteristics()
{
    std::vector<std::string> uuids;
    for (auto const& [uuid, record] : m_characteristics)
        uuids.push_back(uuid);
    return uuids;
}

// The cached records describe this device's characteristics, so both go together. No disconnect is
// sent; a caller that still needs the link closed must do that first.
void BleManager::forget_device()
{
    m_device.reset();
    m_characteristics.clear();
}

// Wraps the body so that every early return inside it gets the same lead-in in one place.
Task<ErrorOr<void>> BleManager::initialize()
{
    auto result = co_await initialize_body();
    if (!result)
        co_return std::unexpected(ble_errors::with_lead_in("initialize BLE", std::move(result.error())));
    co_return ErrorOr<void> {};
}

Task<ErrorOr<void>> BleManager::initialize_body()
{
    if (m_adapter) {
        // Two layers: an empty outer value means the three seconds ran out, an inner error means
        // the client answered with a failure. Only an answer in time without an error keeps the
        // adapter, and then the current device and cache stay untouched.
        auto listed = co_await within(m_adapter->devices(), seconds(3));
        if (listed && *listed)
            co_return ErrorOr<void> {};
        warn("Existing adapter unresponsive — rebuilding");
        m_adapter.reset();
        // The device was obtained from the adapter just dropped, so it cannot be kept for the new
        // one.
        if (m_device) {
            warn("Dropping stale connection tied to the old adapter");
            forget_device();
        }
    }
    info("Initializing BLE adapter...");
    // From here a failure leaves m_adapter empty, so a later connect reports that the adapter is
    // not initialised.
    auto client = CO_TRY(co_await timed(m_context.make_client(), 8));
    auto adapters = CO_TRY(co_await timed(client->adapters(), 5));
    if (adapters.empty())
        co_return std::unexpected(ble_errors::adapter_not_found());
    // With several adapters the first one the client lists is used.
    m_adapter = adapters.front();
    // cache_characteristics refuses to work until this is set.
    m_service_uuid = SERVICE_UUID;
    co_await pause(std::chrono::milliseconds(500));
    info("BLE adapter initialized successfully");
    co_return ErrorOr<void> {};
}

Task<ErrorOr<void>> BleManager::connect(std::string device_id)
{
    auto result = co_await connect_body(std::move(device_id));
    if (!result)
        co_return std::unexpected(ble_errors::with_lead_in("connect to device", std::move(result.error())));
    co_return ErrorOr<void> {};
}

Task<ErrorOr<void>> BleManager::connect_body(std::string device_id)
{
    info("Connecting to device: " + device_id);
    if (!m_adapter)
        co_return std::unexpected(ble_errors::not_initialized());
    // The devices are listed anew for each connect, so the id must belong to a device the adapter
    // knows at this moment.
    auto devices = CO_TRY(co_await timed(m_adapter->devices(), 6));
    std::shared_ptr<Device> chosen;
    for (auto& device : devices) {
        // Compared exactly: the list is in upper case, so a lower-case id never matches.
        if (address_text(device->address()) == device_id) {
            chosen = device;
            break;
        }
    }
    if (!chosen)
        co_return std::unexpected(ble_errors::device_not_found(device_id));

    auto connected = co_await connect_with_retries(chosen);
    if (!connected)
        co_return std::unexpected(std::move(connected.error()));

    // The link is up from here on, so each failure below has to disconnect before it returns. The
    // outcome of that disconnect is dropped so that the caller sees the first error.
    auto discovered = co_await timed(chosen->discover_services(), 6);
    if (!discovered) {
        warn("discover_services failed (" + discovered.error().message + "); tearing down link");
        (void)co_await within(chosen->disconnect(), seconds(3));
        co_return std::unexpected(std::move(discovered.error()));
    }
    if (auto cached = cache_characteristics(*chosen); !cached) {
        warn("characteristic cache failed (" + cached.error().message + "); tearing down link");
        (void)co_await within(chosen->disconnect(), seconds(3));
        co_return std::unexpected(std::move(cached.error()));
    }
    // Published last, once link, discovery and cache have all succeeded, so a device that is only
    // half set up never becomes the current one.
    m_device = std::move(chosen);
    info("Device connected successfully");
    co_return ErrorOr<void> {};
}

Task<ErrorOr<void>> BleManager::connect_with_retries(std::shared_ptr<Device> device)
{
    // The budget counts from before the first attempt, so it includes the attempts themselves as
    // well as the pauses.
    auto start = m_context.clock->now();
    std::string last_failure;
    for (uint32_t attempt = 1; attempt <= CONNECT_ATTEMPTS; ++attempt) {
        auto outcome = co_await within(device->connect(), seconds(6));
        if (outcome && *outcome) {
            info("Connected on attempt " + std::to_string(attempt));
            co_return ErrorOr<void> {};
        }
        // A time-out ends the loop without another try. The disconnect asks the client to give up
        // the connection attempt that is still pending.
        if (!outcome) {
            last_failure = "connection attempt timed out";
            warn("Connection attempt " + std::to_string(attempt) + " timed out — cancelling");
            (void)co_await within(device->disconnect(), seconds(3));
            break;
        }
        last_failure = outcome->error().message;
        warn("Connection attempt " + std::to_string(attempt) + " failed: " + last_failure);
        if (attempt == CONNECT_ATTEMPTS)
            break;
        // Doubles with each failure: 1000 ms after the first and 2000 ms after the second. The
        // third attempt leaves the loop above, so it is never followed by a pause.
        auto backoff = std::chrono::milliseconds(1000 << (attempt - 1));
        // The coming pause is counted too. If attempt 1 fails at 5 s, 5 + 1 is within 8 and a
        // retry starts at 6 s; if that fails at 6.5 s, 6.5 + 2 exceeds 8 and the loop stops.
        if (m_context.clock->now() - start + backoff > CONNECT_BUDGET) {
            warn("Connect budget exhausted — stopping retries");
            break;
        }
        co_await pause(backoff);
    }
    log(LogLevel::Error, "Connection failed after retries: " + last_failure);
    co_return std::unexpected(ble_errors::connection_failed(CONNECT_ATTEMPTS, last_failure));
}

ErrorOr<void> BleManager::cache_characteristics(Device& device)
{
    // Cleared before any check, so after a failure no records of an earlier device can be found.
    m_characteristics.clear();
    if (!m_service_uuid)
        return std::unexpected(ble_errors::not_initialized());
    // Kept apart from the map's size: a service that is present but has no characteristics counts
    // as found.
    bool found = false;
    for (auto const& service : device.services()) {
        if (lower(service.uuid) != *m_service_uuid)
            continue;
        found = true;
        // Taken by value, because the UUID is rewritten and the record then moved into the map. If
        // a UUID occurs twice, the later record wins.
        for (auto characteristic : service.characteristics) {
            characteristic.uuid = lower(characteristic.uuid);
            m_characteristics.insert_or_assign(characteristic.uuid, std::move(characteristic));
        }
    }
    if (!found)
        return std::unexpected(ble_errors::service_not_found(*m_service_uuid));
    return {};
}

// The result of the device's disconnect is ignored and the local state dropped either way, so a
// device that no longer answers cannot keep the manager bound to it.
Task<Done> BleManager::disconnect()
{
    if (!m_device)
        co_return Done {};
    info("Disconnecting...");
    (void)co_await within(m_device->disconnect(), seconds(3));
    forget_device();
    co_return Done {};
}

Task<bool> BleManager::verify_connection()
{
    if (!m_device)
        co_return false;
    auto outcome = co_await within(m_device->is_connected(), seconds(3));
    // Three conditions in order: the answer came in time, it was no error, and it says connected.
    // If one fails the link counts as lost, and the device is forgotten.
    if (outcome && *outcome && **outcome)
        co_return true;
    warn("Link check failed — clearing stale connection");
    forget_device();
    co_return false;
}

// Unlike verify_connection, a failed check here leaves m_device and the cache alone and only
// returns the error.
Task<ErrorOr<std::shared_ptr<Device>>> BleManager::link_check()
{
    if (!m_device)
        co_return std::unexpected(ble_errors::not_connected());
    // The local copy keeps the device alive across the wait and is what the caller receives, so
    // one exchange stays on one device even if m_device is reset meanwhile.
    auto device = m_device;
    auto outcome = co_await within(device->is_connected(), seconds(3));
    if (outcome && *outcome && **outcome)
        co_return device;
    co_return std::unexpected(ble_errors::not_connected());
}

ErrorOr<CharacteristicRecord> BleManager::find_characteristic(std::string const& uuid)
{
    // Looked up as given, so the caller must pass the UUID in lower case, like the keys.
    auto found = m_characteristics.find(uuid);
    if (found == m_characteristics.end())
        return std::unexpected(ble_errors::characteristic_not_found(uuid));
    return found->second;
}

Task<ErrorOr<BleManager::Subscription>> BleManager::open_subscription(std::string uuid)
{
    auto device = CO_TRY(co_await link_check());
    auto characteristic = CO_TRY(find_characteristic(uuid));
    auto subscribed = CO_TRY(co_await timed(device->subscribe(characteristic), 6));
    (void)subscribed;
    // The stream stays null until the notifications arrive. close_subscription uses only the
    // device and the characteristic, so it can already be called in the failure branch below.
    Subscription subscription { std::move(device), std::move(characteristic), nullptr };
    auto stream = co_await timed(subscription.device->notifications(), 6);
    if (!stream) {
        co_await close_subscription(subscription);
        co_return std::unexpected(std::move(stream.error()));
    }
    subscription.stream = std::move(*stream);
    co_return subscription;
}

// Taken by value so that the coroutine holds the device and the record itself while it waits. A
// failed unsubscribe is ignored, which lets callers keep the result they already have.
Task<Done> BleManager::close_subscription(Subscription subscription)
{
    (void)co_await within(subscription.device->unsubscribe(subscription.characteristic), seconds(3));
    co_return Done {};
}

Task<ErrorOr<Done>> BleManager::send_request(Subscription subscription, std::string body)
{
    // Leftovers of an earlier exchange must not pass for the reply. This has to come before the
    // write, since a fast answer could arrive before the write completes and would be thrown away.
    subscription.stream->drain();
    auto written = co_await timed(subscription.device->write(subscription.characteristic, body), 15);
    if (!written) {
        // On failure the subscription is closed here, so the caller returns at once and does not
        // close it again.
        co_await close_subscription(subscription);
        // The error is rebuilt with kind Io, whatever kind the write's own error had; only its
        // text is carried over.
        co_return std::unexpected(ble_errors::write_failed(written.error().message));
    }
    co_return Done {};
}

Task<ErrorOr<std::string>> BleManager::request(std::string uuid, std::string body, uint64_t reply_seconds)
{
    auto subscription = CO_TRY(co_await open_subscription(uuid));
    auto sent = CO_TRY(co_await send_request(subscription, body));
    (void)sent;
    auto const& characteristic = subscription.characteristic;
    // Set once after the write, so notifications of other characteristics do not prolong the wait.
    auto deadline = m_context.clock->now() + seconds(reply_seconds);
    // The time-out is the starting value, so the deadline branch only has to leave the loop.
    ErrorOr<std::string> result = std::unexpected(ble_errors::timeout());
    while (true) {
        auto next = co_await next_or_deadline(*subscription.stream, deadline);
        if (next.what == Awaited::Deadline)
            break;
        if (next.what == Awaited::Ended) {
            result = std::unexpected(ble_errors::invalid_response("No notification received"));
            break;
        }
        // The stream carries every subscribed characteristic of the device, so foreign items are
        // skipped.
        if (next.item.uuid != characteristic.uuid)
            continue;
        if (!unicode::is_valid_utf8(next.item.value))
            result = std::unexpected(ble_errors::utf8("invalid utf-8 sequence in the reply"));
        else
            result = std::move(next.item.value);
        break;
    }
    // All exits of the loop meet here, so the subscription is closed after a reply, a time-out, an
    // ended stream or bad text alike.
    co_await close_subscription(subscription);
    co_return result;
}

namespace {
    // Whether a reassembled text is a whole JSON object or array.
    bool is_whole_document(std::string_view trimmed)
    {
        if (trimmed.empty())
            return false;
        // A cheap look at both ends spares a full parse for most partial buffers: {"a":1 is turned
        // away here, while {"a":1} goes on to the parser. A bare value such as 12 is refused
        // although it is valid JSON.
        bool object = trimmed.front() == '{' && trimmed.back() == '}';
        bool array = trimmed.front() == '[' && trimmed.back() == ']';
        return (object || array) && json::parse_text(trimmed).has_value();
    }
}

// Has three outcomes: the trimmed document, an error when the reply grows too large, or monostate
// when the write fails, the wait ends without an item or the device answers with "ERROR:". The
// subscription is left open on each path, so closing it is up to the caller.
Task<BleManager::Collected> BleManager::collect_reply(
    Subscription subscription, std::string body, uint64_t write_seconds, uint64_t first_chunk_seconds, size_t cap)
{
    auto& stream = *subscription.stream;
    auto const& characteristic = subscription.characteristic;
    stream.drain();
    auto written = co_await timed(subscription.device->write(characteristic, body), write_seconds);
    if (!written)
        co_return std::monostate {};
    std::string buffer;
    auto deadline = m_context.clock->now() + seconds(first_chunk_seconds);
    while (true) {
        auto next = co_await next_or_deadline(stream, deadline);
        if (next.what != Awaited::Item)
            co_return std::monostate {};
        if (next.item.uuid != characteristic.uuid)
            continue;
        buffer += next.item.value;
        // A multi-byte character cut between two chunks leaves the buffer invalid
        // until the next chunk completes it.
        if (unicode::is_valid_utf8(buffer)) {
            // Tested on the whole buffer, so a marker split into "ERR" and "OR: busy" is
            // recognised with the second chunk.
            if (buffer.starts_with("ERROR:"))
                co_return std::monostate {};
            auto trimmed = unicode::trim_white_space(buffer);
            if (is_whole_document(trimmed))
                co_return std::string(trimmed);
        }
        // Checked after the test for a whole document, so a chunk that completes the JSON is
        // accepted even if it takes the buffer past the cap. A size equal to the cap may still
        // grow.
        if (buffer.size() > cap)
            co_return ble_errors::invalid_response("Response too large");
        // Each chunk of this characteristic restarts a three-second wait. With a first limit of 10
        // s and a chunk at 9 s, the next one may come until 12 s; skipped notifications do not
        // move the deadline.
        deadline = m_context.clock->now() + std::chrono::seconds(3);
    }
}

} // namespace zephrin::bluetooth
