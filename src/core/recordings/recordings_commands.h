#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::recordings {

// Binds the recording vault, the recording upload and its cancel, and the capture and
// media permission commands.
void bind_recordings_commands(shell::CommandSet&);

} // namespace zephrin::recordings
