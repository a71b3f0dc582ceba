#include "core/shell_runner/shell_runner_commands.h"

#include "bridge/dispatcher.h"
#include "core/shell_runner/shell_runner.h"

#include <exception>

namespace zephrin::shell_runner {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

} // namespace

void bind_shell_runner_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("execute_shell_command", [](Arguments& arguments) -> CommandResult {
        try {
            return execute_shell_command({ arguments.text("command"), arguments.optional_text("workingDirectory"),
                arguments.optional_unsigned_integer("timeoutMs") });
        } catch (std::exception const& error) {
            return make_error(std::string("Errore del task: ") + error.what());
        }
    }));
    MUST(dispatcher.bind("check_command_execution_permission", [](Arguments& arguments) -> CommandResult {
        try {
            return check_command_execution_permission(arguments.optional_text("workingDirectory"));
        } catch (std::exception const& error) {
            return OrderedJson { { "code", "TASK_ERROR" }, { "message", error.what() }, { "ok", false },
                { "platform", "linux" }, { "shell", "sh" } };
        }
    }));
}

} // namespace zephrin::shell_runner
