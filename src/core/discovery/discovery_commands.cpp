/*
 * Adapts two callback-style network calls to coroutine commands: each command starts its call,
 * suspends, and resumes once the call's `done` has run. Every invocation makes a new sequence for
 * its replies.
 */
#include "core/discovery/discovery_commands.h"

#include "base/async/task.h"
#include "core/discovery/health_probe.h"
#include "core/discovery/lan_discovery.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

namespace zephrin::discovery {

namespace {

    Task<shell::CommandResult> discover_boxes_command(shell::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        co_return co_await completion_of<shell::CommandResult>([&](std::function<void(shell::CommandResult)> done) {
            lan_discover_boxes(
                runtime, arguments.optional_unsigned_integer("timeoutMs"), runtime.make_sequence(), std::move(done));
        });
    }

    Task<shell::CommandResult> probe_health_command(shell::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        auto result = co_await completion_of<records::HealthProbeResult>(
            [&](std::function<void(records::HealthProbeResult)> done) {
                // The empty second member means no certificate loader is supplied, so the probe
                // loads the bundle from the application's folders.
                probe_box_health(ProbeContext { arguments.app().folders(), {} }, runtime, runtime.make_sequence(),
                    arguments.text("url"), arguments.optional_unsigned_integer("timeoutMs"), std::move(done));
            });
        // A probe that fails is still an answer, not a command error: the failure is told by the
        // record's error fields.
        co_return json::to_ordered_value(result);
    }

} // namespace

void bind_discovery_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("lan_discover_boxes", discover_boxes_command));
    MUST(dispatcher.bind("probe_box_health", probe_health_command));
}

} // namespace zephrin::discovery
