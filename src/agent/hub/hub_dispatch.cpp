#include "agent/hub/agent_hub.h"

#include "agent/hub/hub_permissions.h"
#include "agent/hub/hub_usage.h"
#include "agent/sessions/session_store.h"
#include "agent/text/text.h"
#include "base/async/task.h"
#include "base/async/thread_checker.h"
#include "records/client_message.h"

namespace zephrin::agent {

using records::PermissionDecision;
using records::ServerMessage;
namespace server = records::server;
namespace client = records::client;

namespace {

    using Sink = std::shared_ptr<records::ServerMessageSink>;

    void reply_error(Sink const& requester, std::optional<std::string> session_id,
        std::optional<std::string> request_id, std::string message)
    {
        (void)requester->send(
            server::ErrorMessage { std::move(session_id), std::move(request_id), std::move(message) });
    }

    // The model switch, top to bottom on the session's sequence: the model list is asked
    // on the runtime, so a silent appliance holds no thread for the list's time limit,
    // then the switch waits its turn for the session's agent. Gives what refuses the
    // switch, or nothing once it is applied.
    Task<ErrorOr<void>> apply_model(
        std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, std::string requested)
    {
        auto candidate = hub->config.base_settings.value_or(hub->config.settings);
        candidate.api_key = hub->settings().api_key;
        if (!requested.empty())
            candidate.model = requested;
        auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(MODEL_LIST_TIMEOUT);
        auto limits = co_await provider_fetch_models(hub->runtime, candidate, limit);
        ASSERT_ON_SEQUENCE(session->sequence);
        if (limits.error)
            co_return make_error(std::move(*limits.error));
        if (requested.find(':') != std::string::npos && limits.id != requested)
            co_return make_error("model choice not supported by this Box", ErrorKind::Unsupported);
        if (session->running())
            co_return make_error("a turn is already running", ErrorKind::InvalidInput);
        auto settings = provider_config_with_model_limits(candidate, limits);
        session->cancel_usage_report();
        auto guard = co_await session->agent_lock.acquired();
        auto applied = session->agent->set_model(session->agent_settings(settings, hub->config.client_id));
        guard.reset();
        CO_TRY(applied);
        session->use_settings(settings);
        hub->broadcast(server::Model { session->id, settings.model, std::nullopt });
        hub->broadcast(server::SessionState { session->summary() });
        usage_report_start(hub, session);
        co_return {};
    }

    // The switch as clients see it: a refusal goes to all of them with the model kept.
    Task<void> switch_model(std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, std::string requested)
    {
        auto applied = co_await apply_model(hub, session, std::move(requested));
        if (!applied)
            hub->broadcast(server::Model { session->id, session->model(), std::move(applied.error().message) });
    }

    // The answer to an opening, on the session's sequence, where its consent requests are
    // announced: a request raised meanwhile is listed here or announced after this answer.
    Task<void> answer_opening(std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, Sink requester,
        std::optional<std::string> request_id)
    {
        ASSERT_ON_SEQUENCE(session->sequence);
        auto snapshot = session->agent->snapshot();
        auto view = session->view();
        server::SessionOpened opened;
        opened.request_id = std::move(request_id);
        opened.session_id = session->id;
        opened.permission_mode = session->agent->permission_mode();
        for (auto& message : snapshot.messages) {
            if (message.role != records::MessageRole::System)
                opened.messages.push_back(std::move(message));
        }
        opened.can_undo = snapshot.can_undo;
        opened.cwd = std::move(view.cwd);
        opened.title = std::move(view.title);
        opened.model = std::move(view.model);
        opened.running = view.running;
        if (view.running)
            opened.partial = std::move(view.partial);
        opened.permissions = std::move(view.permissions);
        (void)requester->send(ServerMessage(std::move(opened)));
        hub->broadcast(server::SessionState { session->summary() });
        if (view.running) {
            if (view.last_usage)
                hub->broadcast(server::Event { session->id, records::AgentEvent(std::move(*view.last_usage)) });
        } else {
            usage_report_start(hub, session);
        }
        hub_evict_idle_sessions(*hub);
        co_return;
    }

