#include "agent/hub/agent_hub.h"

#include "agent/sessions/session_store.h"
#include "agent/text/text.h"
#include "base/task.h"
#include "base/thread_checker.h"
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

    // The state of one "open_session" across its waits.
    struct Opening {
        std::shared_ptr<AgentHub> hub;
        Sink requester;
        client::OpenSession message;
        std::optional<std::string> requested_id;
        std::optional<std::string> folder;
        Done done;

        void finish() const
        {
            if (done)
                done();
        }

        void fail(std::string text) const
        {
            reply_error(requester, std::nullopt, message.request_id, std::move(text));
            finish();
        }
    };

    void answer_opening(std::shared_ptr<Opening> opening, std::shared_ptr<HubSession> session)
    {
        // On the session's sequence, where its consent requests are announced: a request
        // raised meanwhile is listed here or announced after this answer.
        session->sequence.post([opening, session] {
            ASSERT_ON_SEQUENCE(session->sequence);
            auto& hub = opening->hub;
            auto snapshot = session->agent->snapshot();
            server::SessionOpened opened;
            opened.request_id = opening->message.request_id;
            opened.session_id = session->id;
            opened.permission_mode = session->agent->permission_mode();
            for (auto& message : snapshot.messages) {
                if (message.role != records::MessageRole::System)
                    opened.messages.push_back(std::move(message));
            }
            opened.can_undo = snapshot.can_undo;
            std::optional<records::ContextUsage> last_usage;
            {
                std::scoped_lock lock(session->mutex);
                opened.cwd = session->meta.cwd;
                opened.title = session->meta.title;
                opened.model = session->settings.model;
                opened.running = session->turn_cancel.has_value();
                if (opened.running)
                    opened.partial = session->partial;
                for (auto const& pending : session->pending_permissions)
                    opened.permissions.push_back(pending.request);
                last_usage = session->last_usage;
            }
            bool running = opened.running;
            (void)opening->requester->send(ServerMessage(std::move(opened)));
            hub_broadcast(*hub, server::SessionState { session_summary(*session) });
            if (running) {
                if (last_usage)
                    hub_broadcast(*hub, server::Event { session->id, records::AgentEvent(std::move(*last_usage)) });
            } else {
                usage_report_start(hub, session);
            }
            hub_evict_idle_sessions(*hub);
            opening->finish();
        });
    }

    // Back on the hub's sequence with the session the opening yields.
    void continue_opening(std::shared_ptr<Opening> opening, std::shared_ptr<HubSession> session)
    {
        ASSERT_ON_SEQUENCE(opening->hub->sequence);
        auto& hub = opening->hub;
        session_touch(*hub, *session);
        auto model = std::string(trim(opening->message.model.value_or("")));
        if (!model.empty() && model != session_model(*session) && !session_is_running(*session)) {
            hub_apply_model(hub, session, model, [opening, session] {
                opening->hub->sequence.post([opening, session] { answer_opening(opening, session); });
            });
            return;
        }
        answer_opening(opening, session);
    }

    void open_new_session(std::shared_ptr<Opening> opening)
    {
        auto& hub = opening->hub;
        auto folder = opening->folder.value_or(hub->config.cwd);
        auto checked = hub->config.folder_check ? (*hub->config.folder_check)(folder) : builtin_folder_check(folder);
        if (!checked)
            return opening->fail(checked.error().message);
        std::shared_ptr<HubSession> session;
        if (opening->requested_id)
            session = hub_find_session(*hub, *opening->requested_id);
        if (!session)
            session = hub_open_session(hub, folder, std::nullopt, opening->requested_id);
        continue_opening(opening, session);
    }

    void restore_history(
        std::shared_ptr<Opening> opening, std::shared_ptr<HubSession> session, records::PersistedSession saved)
    {
        if (session->agent->snapshot().messages.size() >= 2)
            return continue_opening(opening, session);
        auto shared_saved = std::make_shared<records::PersistedSession>(std::move(saved));
        session->agent_lock.acquire([opening, session, shared_saved](AsyncLock::Guard guard) {
            opening->hub->runtime.run_blocking(
                [session, shared_saved, guard]() mutable {
                    if (session->agent->snapshot().messages.size() < 2)
                        session->agent->load_history(
                            std::move(shared_saved->messages), std::move(shared_saved->compaction));
                    guard.reset();
                },
                opening->hub->sequence, [opening, session] { continue_opening(opening, session); });
        });
    }

    void open_session(std::shared_ptr<Opening> opening)
    {
        auto& hub = opening->hub;
        if (!opening->requested_id)
            return open_new_session(opening);
        if (auto session = hub_find_session(*hub, *opening->requested_id))
            return continue_opening(opening, session);
        auto store = hub->config.store;
        hub->runtime.run_blocking([store, id = *opening->requested_id]() { return store->load(id); }, hub->sequence,
            [opening](ErrorOr<std::optional<records::PersistedSession>> loaded) {
                auto& hub = opening->hub;
                if (loaded && *loaded) {
                    auto& saved = **loaded;
                    auto session = hub_find_session(*hub, *opening->requested_id);
                    if (!session)
                        session = hub_open_session(hub, saved.meta.cwd, saved.meta, std::nullopt);
                    return restore_history(opening, session, std::move(saved));
                }
                if (opening->folder && records::is_valid_session_id(*opening->requested_id))
                    return open_new_session(opening);
                opening->fail("session not found: " + *opening->requested_id);
            });
    }

    void undo_last_change(std::shared_ptr<AgentHub> const& hub, std::shared_ptr<HubSession> const& session, Done done)
    {
        usage_report_cancel(*session);
        session->agent_lock.acquire([hub, session, done](AsyncLock::Guard guard) {
            hub->runtime.run_blocking(
                [session, guard]() mutable {
                    auto outcome = session->agent->undo_last_change();
                    auto available = session->agent->snapshot().can_undo;
                    guard.reset();
                    return server::UndoResult { session->id, outcome.ok, std::move(outcome.path),
                        std::move(outcome.message), available };
                },
                session->sequence,
                [hub, session, done](server::UndoResult result) {
                    ASSERT_ON_SEQUENCE(session->sequence);
                    hub_broadcast(*hub, std::move(result));
                    if (done)
                        done();
                });
        });
    }

    void dispatch(std::shared_ptr<AgentHub> const& hub, Sink const& requester,
        records::ReceivedClientMessage const& message, Done done)
    {
        auto finish = [&done] {
            if (done)
                done();
        };
        auto const& session_id = message.session_id;
        std::shared_ptr<HubSession> session;
        if (!session_id.empty())
            session = hub_find_session(*hub, session_id);

        bool needs_no_session = message.is<client::SetAuth>() || message.is<client::OpenSession>();
        if (!needs_no_session) {
            if (!session) {
                reply_error(requester, session_id, std::nullopt, "session not open: " + session_id);
                return finish();
            }
            if (!message.tag) {
                reply_error(requester, session_id, std::nullopt, "unknown message type: " + message.type);
                return finish();
            }
        }
        auto const& decoded = message.body;
        if (!decoded) {
            reply_error(requester, session_id.empty() ? std::nullopt : std::optional(session_id), std::nullopt,
                decoded.error().message);
            return finish();
        }
        if (auto* set_auth = std::get_if<client::SetAuth>(&*decoded)) {
            hub_set_api_key(*hub, set_auth->api_key);
            return finish();
        }
        if (auto* open = std::get_if<client::OpenSession>(&*decoded)) {
            auto opening
                = std::make_shared<Opening>(Opening { hub, requester, *open, std::nullopt, std::nullopt, done });
            if (open->id && !open->id->empty())
                opening->requested_id = *open->id;
            if (open->cwd && !trim(*open->cwd).empty())
                opening->folder = *open->cwd;
            return open_session(opening);
        }

        session_touch(*hub, *session);
        auto running = [&] { return session_is_running(*session); };
        auto refuse = [&](std::string text) {
            reply_error(requester, session_id, std::nullopt, std::move(text));
            finish();
        };
        std::visit(
            [&](auto const& decoded_message) {
                using Kind = std::remove_cvref_t<decltype(decoded_message)>;
                if constexpr (std::is_same_v<Kind, client::ForgetSession>) {
                    if (running())
                        return refuse("a turn is already running");
                    hub_forget_session(*hub, session);
                    finish();
                } else if constexpr (std::is_same_v<Kind, client::Prompt>) {
                    if (trim(decoded_message.text).empty())
                        return finish();
                    if (running())
                        return refuse("a turn is already running");
                    hub_start_turn(hub, session, decoded_message.text);
                    finish();
                } else if constexpr (std::is_same_v<Kind, client::Permission>) {
                    resolve_permission(*hub, *session, decoded_message.id, decoded_message.allow);
                    finish();
                } else if constexpr (std::is_same_v<Kind, client::Abort>) {
                    {
                        std::scoped_lock lock(session->mutex);
                        if (session->turn_cancel)
                            session->turn_cancel->request_stop();
                    }
                    session_cancel_pending_permissions(*hub, *session, PermissionDecision::Deny);
                    finish();
                } else if constexpr (std::is_same_v<Kind, client::SetPermissionMode>) {
                    session->agent->set_permission_mode(decoded_message.mode);
                    if (decoded_message.mode == records::PermissionMode::Auto)
                        session_cancel_pending_permissions(*hub, *session, PermissionDecision::AllowOnce);
                    post_broadcast(*hub, *session, server::PermissionModeChanged { session_id, decoded_message.mode });
                    finish();
                } else if constexpr (std::is_same_v<Kind, client::SetModel>) {
                    if (running()) {
                        (void)requester->send(
                            server::Model { session_id, session_model(*session), "a turn is already running" });
                        return finish();
                    }
                    hub_apply_model(hub, session, std::string(trim(decoded_message.model)), done);
                } else if constexpr (std::is_same_v<Kind, client::RevokePermissions>) {
                    auto revoked = session->agent->revoke_session_grants();
                    hub_broadcast(
                        *hub, server::PermissionsRevoked { session_id, revoked, records::PermissionMode::Ask });
                    finish();
                } else if constexpr (std::is_same_v<Kind, client::UndoLastChange>) {
                    if (running())
                        return refuse("wait for the current turn before undoing a change");
                    undo_last_change(hub, session, done);
                } else {
                    finish();
                }
            },
            *decoded);
    }

}

