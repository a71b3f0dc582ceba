#include "core/agent_host/agent_host_commands.h"

#include "base/paths.h"
#include "bridge/arguments.h"
#include "bridge/dispatcher.h"
#include "core/agent_host/agent_host.h"
#include "records/server_message.h"
#include "shell/app.h"
#include "shell/context.h"

namespace zephrin::agent_host {

namespace {

    // The hub's messages for one web view, each posted on its channel as one JSON value.
    std::shared_ptr<records::ServerMessageSink> channel_sink(shell::Channel channel)
    {
        return std::make_shared<records::ChannelSink>([channel = std::move(channel)](std::string text) {
            auto payload = OrderedJson::parse(text, nullptr, false);
            return !payload.is_discarded() && channel.send(std::move(payload));
        });
    }

    HostEnvironment environment_of(shell::App& app)
    {
        HostEnvironment environment;
        environment.runtime = &app.runtime();
        environment.clock = &app.clock();
        environment.version = app.context().package.version.to_string();
        environment.resource_folder = paths::executable_dir();
        return environment;
    }

    bridge::CommandResult connect(bridge::Arguments& arguments)
    {
        ConnectRequest request;
        request.box_address = arguments.text("boxAddress");
        request.token = arguments.text("token");
        request.organization_id = arguments.optional_text("organizationId");
        request.cwd = arguments.text("cwd");
        request.profile_key = arguments.text("profileKey");
        request.label = arguments.caller().label;
        request.sink = channel_sink(arguments.channel("onMessage"));
        TRY(agent_connect(environment_of(arguments.app()), std::move(request)));
        return OrderedJson(nullptr);
    }

    bridge::CommandResult send(bridge::Arguments& arguments)
    {
        TRY(agent_send(arguments.text("profileKey"), arguments.caller().label, arguments.json("message")));
        return OrderedJson(nullptr);
    }

    bridge::CommandResult set_auth(bridge::Arguments& arguments)
    {
        TRY(agent_set_auth(arguments.text("profileKey"), arguments.text("apiKey")));
        return OrderedJson(nullptr);
    }

    bridge::CommandResult host_stop(bridge::Arguments& arguments)
    {
        return OrderedJson(TRY(agent_host_stop(arguments.text("profileKey"))));
    }

} // namespace

void bind_agent_host_commands(bridge::Dispatcher& dispatcher)
{
    // Each body waits: on the model list, a replaced hub's stop, or the hub taking a
    // message; so none holds a worker.
    constexpr auto BLOCKING = bridge::Dispatcher::Runs::Blocking;
    MUST(dispatcher.bind("agent_connect", connect, BLOCKING));
    MUST(dispatcher.bind("agent_send", send, BLOCKING));
    MUST(dispatcher.bind("agent_set_auth", set_auth, BLOCKING));
    MUST(dispatcher.bind("agent_host_stop", host_stop, BLOCKING));
}

} // namespace zephrin::agent_host
