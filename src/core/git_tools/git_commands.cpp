#include "core/git_tools/git_commands.h"

#include "bridge/dispatcher.h"
#include "core/git_tools/git_actions.h"
#include "core/git_tools/git_diff.h"
#include "core/git_tools/git_status.h"

#include <exception>

namespace zephrin::git_tools {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

    // The operation's record as JSON, its error text unchanged, or, for work that broke
    // off with an exception, the command's own prefix and what broke.
    template<typename Operation> CommandResult answer(char const* prefix, Operation operation)
    {
        try {
            auto result = operation();
            if (!result)
                return std::unexpected(std::move(result.error()));
            return json::to_ordered_value(*result);
        } catch (std::exception const& error) {
            return make_error(std::string(prefix) + error.what());
        }
    }

} // namespace

void bind_git_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("agent_git_status", [](Arguments& arguments) -> CommandResult {
        return answer("git status non riuscito: ", [&] { return git_status(arguments.text("cwd"), GitContext {}); });
    }));
    MUST(dispatcher.bind("agent_git_file_diff", [](Arguments& arguments) -> CommandResult {
        return answer("git diff non riuscito: ",
            [&] { return git_file_diff(arguments.text("cwd"), arguments.text("path"), GitContext {}); });
    }));
    MUST(dispatcher.bind("agent_git_branches", [](Arguments& arguments) -> CommandResult {
        return answer(
            "git branches non riuscito: ", [&] { return git_branches(arguments.text("cwd"), GitContext {}); });
    }));
    MUST(dispatcher.bind("agent_git_switch_branch", [](Arguments& arguments) -> CommandResult {
        return answer("Cambio branch non riuscito: ", [&] {
            return git_switch_branch(
                arguments.text("cwd"), arguments.text("branch"), arguments.boolean("create"), GitContext {});
        });
    }));
    MUST(dispatcher.bind("agent_git_commit", [](Arguments& arguments) -> CommandResult {
        return answer("git commit non riuscito: ",
            [&] { return git_commit(arguments.text("cwd"), arguments.text("message"), GitContext {}); });
    }));
    MUST(dispatcher.bind("agent_git_push", [](Arguments& arguments) -> CommandResult {
        return answer("git push non riuscito: ", [&] { return git_push(arguments.text("cwd"), GitContext {}); });
    }));
    MUST(dispatcher.bind("agent_git_pr", [](Arguments& arguments) -> CommandResult {
        return answer(
            "Creazione PR non riuscita: ", [&] { return git_create_pr(arguments.text("cwd"), GitContext {}); });
    }));
}

} // namespace zephrin::git_tools
