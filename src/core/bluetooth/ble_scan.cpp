/*
 * Runs a scan in up to two phases and turns the adapter's devices into a sorted result list. The
 * public entry only adds a lead-in to errors; the body starts the scan, waits, stops it and then
 * reads each device's properties. The first phase filters on the service UUID and takes two fifths
 * of the time; the second runs unfiltered for the rest, and only when the first found nothing.
 */
#include "core/bluetooth/ble_manager.h"

#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_wait.h"

#include <algorithm>

namespace zephrin::bluetooth {

namespace {
    // The clock counts in signed nanoseconds; a phase longer than this waits as long as
    // this, which no scan outlives in practice.
    constexpr uint64_t LONGEST_PHASE_MS = uint64_t(1) << 40;

    // 2^40 ms is about 1.1e18 ns, below the 9.2e18 a signed 64-bit count holds, so the conversion
    // cannot overflow.
    Clock::Duration phase(uint64_t ms) { return std::chrono::milliseconds(std::min(ms, LONGEST_PHASE_MS)); }

    // Touches only the hex letters a to f, so "a4:0c" becomes "A4:0C".
    std::string upper_address(std::string text)
    {
        for (auto& c : text) {
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    }

    void sort_results(std::vector<BleDeviceInfo>& results)
    {
        // Boxes come first, then stronger signals: -50 goes before -70, and a missing reading
        // counts as -100. Ties keep the order the adapter gave.
        std::stable_sort(results.begin(), results.end(), [](BleDeviceInfo const& a, BleDeviceInfo const& b) {
            if (a.is_box != b.is_box)
                return a.is_box;
            return a.rssi.value_or(-100) > b.rssi.value_or(-100);
        });
    }
}

// Without forming 2 × duration, which overflows for the largest durations.
uint64_t filtered_scan_phase_ms(uint64_t duration_ms) { return duration_ms / 5 * 2 + duration_ms % 5 * 2 / 5; }

Task<ErrorOr<std::vector<BleDeviceInfo>>> BleManager::scan(uint64_t duration_ms)
{
    auto result = co_await scan_body(duration_ms);
    if (!result)
        co_return std::unexpected(ble_errors::with_lead_in("scan for devices", std::move(result.error())));
    co_return std::move(result);
}

// A filtered phase for the appliances, and an unfiltered one when it finds none.
Task<ErrorOr<std::vector<BleDeviceInfo>>> BleManager::scan_body(uint64_t duration_ms)
{
    if (!m_adapter || !m_service_uuid)
        co_return std::unexpected(ble_errors::not_initialized());
    auto filtered_ms = filtered_scan_phase_ms(duration_ms);
    info("Starting scan for " + std::to_string(duration_ms) + " ms");
    auto service_uuid = *m_service_uuid;
    bool filtered = true;
    while (true) {
        auto filter = filtered ? std::vector<std::string> { service_uuid } : std::vector<std::string> {};
        auto started = CO_TRY(co_await timed(m_adapter->start_scan(std::move(filter)), 6));
        (void)started;
        // For 5000 ms the phases last 2000 and 3000 ms. filtered_ms never exceeds duration_ms, so
        // the subtraction cannot wrap.
        co_await pause(phase(filtered ? filtered_ms : duration_ms - filtered_ms));
        // The adapter may be dropped while this coroutine is suspended, so it is checked again
        // before use.
        if (!m_adapter)
            co_return std::unexpected(ble_errors::not_initialized());
        auto stopped = CO_TRY(co_await timed(m_adapter->stop_scan(), 6));
        (void)stopped;
        auto results = CO_TRY(co_await build_scan_results(service_uuid, filtered));
        if (filtered && results.empty()) {
            info("Filtered scan empty — falling back to unfiltered scan");
            filtered = false;
            continue;
        }
        sort_results(results);
        if (filtered)
            info("Filtered scan found " + std::to_string(results.size()) + " box(es)");
        else
            info("Scan complete, found " + std::to_string(results.size()) + " devices");
        co_return results;
    }
}

Task<ErrorOr<std::vector<BleDeviceInfo>>> BleManager::build_scan_results(std::string service_uuid, bool boxes_only)
{
    if (!m_adapter)
        co_return std::unexpected(ble_errors::not_initialized());
    auto devices = CO_TRY(co_await timed(m_adapter->devices(), 6));
    std::vector<BleDeviceInfo> results;
    for (auto const& device : devices) {
        // Three layers can be empty: the 3 s limit or stop, the client's error, and a device
        // without properties. Each skips that device alone.
        auto read = co_await within(device->properties(), seconds(3));
        if (!read || !*read || !**read)
            continue;
        auto const& properties = ***read;
        bool is_box = std::ranges::find(properties.service_uuids, service_uuid) != properties.service_uuids.end();
        auto id = upper_address(device->address());
        if (is_box) {
            results.push_back({ id, properties.local_name.value_or("Veltrix"), properties.rssi, true });
            continue;
        }
        // BlueZ's device list is not narrowed by the scan filter, so the filtered phase drops
        // other devices here.
        if (boxes_only)
            continue;
        if (properties.local_name) {
            results.push_back({ id, properties.local_name, properties.rssi, false });
            continue;
        }
        // A nameless stranger is only worth showing when it is close.
        if (properties.rssi && *properties.rssi >= -79)
            results.push_back({ id, std::nullopt, properties.rssi, false });
    }
    co_return results;
}

} // namespace zephrin::bluetooth
