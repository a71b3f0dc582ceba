/*
 * Hands the builder one new instance of each core plug-in, passing ownership through a unique_ptr.
 * WebviewPlugin has no include of its own because it is implemented beside WindowPlugin.
 */
#include "shell/core_plugins/core_plugins.h"

#include "shell/app.h"
#include "shell/core_plugins/app_plugin.h"
#include "shell/core_plugins/event_plugin.h"
#include "shell/core_plugins/path_plugin.h"
#include "shell/core_plugins/window_plugin.h"

namespace zephrin::shell::core_plugins {

void add_core_plugins(Builder& builder)
{
    builder.plugin(std::make_unique<AppPlugin>());
    builder.plugin(std::make_unique<EventPlugin>());
    builder.plugin(std::make_unique<PathPlugin>());
    builder.plugin(std::make_unique<WindowPlugin>());
    builder.plugin(std::make_unique<WebviewPlugin>());
}

} // namespace zephrin::shell::core_plugins
