#include "core/agent_host/agent_host_commands.h"

#include "base/async/task.h"
#include "base/files/paths.h"
#include "base/json/json_record.h"
#include "base/json/strict_json_ordered.h"
#include "core/agent_host/agent_host.h"
#include "core/agent_host/agent_profile.h"
#include "core/agent_host/folder_preflight.h"
#include "core/agent_host/local_server.h"
#include "core/agent_host/profile_data.h"
#include "core/agent_host/project_instructions.h"
#include "core/agent_serve/sidecar.h"
#include "records/server_message.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/context.h"

namespace zephrin::agent_host {

namespace {

    // The hub's messages for one web view, each posted on its channel as one JSON value.
    std::shared_ptr<records::ServerMessageSink> channel_sink(shell::Channel channel)
    {
        // Written once: the text goes to the channel as it is.
        return std::make_shared<records::JsonTextSink>(
            [channel = std::move(channel)](std::string text) { return channel.send_text({ std::move(text) }); });
    }

    // The appliance, the folder and the profile, which a connect and a serve start name
    // under the same keys.
    template<typename Request> Request box_request(auto& arguments)
    {
        Request request;
        request.box_address = arguments.text("boxAddress");
        request.token = arguments.text("token");
        request.organization_id = arguments.optional_text("organizationId");
        request.cwd = arguments.text("cwd");
        request.profile_key = arguments.text("profileKey");
        return request;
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

    Task<shell::CommandResult> connect(shell::Arguments& arguments)
    {
        auto request = box_request<ConnectRequest>(arguments);
        request.label = arguments.caller().label;
        request.sink = channel_sink(arguments.channel("onMessage"));
        auto& app = arguments.app();
        auto environment = environment_of(app);
        CO_TRY(co_await agent_connect(std::move(environment), std::move(request)));
        co_return OrderedJson(nullptr);
    }

    // Ends when the hub has done its part: null, or the call's failure.
    Task<shell::CommandResult> send(shell::Arguments& arguments)
    {
        CO_TRY(co_await agent_send(arguments.text("profileKey"), arguments.caller().label, arguments.json("message")));
        co_return OrderedJson(nullptr);
    }

    shell::CommandResult set_auth(shell::Arguments& arguments)
    {
        TRY(agent_set_auth(arguments.text("profileKey"), arguments.text("apiKey")));
        return OrderedJson(nullptr);
    }

    // Answers whether there was a hub once its stop has ended.
    Task<shell::CommandResult> host_stop(shell::Arguments& arguments)
    {
        auto had_host = CO_TRY(co_await agent_host_stop(arguments.text("profileKey")));
        co_return OrderedJson(had_host);
    }

    ServeEnvironment serve_environment_of(shell::App& app)
    {
        ServeEnvironment environment;
        environment.resource_folder = paths::executable_dir();
        environment.log_folder = app.folders().log();
        return environment;
    }

    Task<shell::CommandResult> serve_start(shell::Arguments& arguments)
    {
        auto request = box_request<ServeStartRequest>(arguments);
        auto& app = arguments.app();
        auto started = CO_TRY(
            co_await agent_serve_spawn(app.runtime(), app.clock(), serve_environment_of(app), std::move(request)));
        co_return json::to_ordered_value(started);
    }

    // Answers once the server's process has been reaped, which the runtime awaits.
    Task<shell::CommandResult> serve_stop(shell::Arguments& arguments)
    {
        auto& app = arguments.app();
        auto stopped = CO_TRY(
            co_await agent_serve_stop(app.runtime(), serve_environment_of(app), arguments.optional_text("profileKey")));
        co_return OrderedJson(stopped);
    }

    shell::CommandResult serve_status(shell::Arguments& arguments)
    {
        return json::to_ordered_value(agent_serve_status(serve_environment_of(arguments.app())));
    }

    // A check that runs a child, answered from the child's end.
    Task<shell::CommandResult> host_preflight(shell::Arguments& arguments)
    {
        auto result = co_await agent_host_preflight(arguments.app().runtime(), arguments.text("cwd"));
        co_return json::to_ordered_value(result);
    }

    Task<shell::CommandResult> preflight(shell::Arguments& arguments)
    {
        auto result = co_await agent_preflight(
            arguments.app().runtime(), paths::executable_dir(), arguments.text("cwd"), EXECUTABLE_CHECK_LIMIT);
        co_return json::to_ordered_value(result);
    }

    // The settings page this opens elsewhere has no counterpart here: nothing is opened.
    shell::CommandResult open_permission_settings(shell::Arguments&) { return OrderedJson(false); }

    shell::CommandResult read_instructions(shell::Arguments& arguments)
    {
        return json::to_ordered_value(TRY(read_project_instructions(arguments.text("folder"))));
    }

    shell::CommandResult write_instructions(shell::Arguments& arguments)
    {
        return json::to_ordered_value(TRY(write_project_instructions(arguments.text("folder"),
            arguments.text("content"), arguments.optional_text("expectedContent"), arguments.boolean("force"))));
    }

    shell::CommandResult list_sessions(shell::Arguments& arguments)
    {
        return TRY(list_profile_sessions(arguments.text("cwd"), arguments.text("profileKey")));
    }

    shell::CommandResult list_recent_sessions(shell::Arguments& arguments)
    {
        return TRY(
            list_recent_profile_sessions(arguments.text("profileKey"), arguments.optional_unsigned_integer("limit")));
    }

    shell::CommandResult delete_session(shell::Arguments& arguments)
    {
        return OrderedJson(TRY(
            delete_profile_session(arguments.text("cwd"), arguments.text("sessionId"), arguments.text("profileKey"))));
    }

    // The profile's hub is stopped on the runtime first, so its sessions are saved before
    // the folder goes, then its local server, whose end the runtime awaits; the rest is
    // file work on the blocking pool.
    Task<shell::CommandResult> clear_local_data(shell::Arguments& arguments)
    {
        auto const& profile_key = arguments.text("profileKey");
        auto profile_id = agent_profile_id(profile_key);
        if (!profile_id) {
            auto cleared = CO_TRY(clear_profile_data(profile_key, agent_serve::SidecarRegistry::process()));
            co_return OrderedJson(cleared);
        }
        auto& runtime = arguments.app().runtime();
        (void)co_await stop_agent_host(*profile_id);
        // The key is valid: its profile id was made above.
        (void)co_await agent_serve_stop(runtime, serve_environment_of(arguments.app()), std::string(profile_key));
        // The answer is made on the pool: an ErrorOr<bool> carried across makes gcc warn of
        // an uninitialised bool at -O2.
        auto clearing = [profile_key = std::string(profile_key)]() -> shell::CommandResult {
            return OrderedJson(TRY(clear_profile_data(profile_key, agent_serve::SidecarRegistry::process())));
        };
        co_return co_await on_blocking_pool(runtime, clearing);
    }

    shell::CommandResult revoke_permissions(shell::Arguments& arguments)
    {
        return OrderedJson(TRY(revoke_permanent_permissions(arguments.text("profileKey"))));
    }

    shell::CommandResult security_status(shell::Arguments& arguments)
    {
        return OrderedJson(TRY(profile_security_status(arguments.text("profileKey"))));
    }

} // namespace

void bind_agent_host_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("agent_connect", connect));
    MUST(dispatcher.bind("agent_send", send));
    MUST(dispatcher.bind("agent_set_auth", set_auth));
    MUST(dispatcher.bind("agent_host_stop", host_stop));
    MUST(dispatcher.bind("agent_serve_start", serve_start));
    MUST(dispatcher.bind("agent_serve_stop", serve_stop));
    MUST(dispatcher.bind("agent_serve_status", serve_status));
    MUST(dispatcher.bind("agent_host_preflight", host_preflight));
    MUST(dispatcher.bind("agent_preflight", preflight));
    MUST(dispatcher.bind("agent_open_permission_settings", open_permission_settings));
    MUST(dispatcher.bind("agent_read_project_instructions", read_instructions));
    MUST(dispatcher.bind("agent_write_project_instructions", write_instructions));
    MUST(dispatcher.bind("agent_list_sessions", list_sessions));
    MUST(dispatcher.bind("agent_list_recent_sessions", list_recent_sessions));
    MUST(dispatcher.bind("agent_delete_session", delete_session));
    MUST(dispatcher.bind("agent_clear_local_data", clear_local_data));
    MUST(dispatcher.bind("agent_revoke_permanent_permissions", revoke_permissions));
    MUST(dispatcher.bind("agent_security_status", security_status));
}

} // namespace zephrin::agent_host
