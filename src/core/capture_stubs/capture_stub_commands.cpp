#include "core/capture_stubs/capture_stub_commands.h"

#include "shell/arguments.h"
#include "shell/command_set.h"

#include <nlohmann/json.hpp>

namespace zephrin::capture_stubs {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    CommandResult nothing(Arguments&) { return Json(); }

    // One rule for both features, so the interface never sees one offered without the other.
    CommandResult not_supported(Arguments&) { return Json(false); }

} // namespace

void bind_capture_stubs_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("stop_native_screen_share", nothing));
    MUST(dispatcher.bind("native_screen_share_supported", not_supported));
    MUST(dispatcher.bind("system_audio_supported", not_supported));
    MUST(dispatcher.bind("system_audio_capture_path", nothing));
}

} // namespace zephrin::capture_stubs
