/*
 * Connects the two shell operations to the command dispatcher as coroutines. Each body reads its
 * arguments, starts the operation with a new sequence for the reply and suspends until the
 * completion delivers the answer. An answer that arrives is passed on as it is, errors included. A
 * std::exception on the way becomes the command's own failure: an error for execute, a report with
 * ok false for check_permission.
 */
#include "core/shell_runner/shell_runner_commands.h"

#include "base/async/task.h"
#include "core/shell_runner/shell_runner.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <exception>
#include <optional>
#include <string>

namespace zephrin::shell_runner {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    // Has the shape of an ordinary failure report, keys in the same byte order, so a reader can
    // treat both alike.
    OrderedJson task_error_report(char const* what)
    {
        return OrderedJson { { "code", "TASK_ERROR" }, { "message", what }, { "ok", false }, { "platform", "linux" },
            { "shell", "sh" } };
    }

    // The bodies only start the child: the answer comes from the run's completion, so no
    // thread waits while the command runs. What breaks off while the child is started is
    // answered with the command's own words.
    Task<CommandResult> execute(Arguments& arguments)
    {
        // Still empty after the try block when an exception cut it short, which is how the two
        // endings are told apart below. The arguments are read inside the try, so a std::exception
        // thrown there is answered the same way.
        std::optional<CommandResult> result;
        std::string broke;
        try {
            ShellCommand request { arguments.text("command"), arguments.optional_text("workingDirectory"),
                arguments.optional_unsigned_integer("timeoutMs") };
            auto& runtime = arguments.app().runtime();
            result = co_await completion_of<CommandResult>([&](std::function<void(CommandResult)> done) {
                execute_shell_command(runtime, std::move(request), runtime.make_sequence(), std::move(done));
            });
        } catch (std::exception const& error) {
            broke = error.what();
        }
        if (!result)
            co_return make_error(std::string("Errore del task: ") + broke);
        co_return std::move(*result);
    }

    Task<CommandResult> check_permission(Arguments& arguments)
    {
        std::optional<OrderedJson> report;
        std::string broke;
        try {
            auto& runtime = arguments.app().runtime();
            report = co_await completion_of<OrderedJson>([&](std::function<void(OrderedJson)> done) {
                check_command_execution_permission(
                    runtime, arguments.optional_text("workingDirectory"), runtime.make_sequence(), std::move(done));
            });
        } catch (std::exception const& error) {
            broke = error.what();
        }
        if (!report)
            co_return task_error_report(broke.c_str());
        co_return std::move(*report);
    }

} // namespace

void bind_shell_runner_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("execute_shell_command", execute));
    MUST(dispatcher.bind("check_command_execution_permission", check_permission));
}

} // namespace zephrin::shell_runner
