#include "core/agent_host/agent_host_commands.h"

#include "base/json_record.h"
#include "base/paths.h"
#include "base/strict_json_ordered.h"
#include "bridge/dispatcher.h"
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
#include "shell/context.h"

#include <atomic>

namespace zephrin::agent_host {

namespace {

    // The hub's messages for one web view, each posted on its channel as one JSON value.
    std::shared_ptr<records::ServerMessageSink> channel_sink(shell::Channel channel)
    {
        // Written once: the text goes to the channel as it is.
        return std::make_shared<records::JsonTextSink>(
            [channel = std::move(channel)](std::string text) { return channel.send_text({ std::move(text) }); });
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
        auto& app = arguments.app();
        agent_connect(environment_of(app), std::move(request), app.runtime().make_sequence(),
            [responder = std::make_shared<shell::Responder>(arguments.take_responder())](ErrorOr<void> connected) {
                if (!connected)
                    return shell::settle(std::move(*responder), std::unexpected(std::move(connected.error())));
                shell::settle(std::move(*responder), bridge::CommandResult(OrderedJson(nullptr)));
            });
        return bridge::ANSWERED_LATER;
    }

    // The answer of a call that ends when the hub has done its part: null, or the
    // call's failure.
    std::shared_ptr<shell::Responder> later(bridge::Arguments& arguments)
    {
        return std::make_shared<shell::Responder>(arguments.take_responder());
    }

    bridge::CommandResult send(bridge::Arguments& arguments)
    {
        auto responder = later(arguments);
        auto sent = agent_send(arguments.text("profileKey"), arguments.caller().label, arguments.json("message"),
            [responder] { shell::settle(std::move(*responder), bridge::CommandResult(OrderedJson(nullptr))); });
        if (!sent)
            shell::settle(std::move(*responder), std::unexpected(std::move(sent.error())));
        return bridge::ANSWERED_LATER;
    }

    bridge::CommandResult set_auth(bridge::Arguments& arguments)
    {
        TRY(agent_set_auth(arguments.text("profileKey"), arguments.text("apiKey")));
        return OrderedJson(nullptr);
    }

    // Answers whether there was a hub once its stop has ended: the answer waits for both
    // the return and the stop's end, which may come first on another thread.
    bridge::CommandResult host_stop(bridge::Arguments& arguments)
    {
        struct Answer {
            std::atomic<int> left { 2 };
            bool had_host { false };
            shell::Responder responder;
            void arrive()
            {
                if (left.fetch_sub(1) == 1)
                    shell::settle(std::move(responder), bridge::CommandResult(OrderedJson(had_host)));
            }
        };
        auto answer = std::make_shared<Answer>();
        answer->responder = arguments.take_responder();
        auto stopped = agent_host_stop(arguments.text("profileKey"), [answer] { answer->arrive(); });
        if (!stopped) {
            shell::settle(std::move(answer->responder), std::unexpected(std::move(stopped.error())));
            return bridge::ANSWERED_LATER;
        }
        answer->had_host = *stopped;
        answer->arrive();
        return bridge::ANSWERED_LATER;
    }

    ServeEnvironment serve_environment_of(shell::App& app)
    {
        ServeEnvironment environment;
        environment.resource_folder = paths::executable_dir();
        environment.log_folder = app.folders().log();
        return environment;
    }

    bridge::CommandResult serve_start(bridge::Arguments& arguments)
    {
        ServeStartRequest request;
        request.box_address = arguments.text("boxAddress");
        request.token = arguments.text("token");
        request.organization_id = arguments.optional_text("organizationId");
        request.cwd = arguments.text("cwd");
        request.profile_key = arguments.text("profileKey");
        auto& app = arguments.app();
        agent_serve_spawn(app.runtime(), app.clock(), serve_environment_of(app), request, app.runtime().make_sequence(),
            [responder = std::make_shared<shell::Responder>(arguments.take_responder())](
                ErrorOr<records::AgentServeInfo> info) {
                if (!info)
                    return shell::settle(std::move(*responder), std::unexpected(std::move(info.error())));
                shell::settle(std::move(*responder), bridge::CommandResult(json::to_ordered_value(*info)));
            });
        return bridge::ANSWERED_LATER;
    }

    // Answers once the server's process has been reaped, which the runtime awaits.
    bridge::CommandResult serve_stop(bridge::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        auto responder = later(arguments);
        auto started = agent_serve_stop(runtime, serve_environment_of(arguments.app()),
            arguments.optional_text("profileKey"), runtime.make_sequence(), [responder](bool stopped) {
                shell::settle(std::move(*responder), bridge::CommandResult(OrderedJson(stopped)));
            });
        if (!started)
            shell::settle(std::move(*responder), std::unexpected(std::move(started.error())));
        return bridge::ANSWERED_LATER;
    }

