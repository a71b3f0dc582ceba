#include "core/git_tools/git_commands.h"

#include "bridge/dispatcher.h"
#include "core/git_tools/git_actions.h"
#include "core/git_tools/git_diff.h"
#include "core/git_tools/git_status.h"
#include "shell/app.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace zephrin::git_tools {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

    // Starts the operation on a sequence of its own and answers the call from its end, so
    // no thread waits while git or gh run: the operation's record as JSON, its error text
    // unchanged, or, for work that broke off with an exception, the command's own prefix
    // and what broke.
    template<typename T, typename Operation>
    CommandResult answer_later(Arguments& arguments, char const* prefix, Operation operation)
    {
        try {
            auto& runtime = arguments.app().runtime();
            auto task = std::make_shared<std::optional<Task<ErrorOr<T>>>>(operation(runtime));
            auto responder = std::make_shared<shell::Responder>(arguments.take_responder());
            runtime.make_sequence().post([task, responder, prefix = std::string(prefix)] {
                std::move(**task).start(
                    [responder](ErrorOr<T> result) {
                        if (!result)
                            return shell::settle(std::move(*responder), std::unexpected(std::move(result.error())));
                        shell::settle(std::move(*responder), CommandResult(json::to_ordered_value(*result)));
                    },
                    [responder, prefix](std::exception_ptr failure) {
                        shell::settle(std::move(*responder), make_error(prefix + thrown_error(failure).message));
                    });
            });
            return bridge::ANSWERED_LATER;
        } catch (std::exception const& error) {
            return make_error(std::string(prefix) + error.what());
        }
    }

} // namespace

void bind_git_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("agent_git_status", [](Arguments& arguments) -> CommandResult {
        return answer_later<GitStatus>(arguments, "git status non riuscito: ", [&](Runtime& runtime) {
            return git_status(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_file_diff", [](Arguments& arguments) -> CommandResult {
        return answer_later<GitFileDiff>(arguments, "git diff non riuscito: ", [&](Runtime& runtime) {
            return git_file_diff(runtime, arguments.text("cwd"), arguments.text("path"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_branches", [](Arguments& arguments) -> CommandResult {
        return answer_later<GitBranchList>(arguments, "git branches non riuscito: ", [&](Runtime& runtime) {
            return git_branches(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_switch_branch", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::ActionResult>(arguments, "Cambio branch non riuscito: ", [&](Runtime& runtime) {
            return git_switch_branch(
                runtime, arguments.text("cwd"), arguments.text("branch"), arguments.boolean("create"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_commit", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::ActionResult>(arguments, "git commit non riuscito: ", [&](Runtime& runtime) {
            return git_commit(runtime, arguments.text("cwd"), arguments.text("message"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_push", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::ActionResult>(arguments, "git push non riuscito: ", [&](Runtime& runtime) {
            return git_push(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_pr", [](Arguments& arguments) -> CommandResult {
        return answer_later<records::GitPrResult>(arguments, "Creazione PR non riuscita: ", [&](Runtime& runtime) {
            return git_create_pr(runtime, arguments.text("cwd"), GitContext {});
        });
    }));
}

} // namespace zephrin::git_tools
