#include "core/window_state/window_state_plugin.h"

#include "core/window_state/window_state_file.h"
#include "shell/app.h"
#include "shell/argument_reader.h"
#include "shell/serve.h"

namespace zephrin::window_state {

namespace {

    // The parts to save or restore; every part when the page names none.
    ErrorOr<uint32_t> flags_of(shell::ArgumentReader const& arguments)
    {
        auto flags = TRY(arguments.optional_unsigned_integer("flags", UINT32_MAX, "u32"));
        if (!flags)
            return ALL;
        if (*flags & ~uint64_t { ALL })
            return std::unexpected(arguments.invalid("flags", "expected state flags"));
        return static_cast<uint32_t>(*flags);
    }

} // namespace

void WindowStatePlugin::on_window_created(shell::App& app, std::string_view label)
{
    // A window that cannot be put back as it was still opens, where it would have.
    (void)restore_window_state(app, label, ALL);
}

bool WindowStatePlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    using shell::CommandResult;
    if (command == "filename")
        return shell::serve_if_known(
            call, []() -> std::optional<CommandResult> { return Json(std::string(STATE_FILE_NAME)); });
    if (command == "save_window_state") {
        shell::serve(shell::Mode::Blocking, call, [](shell::InvokeCall& call) -> CommandResult {
            shell::ArgumentReader arguments(call);
            auto flags = TRY(flags_of(arguments));
            TRY(save_window_state(*call.app, flags));
            return Json();
        });
        return true;
    }
    if (command == "restore_state") {
        shell::serve(shell::Mode::Blocking, call, [](shell::InvokeCall& call) -> CommandResult {
            shell::ArgumentReader arguments(call);
            auto flags = TRY(flags_of(arguments));
            auto label = TRY(arguments.text("label"));
            TRY(restore_window_state(*call.app, label, flags));
            return Json();
        });
        return true;
    }
    return false;
}

} // namespace zephrin::window_state
