/*
 * Connects the install, uninstall, status and settings commands to the functions that do the work.
 * Each installer command builds a fresh context from the program's folder, and the as_result
 * overloads turn a result or its error into the command's answer. The context names no path store,
 * so installs and uninstalls work on the login profile's line.
 */
#include "core/cli_install/cli_install_commands.h"

#include "base/files/paths.h"
#include "core/agent_host/cli_config.h"
#include "core/cli_install/cli_installer.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

namespace zephrin::cli_install {

namespace {

    // The resources ship in the program's own folder.
    InstallContext program_context() { return InstallContext { paths::executable_dir() }; }

    // A failure is passed on with its error unchanged; a success becomes the record's JSON form.
    shell::CommandResult as_result(ErrorOr<records::InstallResult> result)
    {
        if (!result)
            return std::unexpected(std::move(result).error());
        return json::to_ordered_value(*result);
    }

    // False is a successful answer, not an error: an uninstall gives it when there was no
    // installed file to remove.
    shell::CommandResult as_result(ErrorOr<bool> result)
    {
        if (!result)
            return std::unexpected(std::move(result).error());
        return OrderedJson(*result);
    }

    // Used by the settings commands, whose value is JSON already and only changes to the ordered
    // type.
    shell::CommandResult as_result(ErrorOr<Json> result)
    {
        if (!result)
            return std::unexpected(std::move(result).error());
        return OrderedJson(*result);
    }

} // namespace

void bind_cli_install_commands(shell::CommandSet& dispatcher)
{
    // A missing organizationId reaches the installer as an empty optional.
    MUST(dispatcher.bind("install_cli", [](shell::Arguments& arguments) -> shell::CommandResult {
        return as_result(install_cli(program_context(), arguments.text("boxAddress"), arguments.text("token"),
            arguments.optional_text("organizationId")));
    }));
    MUST(dispatcher.bind("install_tavo", [](shell::Arguments& arguments) -> shell::CommandResult {
        return as_result(install_tavo_files(program_context(), arguments.text("boxAddress"), arguments.text("token"),
            arguments.optional_text("organizationId")));
    }));
    // A status cannot fail as a whole, since what cannot be found just leaves its fields unset, so
    // no as_result is needed.
    MUST(dispatcher.bind("cli_install_status", [](shell::Arguments&) -> shell::CommandResult {
        return json::to_ordered_value(cli_install_status(program_context()));
    }));
    MUST(dispatcher.bind("tavo_install_status", [](shell::Arguments&) -> shell::CommandResult {
        return json::to_ordered_value(tavo_install_status(program_context()));
    }));
    MUST(dispatcher.bind("uninstall_cli",
        [](shell::Arguments&) -> shell::CommandResult { return as_result(uninstall_cli(program_context())); }));
    MUST(dispatcher.bind("uninstall_tavo",
        [](shell::Arguments&) -> shell::CommandResult { return as_result(uninstall_tavo(program_context())); }));
    MUST(dispatcher.bind("get_cli_settings",
        [](shell::Arguments&) -> shell::CommandResult { return as_result(agent_host::get_cli_settings()); }));
    // Answers with the JSON that the settings call returns for the patch.
    MUST(dispatcher.bind("set_cli_settings", [](shell::Arguments& arguments) -> shell::CommandResult {
        return as_result(agent_host::set_cli_settings(arguments.json("patch")));
    }));
}

} // namespace zephrin::cli_install
