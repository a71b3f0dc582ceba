#include "core/discovery/discovery_commands.h"

#include "bridge/dispatcher.h"
#include "core/discovery/health_probe.h"
#include "core/discovery/lan_discovery.h"
#include "shell/app.h"
#include "shell/arguments.h"

namespace zephrin::discovery {

void bind_discovery_commands(bridge::Dispatcher& dispatcher)
{
    MUST(dispatcher.bind("lan_discover_boxes", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        auto& runtime = arguments.app().runtime();
        lan_discover_boxes(runtime, arguments.optional_unsigned_integer("timeoutMs"), runtime.make_sequence(),
            [responder = std::make_shared<shell::Responder>(arguments.take_responder())](ErrorOr<OrderedJson> found) {
                shell::settle(std::move(*responder), bridge::CommandResult(std::move(found)));
            });
        return bridge::ANSWERED_LATER;
    }));
    MUST(dispatcher.bind("probe_box_health", [](bridge::Arguments& arguments) -> bridge::CommandResult {
        auto& runtime = arguments.app().runtime();
        probe_box_health(ProbeContext { arguments.app().folders(), {} }, runtime, runtime.make_sequence(),
            arguments.text("url"), arguments.optional_unsigned_integer("timeoutMs"),
            [responder = std::make_shared<shell::Responder>(arguments.take_responder())](HealthProbeResult result) {
                shell::settle(std::move(*responder), bridge::CommandResult(json::to_ordered_value(result)));
            });
        return bridge::ANSWERED_LATER;
    }));
}

} // namespace zephrin::discovery
