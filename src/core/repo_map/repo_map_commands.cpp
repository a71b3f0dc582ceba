#include "core/repo_map/repo_map_commands.h"

#include "base/json_record.h"
#include "base/paths.h"
#include "bridge/dispatcher.h"
#include "core/repo_map/repo_map.h"

namespace zephrin::repo_map {

namespace {

    using bridge::Arguments;
    using bridge::CommandResult;

} // namespace

void bind_repo_map_commands(bridge::Dispatcher& dispatcher)
{
    constexpr auto BLOCKING = bridge::Dispatcher::Runs::Blocking;
    MUST(dispatcher.bind(
        "build_repo_map",
        [](Arguments& arguments) -> CommandResult {
            auto result = TRY(build_repo_map(arguments.text("folder"), default_tool_finders(paths::executable_dir())));
            return json::to_ordered_value(result);
        },
        BLOCKING));
    MUST(dispatcher.bind(
        "build_repo_graph",
        [](Arguments& arguments) -> CommandResult {
            auto graph = TRY(build_repo_graph(arguments.text("folder"), default_tool_finders(paths::executable_dir())));
            // Members keep the byte order the generic value gave them.
            return OrderedJson(graph);
        },
        BLOCKING));
}

} // namespace zephrin::repo_map