    // A saved history goes into an agent that has none yet, under the agent lock; the
    // history is read on the blocking pool.
    Task<void> restore_history(
        std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, records::PersistedSession saved)
    {
        if (session->agent->snapshot().messages.size() >= 2)
            co_return;
        auto guard = co_await session->agent_lock.acquired();
        auto load = [session, saved = std::move(saved), guard = std::move(guard)]() mutable {
            if (session->agent->snapshot().messages.size() < 2)
                session->agent->load_history(std::move(saved.messages), std::move(saved.compaction));
            guard.reset();
            return true;
        };
        co_await on_blocking_pool(hub->runtime, load);
    }

    // The session an opening asks for: the open one of its id, the saved one (its history
    // restored), or a new one in its folder. On the hub's sequence; an error is what the
    // requester is told.
    Task<ErrorOr<std::shared_ptr<HubSession>>> session_to_open(std::shared_ptr<AgentHub> hub,
        std::optional<std::string> requested_id, std::optional<std::string> requested_folder)
    {
        if (requested_id) {
            if (auto open = hub->find_session(*requested_id))
                co_return open;
            auto load = [store = hub->config.store, id = *requested_id] { return store->load(id); };
            auto loaded = co_await on_blocking_pool(hub->runtime, load);
            if (loaded && *loaded) {
                auto& saved = **loaded;
                auto session = hub->find_session(*requested_id);
                if (!session)
                    session = hub_open_session(hub, saved.meta.cwd, saved.meta, std::nullopt);
                co_await restore_history(hub, session, std::move(saved));
                co_return session;
            }
            if (!requested_folder || !records::is_valid_session_id(*requested_id))
                co_return make_error("session not found: " + *requested_id, ErrorKind::NotFound);
        }
        auto folder = requested_folder.value_or(hub->config.cwd);
        // A statement of its own, out of CO_TRY's co_await: a conditional there is one of
        // the forms base/async/task.h warns of.
        auto checked = hub->config.folder_check ? (*hub->config.folder_check)(folder) : builtin_folder_check(folder);
        CO_TRY(checked);
        if (requested_id) {
            if (auto open = hub->find_session(*requested_id))
                co_return open;
        }
        co_return hub_open_session(hub, folder, std::nullopt, requested_id);
    }

    // An opening, top to bottom: the session (loaded on the blocking pool, its history
    // restored under the agent lock), the model it asks for, and the answer.
    Task<void> open_session(std::shared_ptr<AgentHub> hub, Sink requester, client::OpenSession message)
    {
        std::optional<std::string> requested_id;
        if (message.id && !message.id->empty())
            requested_id = *message.id;
        std::optional<std::string> folder;
        if (message.cwd && !trim(*message.cwd).empty())
            folder = *message.cwd;
        auto opened = co_await session_to_open(hub, std::move(requested_id), std::move(folder));
        if (!opened) {
            reply_error(requester, std::nullopt, message.request_id, std::move(opened.error().message));
            co_return;
        }
        auto session = std::move(*opened);
        session->touch(hub->clock.now());
        auto model = std::string(trim(message.model.value_or("")));
        if (!model.empty() && model != session->model() && !session->running())
            co_await run_on(session->sequence, switch_model(hub, session, std::move(model)));
        co_await run_on(session->sequence, answer_opening(hub, session, requester, message.request_id));
    }

    Task<void> undo_last_change(std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session)
    {
        ASSERT_ON_SEQUENCE(session->sequence);
        session->cancel_usage_report();
        auto guard = co_await session->agent_lock.acquired();
        auto undo = [session, guard = std::move(guard)]() mutable {
            auto outcome = session->agent->undo_last_change();
            auto available = session->agent->snapshot().can_undo;
            guard.reset();
            return server::UndoResult { session->id, outcome.ok, std::move(outcome.path), std::move(outcome.message),
                available };
        };
        auto result = co_await on_blocking_pool(hub->runtime, undo);
        hub->broadcast(std::move(result));
    }

