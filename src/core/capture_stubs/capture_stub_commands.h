#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::capture_stubs {

// The answers of the native screen-share and system-audio features, which this
// platform does not offer: nothing to stop, not supported, no capture file.
void bind_capture_stubs_commands(shell::CommandSet&);

} // namespace zephrin::capture_stubs