void hub_dispatch_client_message(std::shared_ptr<AgentHub> const& hub,
    std::shared_ptr<records::ServerMessageSink> requester, records::ReceivedClientMessage message, Done done)
{
    // Every message is handled on the hub's sequence, so the test that no turn runs and
    // the start of a turn, or the test that an id is not open and its opening, never
    // interleave with another message's.
    hub->sequence.post([hub, requester = std::move(requester), message = std::move(message), done = std::move(done)] {
        ASSERT_ON_SEQUENCE(hub->sequence);
        dispatch(hub, requester, message, done);
    });
}

namespace {

    // The model switch, top to bottom on the session's sequence: the model list is asked
    // on the runtime, so a silent appliance holds no thread for the list's time limit,
    // then the switch waits its turn for the session's agent. Gives what refuses the
    // switch, or nothing once it is applied.
    Task<ErrorOr<void>> apply_model(
        std::shared_ptr<AgentHub> hub, std::shared_ptr<HubSession> session, std::string requested)
    {
        auto candidate = hub->config.base_settings.value_or(hub->config.settings);
        {
            std::scoped_lock lock(hub->mutex);
            candidate.api_key = hub->settings.api_key;
        }
        if (!requested.empty())
            candidate.model = requested;
        auto limits = co_await completion_of<ModelLimits>([&](std::function<void(ModelLimits)> done) {
            provider_fetch_models(hub->runtime, candidate,
                std::chrono::duration_cast<std::chrono::milliseconds>(MODEL_LIST_TIMEOUT), session->sequence,
                std::move(done));
        });
        ASSERT_ON_SEQUENCE(session->sequence);
        if (limits.error)
            co_return make_error(std::move(*limits.error));
        if (requested.find(':') != std::string::npos && limits.id != requested)
            co_return make_error("model choice not supported by this Box", ErrorKind::Unsupported);
        if (session_is_running(*session))
            co_return make_error("a turn is already running", ErrorKind::InvalidInput);
        auto settings = provider_config_with_model_limits(candidate, limits);
        usage_report_cancel(*session);
        auto guard = co_await completion_of<AsyncLock::Guard>(
            [&](std::function<void(AsyncLock::Guard)> done) { session->agent_lock.acquire(std::move(done)); });
        auto applied = session->agent->set_model(session_provider_settings(*hub, settings, session->id));
        guard.reset();
        CO_TRY(applied);
        {
            std::scoped_lock lock(session->mutex);
            session->meta.model = settings.model;
            session->settings = settings;
        }
        hub_broadcast(*hub, server::Model { session->id, settings.model, std::nullopt });
        hub_broadcast(*hub, server::SessionState { session_summary(*session) });
        usage_report_start(hub, session);
        co_return {};
    }

} // namespace

void hub_apply_model(
    std::shared_ptr<AgentHub> const& hub, std::shared_ptr<HubSession> const& session, std::string requested, Done done)
{
    // Started as a task of the session's sequence, so that each of its waits ends there.
    session->sequence.post([hub, session, requested = std::move(requested), done = std::move(done)] {
        auto refuse = [hub, session, done](std::string text) {
            hub_broadcast(*hub, server::Model { session->id, session_model(*session), std::move(text) });
            if (done)
                done();
        };
        apply_model(hub, session, requested).start([refuse, done](ErrorOr<void> applied) {
            if (!applied)
                return refuse(std::move(applied.error().message));
            if (done)
                done();
        });
    });
}

} // namespace zephrin::agent
