/*
 * Searches a fixed list of places under the resource folder for the agent executable and returns
 * the first hit or a not-found error.
 */
#include "core/agent_host/agent_executable.h"

#include <fmt/format.h>

namespace zephrin::agent_host {

ErrorOr<std::filesystem::path> locate_agent_executable(std::optional<std::filesystem::path> const& resource_folder)
{
    auto not_included = [] {
        return make_error(
            fmt::format("L'agente locale non è incluso in questa build (cercato `{}` nelle risorse dell'app).",
                AGENT_EXECUTABLE_NAME),
            ErrorKind::NotFound);
    };
    // An empty path would make the candidates relative, and the search would then depend on the
    // current directory.
    if (!resource_folder || resource_folder->empty())
        return not_included();
    std::filesystem::path const candidates[] = {
        *resource_folder / "resources" / "cli" / AGENT_EXECUTABLE_NAME,
        *resource_folder / "cli" / AGENT_EXECUTABLE_NAME,
        *resource_folder / AGENT_EXECUTABLE_NAME,
    };
    // Order decides: cli/tavo wins over a tavo directly in the resource folder.
    for (auto const& candidate : candidates) {
        std::error_code error;
        // The entry itself counts, whatever it is: a dangling link is still there.
        if (std::filesystem::exists(candidate, error) && !error)
            return candidate;
    }
    return not_included();
}

} // namespace zephrin::agent_host
