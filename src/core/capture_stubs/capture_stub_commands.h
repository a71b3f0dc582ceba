#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::capture_stubs {

// The answers of the native screen-share and system-audio features, which this
// platform does not offer: nothing to stop, not supported, no capture file.
void bind_capture_stubs_commands(bridge::Dispatcher&);

} // namespace zephrin::capture_stubs
