#pragma once

#include <atomic>

namespace zephrin {

// Process-wide flags that the start-up fixes and features read without a lock. Each
// is a single atomic byte: a reader sees the old or the new value, never a torn one.

// Air-gap mode: loaded from the flag file at start-up, changed by the interface.
std::atomic<bool>& airgap_enabled();

// Set once when the start-up registers the updater plug-in; never cleared.
std::atomic<bool>& updater_registered();

// Set once the tray icon exists; while false, closing a window destroys it.
std::atomic<bool>& tray_available();

} // namespace zephrin
