#include "core/window_state/window_state_plugin.h"

#include "core/window_state/window_state_file.h"
#include "shell/app.h"
#include "shell/arguments.h"

namespace zephrin::window_state {

namespace {

    // The parts to save or restore; every part when the page names none.
    ErrorOr<uint32_t> flags_of(shell::Arguments const& arguments)
    {
        auto flags = arguments.optional_unsigned_integer("flags");
        if (!flags)
            return ALL;
        if (*flags & ~uint64_t { ALL })
            return std::unexpected(arguments.invalid("flags", "expected state flags"));
        return static_cast<uint32_t>(*flags);
    }

    // The using-directive stays in here: the module's files share unity batches.
    namespace window_state_table {
        using namespace shell::params;

        constexpr shell::Param SAVE_WINDOW_STATE[] = { optional_u32("flags") };
        constexpr shell::Param RESTORE_STATE[] = { optional_u32("flags"), text("label") };
        constexpr shell::CommandSpec WINDOW_STATE_COMMANDS[] = {
            { "filename", {}, shell::Mode::Sync, shell::Owner::AppShell },
            { "restore_state", RESTORE_STATE, shell::Mode::Blocking, shell::Owner::AppShell },
            { "save_window_state", SAVE_WINDOW_STATE, shell::Mode::Blocking, shell::Owner::AppShell },
        };
    } // namespace window_state_table

} // namespace

void WindowStatePlugin::on_window_created(shell::App& app, std::string_view label)
{
    // A window that cannot be put back as it was still opens, where it would have.
    (void)restore_window_state(app, label, ALL);
}

WindowStatePlugin::WindowStatePlugin()
    : m_commands(window_state_table::WINDOW_STATE_COMMANDS)
{
    using shell::CommandResult;
    MUST(m_commands.bind(
        "filename", [](shell::Arguments&) -> CommandResult { return OrderedJson(std::string(STATE_FILE_NAME)); }));
    MUST(m_commands.bind("save_window_state", [](shell::Arguments& arguments) -> CommandResult {
        auto flags = TRY(flags_of(arguments));
        TRY(save_window_state(arguments.app(), flags));
        return OrderedJson();
    }));
    MUST(m_commands.bind("restore_state", [](shell::Arguments& arguments) -> CommandResult {
        auto flags = TRY(flags_of(arguments));
        TRY(restore_window_state(arguments.app(), arguments.text("label"), flags));
        return OrderedJson();
    }));
}

} // namespace zephrin::window_state
