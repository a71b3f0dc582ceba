#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::recordings {

inline constexpr char const* SCREEN_SHARE_UNSUPPORTED = "native screen share is not supported on this platform";
inline constexpr char const* SYSTEM_AUDIO_UNSUPPORTED = "system audio capture not supported on this platform";
inline constexpr uint32_t MAX_LIVE_AUDIO_SAMPLES = 160000;

// `read_system_audio_capture_pcm`: the window is judged before the (absent) capture, so
// the interface learns of a bad request even where nothing is captured.
Error read_system_audio_answer(uint32_t max_samples);

// Binds the capture entry points this build answers without capturing (screen share,
// system audio) and the media permission commands, which always answer "granted":
// the desktop gives every program the microphone and camera. The four answers that
// need no arguments (stop, supported, capture path) are bound by capture_stubs.
void bind_capture_commands(shell::CommandSet&);

} // namespace zephrin::recordings
