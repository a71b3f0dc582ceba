#include "core/shell_runner/shell_runner_commands.h"

#include "bridge/dispatcher.h"
#include "core/shell_runner/shell_runner.h"
#include "shell/app.h"

#include <exception>

namespace zephrin::shell_runner {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

    OrderedJson task_error_report(char const* what)
    {
        return OrderedJson { { "code", "TASK_ERROR" }, { "message", what }, { "ok", false }, { "platform", "linux" },
            { "shell", "sh" } };
    }

} // namespace

// The bodies only start the child: its answer comes from the run's completion, so no
// thread waits while the command runs.
void bind_shell_runner_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("execute_shell_command", [](Arguments& arguments) -> CommandResult {
        try {
            ShellCommand request { arguments.text("command"), arguments.optional_text("workingDirectory"),
                arguments.optional_unsigned_integer("timeoutMs") };
            auto& runtime = arguments.app().runtime();
            execute_shell_command(runtime, std::move(request), runtime.make_sequence(),
                [responder = std::make_shared<shell::Responder>(arguments.take_responder())](
                    ErrorOr<OrderedJson> result) { shell::settle(std::move(*responder), std::move(result)); });
            return bridge::ANSWERED_LATER;
        } catch (std::exception const& error) {
            return make_error(std::string("Errore del task: ") + error.what());
        }
    }));
    MUST(dispatcher.bind("check_command_execution_permission", [](Arguments& arguments) -> CommandResult {
        try {
            auto& runtime = arguments.app().runtime();
            check_command_execution_permission(runtime, arguments.optional_text("workingDirectory"),
                runtime.make_sequence(),
                [responder = std::make_shared<shell::Responder>(arguments.take_responder())](
                    OrderedJson report) { shell::settle(std::move(*responder), CommandResult(std::move(report))); });
            return bridge::ANSWERED_LATER;
        } catch (std::exception const& error) {
            return task_error_report(error.what());
        }
    }));
}

} // namespace zephrin::shell_runner
