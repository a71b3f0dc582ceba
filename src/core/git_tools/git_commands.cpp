#include "core/git_tools/git_commands.h"

#include "bridge/dispatcher.h"
#include "core/git_tools/git_actions.h"
#include "core/git_tools/git_diff.h"
#include "core/git_tools/git_status.h"
#include "shell/app.h"

#include <exception>
#include <memory>

namespace zephrin::git_tools {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

    // Starts the operation on the runtime and answers the call from its completion, so no
    // thread waits while git or gh run: the operation's record as JSON, its error text
    // unchanged, or, for work that broke off with an exception, the command's own prefix
    // and what broke.
    template<typename T, typename Operation>
    CommandResult answer_later(Arguments& arguments, char const* prefix, Operation operation)
    {
        try {
            auto& runtime = arguments.app().runtime();
            auto runner = std::make_shared<RuntimeRunner>(runtime, runtime.make_sequence());
            GitTask<T> task = operation(*runner);
            auto responder = std::make_shared<shell::Responder>(arguments.take_responder());
            start_git_task<T>(
                std::move(task),
                [runner, responder](ErrorOr<T> result) {
                    if (!result)
                        return shell::settle(std::move(*responder), std::unexpected(std::move(result.error())));
                    shell::settle(std::move(*responder), CommandResult(json::to_ordered_value(*result)));
                },
                prefix);
            return bridge::ANSWERED_LATER;
        } catch (std::exception const& error) {
            return make_error(std::string(prefix) + error.what());
        }
    }

} // namespace

void bind_git_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("agent_git_status", [](Arguments& arguments) -> CommandResult {
        return answer_later<GitStatus>(arguments, "git status non riuscito: ", [&](GitRunner& runner) {
            return git_status(runner, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_file_diff", [](Arguments& arguments) -> CommandResult {
        return answer_later<GitFileDiff>(arguments, "git diff non riuscito: ", [&](GitRunner& runner) {
            return git_file_diff(runner, arguments.text("cwd"), arguments.text("path"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_branches", [](Arguments& arguments) -> CommandResult {
        return answer_later<GitBranchList>(arguments, "git branches non riuscito: ", [&](GitRunner& runner) {
            return git_branches(runner, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_switch_branch", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::ActionResult>(arguments, "Cambio branch non riuscito: ", [&](GitRunner& runner) {
            return git_switch_branch(
                runner, arguments.text("cwd"), arguments.text("branch"), arguments.boolean("create"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_commit", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::ActionResult>(arguments, "git commit non riuscito: ", [&](GitRunner& runner) {
            return git_commit(runner, arguments.text("cwd"), arguments.text("message"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_push", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::ActionResult>(arguments, "git push non riuscito: ", [&](GitRunner& runner) {
            return git_push(runner, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_pr", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::GitPrResult>(arguments, "Creazione PR non riuscita: ", [&](GitRunner& runner) {
            return git_create_pr(runner, arguments.text("cwd"), GitContext {});
        });
    }));
}

} // namespace zephrin::git_tools
