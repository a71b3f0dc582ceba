/*
 * Connects the interface's "agent_git_*" commands to the git operations. Each handler reads its
 * named arguments, starts one operation with a fresh GitContext and leaves the outcome to
 * answer_from, which turns it into JSON or an error. No state is kept here between calls.
 */
#include "core/git_tools/git_commands.h"

#include "core/git_tools/git_actions.h"
#include "core/git_tools/git_diff.h"
#include "core/git_tools/git_status.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <exception>
#include <optional>
#include <string>

namespace zephrin::git_tools {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    // Runs the operation as the call's task, so no thread waits while git or gh run: the
    // operation's record as JSON, its error text unchanged, or, for work that broke off
    // with an exception, the command's own prefix and what broke.
    template<typename T, typename Operation>
    Task<CommandResult> answer_from(Arguments& arguments, char const* prefix, Operation operation)
    {
        // Still empty after the try only when an exception cut the operation short. An error that
        // the operation returned is a held value, and takes the other path.
        std::optional<ErrorOr<T>> result;
        std::string broke;
        try {
            // The operation also reads the call's arguments, so an exception from that is caught
            // here too. `operation` is a by-value parameter and so lives in this task's frame
            // while it is suspended.
            result = co_await operation(arguments.app().runtime());
        } catch (...) {
            broke = thrown_error(std::current_exception()).message;
        }
        if (!result)
            co_return make_error(prefix + broke);
        auto value = CO_TRY(std::move(*result));
        // A record whose `ok` is false is converted like any other: the call succeeds, and the
        // interface has to look at `ok`.
        co_return json::to_ordered_value(value);
    }

} // namespace

// The command names and argument keys below are what the interface sends, so changing one means
// changing its callers too.
void bind_git_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("agent_git_status", [](Arguments& arguments) -> Task<CommandResult> {
        // The handler is not a coroutine; it only passes on the task. The inner lambda holds
        // `arguments` by reference, so that object must outlive the task.
        return answer_from<GitStatus>(arguments, "git status non riuscito: ", [&](Runtime& runtime) {
            return git_status(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_file_diff", [](Arguments& arguments) -> Task<CommandResult> {
        return answer_from<GitFileDiff>(arguments, "git diff non riuscito: ", [&](Runtime& runtime) {
            return git_file_diff(runtime, arguments.text("cwd"), arguments.text("path"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_branches", [](Arguments& arguments) -> Task<CommandResult> {
        return answer_from<GitBranchList>(arguments, "git branches non riuscito: ", [&](Runtime& runtime) {
            return git_branches(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_switch_branch", [](Arguments& arguments) -> Task<CommandResult> {
        return answer_from<records::ActionResult>(arguments, "Cambio branch non riuscito: ", [&](Runtime& runtime) {
            return git_switch_branch(
                runtime, arguments.text("cwd"), arguments.text("branch"), arguments.boolean("create"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_commit", [](Arguments& arguments) -> Task<CommandResult> {
        return answer_from<records::ActionResult>(arguments, "git commit non riuscito: ", [&](Runtime& runtime) {
            return git_commit(runtime, arguments.text("cwd"), arguments.text("message"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_push", [](Arguments& arguments) -> Task<CommandResult> {
        return answer_from<records::ActionResult>(arguments, "git push non riuscito: ", [&](Runtime& runtime) {
            return git_push(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_pr", [](Arguments& arguments) -> Task<CommandResult> {
        // A failed preparation, a refused push and a gh that does not start come back as records
        // with `ok` false. This prefix appears only when an exception breaks the work off.
        return answer_from<records::GitPrResult>(arguments, "Creazione PR non riuscita: ", [&](Runtime& runtime) {
            return git_create_pr(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
}

} // namespace zephrin::git_tools
