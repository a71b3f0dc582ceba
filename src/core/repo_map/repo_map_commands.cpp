#include "core/repo_map/repo_map_commands.h"

#include "base/json_record.h"
#include "base/paths.h"
#include "bridge/dispatcher.h"
#include "core/repo_map/repo_map.h"
#include "shell/app.h"

namespace zephrin::repo_map {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

} // namespace

// The bodies find the tool and start it on the blocking pool; the answer comes from the
// run's completion, so no thread waits while the tool runs.
void bind_repo_map_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("build_repo_map", [](Arguments& arguments) -> CommandResult {
        auto& runtime = arguments.app().runtime();
        build_repo_map(runtime, arguments.text("folder"), default_tool_finders(paths::executable_dir()),
            runtime.make_sequence(),
            [responder = std::make_shared<shell::Responder>(arguments.take_responder())](
                ErrorOr<records::RepoMapResult> result) {
                if (!result)
                    return shell::settle(std::move(*responder), std::unexpected(std::move(result.error())));
                shell::settle(std::move(*responder), CommandResult(json::to_ordered_value(*result)));
            });
        return bridge::ANSWERED_LATER;
    }));
    MUST(dispatcher.bind("build_repo_graph", [](Arguments& arguments) -> CommandResult {
        auto& runtime = arguments.app().runtime();
        build_repo_graph(runtime, arguments.text("folder"), default_tool_finders(paths::executable_dir()),
            runtime.make_sequence(),
            [responder = std::make_shared<shell::Responder>(arguments.take_responder())](ErrorOr<Json> graph) {
                if (!graph)
                    return shell::settle(std::move(*responder), std::unexpected(std::move(graph.error())));
                // Members keep the byte order the generic value gave them.
                shell::settle(std::move(*responder), CommandResult(OrderedJson(*graph)));
            });
        return bridge::ANSWERED_LATER;
    }));
}

} // namespace zephrin::repo_map