    // One client message, on the hub's sequence.
    Task<void> dispatch(std::shared_ptr<AgentHub> hub, Sink requester, records::ReceivedClientMessage message)
    {
        auto const& session_id = message.session_id;
        std::shared_ptr<HubSession> session;
        if (!session_id.empty())
            session = hub->find_session(session_id);

        bool needs_no_session = message.is<client::SetAuth>() || message.is<client::OpenSession>();
        if (!needs_no_session) {
            if (!session) {
                reply_error(requester, session_id, std::nullopt, "session not open: " + session_id);
                co_return;
            }
            if (!message.tag) {
                reply_error(requester, session_id, std::nullopt, "unknown message type: " + message.type);
                co_return;
            }
        }
        auto& decoded = message.body;
        if (!decoded) {
            reply_error(requester, session_id.empty() ? std::nullopt : std::optional(session_id), std::nullopt,
                decoded.error().message);
            co_return;
        }
        if (auto* set_auth = std::get_if<client::SetAuth>(&*decoded)) {
            hub->set_api_key(set_auth->api_key);
            co_return;
        }
        if (auto* open = std::get_if<client::OpenSession>(&*decoded)) {
            co_await open_session(hub, requester, std::move(*open));
            co_return;
        }

        session->touch(hub->clock.now());
        auto refuse = [&](std::string text) { reply_error(requester, session_id, std::nullopt, std::move(text)); };
        auto const& body = *decoded;
        if (std::holds_alternative<client::ForgetSession>(body)) {
            if (session->running())
                refuse("a turn is already running");
            else
                hub_forget_session(*hub, session);
        } else if (auto const* prompt = std::get_if<client::Prompt>(&body)) {
            if (trim(prompt->text).empty())
                co_return;
            if (session->running())
                refuse("a turn is already running");
            else
                hub_start_turn(hub, session, prompt->text);
        } else if (auto const* permission = std::get_if<client::Permission>(&body)) {
            resolve_permission(*hub, *session, permission->id, permission->allow);
        } else if (std::holds_alternative<client::Abort>(body)) {
            session->stop_turn();
            session_cancel_pending_permissions(*hub, *session, PermissionDecision::Deny);
        } else if (auto const* mode = std::get_if<client::SetPermissionMode>(&body)) {
            session->agent->set_permission_mode(mode->mode);
            if (mode->mode == records::PermissionMode::Auto)
                session_cancel_pending_permissions(*hub, *session, PermissionDecision::AllowOnce);
            post_broadcast(*hub, *session, server::PermissionModeChanged { session_id, mode->mode });
        } else if (auto const* model = std::get_if<client::SetModel>(&body)) {
            if (session->running()) {
                (void)requester->send(server::Model { session_id, session->model(), "a turn is already running" });
                co_return;
            }
            auto requested = std::string(trim(model->model));
            co_await run_on(session->sequence, switch_model(hub, session, std::move(requested)));
        } else if (std::holds_alternative<client::RevokePermissions>(body)) {
            auto revoked = session->agent->revoke_session_grants();
            hub->broadcast(server::PermissionsRevoked { session_id, revoked, records::PermissionMode::Ask });
        } else if (std::holds_alternative<client::UndoLastChange>(body)) {
            if (session->running())
                refuse("wait for the current turn before undoing a change");
            else
                co_await run_on(session->sequence, undo_last_change(hub, session));
        }
        co_return;
    }

}

Task<void> hub_dispatch_client_message(std::shared_ptr<AgentHub> hub,
    std::shared_ptr<records::ServerMessageSink> requester, records::ReceivedClientMessage message)
{
    // Every message is handled on the hub's sequence, so the test that no turn runs and
    // the start of a turn, or the test that an id is not open and its opening, never
    // interleave with another message's.
    auto sequence = hub->sequence;
    co_await run_on(sequence, dispatch(std::move(hub), std::move(requester), std::move(message)));
}

} // namespace zephrin::agent
