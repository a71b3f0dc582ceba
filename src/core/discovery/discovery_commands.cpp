#include "core/discovery/discovery_commands.h"

#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/discovery/health_probe.h"
#include "core/discovery/lan_discovery.h"
#include "shell/app.h"

namespace zephrin::discovery {

void bind_discovery_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind(
        "lan_discover_boxes",
        [](bridge::Arguments& arguments) -> bridge::CommandResult {
            return lan_discover_boxes(arguments.optional_unsigned_integer("timeoutMs"));
        },
        bridge::Dispatcher::Runs::Blocking));
    MUST(dispatcher.bind(
        "probe_box_health",
        [](bridge::Arguments& arguments) -> bridge::CommandResult {
            auto result = probe_box_health(ProbeContext { arguments.app().folders(), {} }, arguments.text("url"),
                arguments.optional_unsigned_integer("timeoutMs"));
            return to_json(result);
        },
        bridge::Dispatcher::Runs::Blocking));
}

} // namespace zephrin::discovery