    bridge::CommandResult serve_status(bridge::Arguments& arguments)
    {
        return json::to_ordered_value(agent_serve_status(serve_environment_of(arguments.app())));
    }

    // The answer of a check that runs a child, settled from the child's completion.
    std::function<void(records::PreflightResult)> answer_preflight(bridge::Arguments& arguments)
    {
        return [responder = std::make_shared<shell::Responder>(arguments.take_responder())](
                   records::PreflightResult result) {
            shell::settle(std::move(*responder), bridge::CommandResult(json::to_ordered_value(result)));
        };
    }

    bridge::CommandResult host_preflight(bridge::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        agent_host_preflight(runtime, arguments.text("cwd"), runtime.make_sequence(), answer_preflight(arguments));
        return bridge::ANSWERED_LATER;
    }

    bridge::CommandResult preflight(bridge::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        agent_preflight(runtime, paths::executable_dir(), arguments.text("cwd"), EXECUTABLE_CHECK_LIMIT,
            runtime.make_sequence(), answer_preflight(arguments));
        return bridge::ANSWERED_LATER;
    }

    // The settings page this opens elsewhere has no counterpart here: nothing is opened.
    bridge::CommandResult open_permission_settings(bridge::Arguments&) { return OrderedJson(false); }

    bridge::CommandResult read_instructions(bridge::Arguments& arguments)
    {
        return json::to_ordered_value(TRY(read_project_instructions(arguments.text("folder"))));
    }

    bridge::CommandResult write_instructions(bridge::Arguments& arguments)
    {
        return json::to_ordered_value(TRY(write_project_instructions(arguments.text("folder"),
            arguments.text("content"), arguments.optional_text("expectedContent"), arguments.boolean("force"))));
    }

    bridge::CommandResult list_sessions(bridge::Arguments& arguments)
    {
        return TRY(list_profile_sessions(arguments.text("cwd"), arguments.text("profileKey")));
    }

    bridge::CommandResult list_recent_sessions(bridge::Arguments& arguments)
    {
        return TRY(
            list_recent_profile_sessions(arguments.text("profileKey"), arguments.optional_unsigned_integer("limit")));
    }

    bridge::CommandResult delete_session(bridge::Arguments& arguments)
    {
        return OrderedJson(TRY(
            delete_profile_session(arguments.text("cwd"), arguments.text("sessionId"), arguments.text("profileKey"))));
    }

    // The profile's hub is stopped on the runtime first, so its sessions are saved before
    // the folder goes, then its local server, whose end the runtime awaits; the rest is
    // file work on the blocking pool.
    bridge::CommandResult clear_local_data(bridge::Arguments& arguments)
    {
        auto profile_key = arguments.text("profileKey");
        auto profile_id = agent_profile_id(profile_key);
        if (!profile_id)
            return OrderedJson(TRY(clear_profile_data(profile_key, agent_serve::SidecarRegistry::process())));
        auto responder = later(arguments);
        auto& runtime = arguments.app().runtime();
        auto reply_on = runtime.make_sequence();
        auto serve_environment = serve_environment_of(arguments.app());
        (void)stop_agent_host(*profile_id, [&runtime, serve_environment, reply_on, responder, profile_key] {
            // The key is valid: its profile id was made above.
            (void)agent_serve_stop(
                runtime, serve_environment, profile_key, reply_on, [&runtime, reply_on, responder, profile_key](bool) {
                    runtime.run_blocking(
                        // The answer is made on the pool: an ErrorOr<bool> carried across makes gcc
                        // warn of an uninitialised bool at -O2.
                        [profile_key]() -> ErrorOr<OrderedJson> {
                            return OrderedJson(
                                TRY(clear_profile_data(profile_key, agent_serve::SidecarRegistry::process())));
                        },
                        reply_on,
                        [responder](ErrorOr<OrderedJson> cleared) {
                            if (!cleared)
                                return shell::settle(
                                    std::move(*responder), std::unexpected(std::move(cleared.error())));
                            shell::settle(std::move(*responder), bridge::CommandResult(std::move(*cleared)));
                        });
                });
        });
        return bridge::ANSWERED_LATER;
    }

    bridge::CommandResult revoke_permissions(bridge::Arguments& arguments)
    {
        return OrderedJson(TRY(revoke_permanent_permissions(arguments.text("profileKey"))));
    }

    bridge::CommandResult security_status(bridge::Arguments& arguments)
    {
        return OrderedJson(TRY(profile_security_status(arguments.text("profileKey"))));
    }

} // namespace

void bind_agent_host_commands(bridge::Dispatcher& dispatcher)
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
