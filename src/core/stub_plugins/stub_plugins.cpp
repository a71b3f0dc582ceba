/*
 * Answers an invoked command with an error carrying the command's name, and leaves handing over
 * the reply to shell::serve_if_known.
 */
#include "core/stub_plugins/stub_plugins.h"

#include "shell/serve.h"

#include <fmt/format.h>

namespace zephrin::stub_plugins {

bool UnavailablePlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    return shell::serve_if_known(call, [&]() -> std::optional<shell::CommandResult> {
        return make_error(fmt::format("{} is not available in this build", command));
    });
}

} // namespace zephrin::stub_plugins
