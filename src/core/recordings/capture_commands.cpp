/*
 * Registers capture and permission commands whose handlers do no capturing: they return a fixed
 * error or the string "granted". Only the PCM read looks at its arguments, and it passes its
 * window to read_system_audio_answer to choose between two errors.
 */
#include "core/recordings/capture_commands.h"

#include "shell/arguments.h"
#include "shell/command_set.h"

namespace zephrin::recordings {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    CommandResult screen_share_unsupported(Arguments&) { return make_error(SCREEN_SHARE_UNSUPPORTED); }
    CommandResult system_audio_unsupported(Arguments&) { return make_error(SYSTEM_AUDIO_UNSUPPORTED); }
    CommandResult granted(Arguments&) { return OrderedJson("granted"); }

} // namespace

// There is no success result: 1 to 160000 samples gives the not-running error, while 0 or 160001
// gives InvalidInput.
Error read_system_audio_answer(uint32_t max_samples)
{
    if (max_samples == 0 || max_samples > MAX_LIVE_AUDIO_SAMPLES)
        return Error::from("invalid live audio window", ErrorKind::InvalidInput);
    return Error::from("system audio capture is not running");
}

void bind_capture_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("start_native_screen_share", screen_share_unsupported));
    MUST(dispatcher.bind("list_native_share_sources", screen_share_unsupported));
    MUST(dispatcher.bind("start_system_audio_capture", system_audio_unsupported));
    MUST(dispatcher.bind("stop_system_audio_capture", system_audio_unsupported));
    MUST(dispatcher.bind("read_system_audio_capture_pcm", [](Arguments& arguments) -> CommandResult {
        return make_error(read_system_audio_answer(static_cast<uint32_t>(arguments.unsigned_integer("maxSamples"))));
    }));
    // The check and request commands share one handler, so a check answers "granted" even when no
    // request came before it.
    for (auto const* name : { "request_microphone_permission", "check_microphone_permission",
             "request_camera_permission", "check_camera_permission" })
        MUST(dispatcher.bind(name, granted));
}

} // namespace zephrin::recordings
