#include "core/stub_plugins/stub_plugins.h"

#include <fmt/format.h>

namespace zephrin::stub_plugins {

bool UnavailablePlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    std::move(call.responder).reject(Json(fmt::format("{} is not available in this build", command)));
    return true;
}

} // namespace zephrin::stub_plugins
