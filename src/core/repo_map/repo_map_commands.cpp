#include "core/repo_map/repo_map_commands.h"

#include "base/async/task.h"
#include "base/files/paths.h"
#include "base/json/json_record.h"
#include "core/repo_map/repo_map.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

namespace zephrin::repo_map {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    // The bodies find the tool and start it on the blocking pool; the answer comes from
    // the run's completion, so no thread waits while the tool runs.
    Task<CommandResult> repo_map(Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        using Result = ErrorOr<records::RepoMapResult>;
        auto result = co_await completion_of<Result>([&](std::function<void(Result)> done) {
            build_repo_map(runtime, arguments.text("folder"), default_tool_finders(paths::executable_dir()),
                runtime.make_sequence(), std::move(done));
        });
        auto map = CO_TRY(result);
        co_return json::to_ordered_value(map);
    }

    Task<CommandResult> repo_graph(Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        auto result = co_await completion_of<ErrorOr<Json>>([&](std::function<void(ErrorOr<Json>)> done) {
            build_repo_graph(runtime, arguments.text("folder"), default_tool_finders(paths::executable_dir()),
                runtime.make_sequence(), std::move(done));
        });
        auto graph = CO_TRY(result);
        // Members keep the byte order the generic value gave them.
        co_return OrderedJson(graph);
    }

} // namespace

void bind_repo_map_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("build_repo_map", repo_map));
    MUST(dispatcher.bind("build_repo_graph", repo_graph));
}

} // namespace zephrin::repo_map
