#include "core/bluetooth/ble_manager.h"

#include "core/bluetooth/ble_error.h"
#include "core/bluetooth/ble_wait.h"

#include <algorithm>

namespace zephrin::bluetooth {

namespace {
    // The clock counts in signed nanoseconds; a phase longer than this waits as long as
    // this, which no scan outlives in practice.
    constexpr uint64_t LONGEST_PHASE_MS = uint64_t(1) << 40;

    Clock::Duration phase(uint64_t ms) { return std::chrono::milliseconds(std::min(ms, LONGEST_PHASE_MS)); }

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
        std::stable_sort(results.begin(), results.end(), [](BleDeviceInfo const& a, BleDeviceInfo const& b) {
            if (a.is_box != b.is_box)
                return a.is_box;
            return a.rssi.value_or(-100) > b.rssi.value_or(-100);
        });
    }
}

// Without forming 2 × duration, which overflows for the largest durations.
uint64_t filtered_scan_phase_ms(uint64_t duration_ms) { return duration_ms / 5 * 2 + duration_ms % 5 * 2 / 5; }

ErrorOr<std::vector<BleDeviceInfo>> BleManager::scan(uint64_t duration_ms)
{
    Guard guard(m_lock);
    auto result = scan_locked(duration_ms);
    if (!result)
        return std::unexpected(ble_errors::with_lead_in("scan for devices", std::move(result.error())));
    return result;
}

ErrorOr<std::vector<BleDeviceInfo>> BleManager::scan_locked(uint64_t duration_ms)
{
    ScanRun run;
    run.duration_ms = duration_ms;
    while (true) {
        pause(m_context, TRY(begin_scan_phase_locked(run)));
        if (auto results = TRY(end_scan_phase_locked(run)))
            return std::move(*results);
    }
}

ErrorOr<Clock::Duration> BleManager::begin_scan_phase(ScanRun& run)
{
    Guard guard(m_lock);
    auto wait = begin_scan_phase_locked(run);
    if (!wait)
        return std::unexpected(ble_errors::with_lead_in("scan for devices", std::move(wait.error())));
    return wait;
}

ErrorOr<std::optional<std::vector<BleDeviceInfo>>> BleManager::end_scan_phase(ScanRun& run)
{
    Guard guard(m_lock);
    auto results = end_scan_phase_locked(run);
    if (!results)
        return std::unexpected(ble_errors::with_lead_in("scan for devices", std::move(results.error())));
    return results;
}

ErrorOr<Clock::Duration> BleManager::begin_scan_phase_locked(ScanRun& run)
{
    if (!m_adapter || !m_service_uuid)
        return std::unexpected(ble_errors::not_initialized());
    auto filtered_ms = filtered_scan_phase_ms(run.duration_ms);
    if (run.filtered) {
        info("Starting scan for " + std::to_string(run.duration_ms) + " ms");
        run.service_uuid = *m_service_uuid;
        TRY(with_timeout(m_context, m_adapter->start_scan({ run.service_uuid }), 6));
        return phase(filtered_ms);
    }
    TRY(with_timeout(m_context, m_adapter->start_scan({}), 6));
    return phase(run.duration_ms - filtered_ms);
}

ErrorOr<std::optional<std::vector<BleDeviceInfo>>> BleManager::end_scan_phase_locked(ScanRun& run)
{
    if (!m_adapter)
        return std::unexpected(ble_errors::not_initialized());
    TRY(with_timeout(m_context, m_adapter->stop_scan(), 6));
    auto results = TRY(build_scan_results(run.service_uuid, run.filtered));
    if (run.filtered && results.empty()) {
        info("Filtered scan empty — falling back to unfiltered scan");
        run.filtered = false;
        return std::nullopt;
    }
    sort_results(results);
    if (run.filtered)
        info("Filtered scan found " + std::to_string(results.size()) + " box(es)");
    else
        info("Scan complete, found " + std::to_string(results.size()) + " devices");
    return results;
}

ErrorOr<std::vector<BleDeviceInfo>> BleManager::build_scan_results(std::string const& service_uuid, bool boxes_only)
{
    if (!m_adapter)
        return std::unexpected(ble_errors::not_initialized());
    auto devices = TRY(with_timeout(m_context, m_adapter->devices(), 6));
    std::vector<BleDeviceInfo> results;
    for (auto const& device : devices) {
        auto read = bounded(m_context, device->properties(), seconds(3));
        if (!read || !*read || !**read)
            continue;
        auto const& properties = ***read;
        bool is_box = std::ranges::find(properties.service_uuids, service_uuid) != properties.service_uuids.end();
        auto id = upper_address(device->address());
        if (is_box) {
            results.push_back({ id, properties.local_name.value_or("Veltrix"), properties.rssi, true });
            continue;
        }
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
    return results;
}

} // namespace zephrin::bluetooth
