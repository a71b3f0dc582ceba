#pragma once

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::recordings {

// Binds the recording vault, the recording upload and its cancel, and the capture and
// media permission commands.
void bind_recordings_commands(bridge::Dispatcher&);

} // namespace zephrin::recordings
