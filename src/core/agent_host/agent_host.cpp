#include "core/agent_host/agent_host.h"

#include "agent/hub/agent_hub.h"
#include "agent/runtime/runtime_settings.h"
#include "agent/sessions/session_store.h"
#include "agent/tools/assistant_request.h"
#include "agent/tools/shell_detection.h"
#include "agent/turn/session_agent.h"
#include "agent/turn/tool_set.h"
#include "base/async/one_shot.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/log.h"
#include "base/text/unicode.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/agent_profile.h"
#include "core/agent_host/cli_config.h"
#include "core/agent_host/host_paths.h"
#include "records/client_message.h"
#include "records/server_message.h"

#include <deque>
#include <mutex>
#include <optional>

namespace zephrin::agent_host {

namespace {

    // A hub's stop saves its sessions after the grace; saves are local file writes, so a
    // stop that has not ended this long after its grace is given up on.
    constexpr std::chrono::seconds SAVE_ALLOWANCE { 30 };
    // A client message waits at most for the agent lock of a running turn (an undo);
    // past this the call returns and the answer still arrives on the channel.
    constexpr std::chrono::seconds MESSAGE_ALLOWANCE { 60 };

    // The operation to its end, however it ended: a step of the hub that failed is logged.
    // The value is there for with_deadline, which races tasks that give one.
    Task<bool> logged_end(Task<void> operation)
    {
        try {
            co_await std::move(operation);
        } catch (...) {
            log::warn("agent", "a step of the hub failed: {}", thrown_error(std::current_exception()).message);
        }
        co_return true;
    }

    // Ends at the first of the operation's own end and `cap` on the hub's clock. The
    // operation runs as a task of the hub's sequence and goes on to its end past the cap.
    Task<void> settled_within(std::shared_ptr<agent::AgentHub> hub, std::chrono::milliseconds cap, Task<void> operation)
    {
        auto on_hub = run_on(hub->sequence, logged_end(std::move(operation)));
        (void)co_await with_deadline(hub->clock, cap, std::move(on_hub));
    }

    // Connects take turns, in the order they came, without a thread waiting for its
    // turn: held from the look-up of the profile to the end of the connect, across its
    // waits, so two connects never make two hubs for one profile. Each waiter resumes
    // on its own sequence, so the queue outlives no runtime.
    class ConnectQueue {
    public:
        using Release = std::shared_ptr<void>;

        void enter(Sequence sequence, std::function<void(Release)> continuation)
        {
            {
                std::scoped_lock lock(m_mutex);
                if (m_busy) {
                    m_waiting.push_back({ std::move(sequence), std::move(continuation) });
                    return;
                }
                m_busy = true;
            }
            // The turn is made before the post: a task the runtime drops unrun still passes it on.
            sequence.post([continuation = std::move(continuation), turn = release()] { continuation(turn); });
        }

        // `co_await`ed by a connect: its turn, given on `steps`, the connect's sequence.
        auto entered(Sequence steps)
        {
            OneShot<Release> turn;
            enter(std::move(steps), turn.giver());
            return turn.given();
        }

    private:
        struct Waiter {
            Sequence sequence;
            std::function<void(Release)> continuation;
        };

        Release release()
        {
            return std::shared_ptr<void>(nullptr, [this](void*) { next(); });
        }

        void next()
        {
            std::optional<Waiter> waiter;
            {
                std::scoped_lock lock(m_mutex);
                if (m_waiting.empty()) {
                    m_busy = false;
                    return;
                }
                waiter.emplace(std::move(m_waiting.front()));
                m_waiting.pop_front();
            }
            waiter->sequence.post(
                [continuation = std::move(waiter->continuation), turn = release()] { continuation(turn); });
        }

        std::mutex m_mutex;
        bool m_busy { false };
        std::deque<Waiter> m_waiting;
    };

    ConnectQueue& connect_queue()
    {
        static ConnectQueue queue;
        return queue;
    }

    // The profile id of a key the commands other than connect take; its text is the
    // same as the id's own.
    ErrorOr<std::string> checked_profile_id(std::string_view profile_key) { return agent_profile_id(profile_key); }

    class SessionAgentFactory final : public agent::AgentFactory {
    public:
        explicit SessionAgentFactory(std::filesystem::path profile_folder)
            : m_profile_folder(std::move(profile_folder))
        {
        }

        agent::CreatedAgent create(agent::ProviderSettings settings, std::string const& session_id,
            std::string const& cwd, agent::PermissionRequester requester, bool) override
        {
            agent::AgentOptions options;
            options.settings = std::move(settings);
            options.cwd = cwd;
            auto tools = session_tools(session_id, cwd, options.settings);
            options.tools = std::move(tools.tools);
            options.extra_prompt_section = std::move(tools.ssh_summary);
            options.permission_requester = std::move(requester);
            options.allowlist_folder = m_profile_folder;
            options.shell_description = agent::shell_label();
            agent::CreatedAgent created;
            created.agent = std::make_shared<agent::SessionAgent>(std::move(options));
            created.start_turn = agent::session_agent_start_turn();
            if (auto record = tools.box_assistant) {
                created.box_assistant_set_token
                    = [record](std::string const& token) { agent::box_assistant_set_token(*record, token); };
            }
            return created;
        }

    private:
        std::filesystem::path const m_profile_folder;
    };

    std::shared_ptr<AgentHost> host_in(ProfileHostTable& table, std::string const& profile_id)
    {
        auto found = table.find(profile_id);
        if (found == table.end())
            return nullptr;
        return std::dynamic_pointer_cast<AgentHost>(found->second);
    }

    // The model list of a new hub: the environment's source when it has one, otherwise
    // GET {base}/models through the HTTP client on the runtime, so a silent appliance
    // holds no thread for the list's time limit.
    Task<agent::ModelLimits> fetch_model_limits(HostEnvironment const& environment, agent::ProviderSettings settings)
    {
        if (environment.fetch_models)
            co_return environment.fetch_models(settings);
        auto const limit = std::chrono::duration_cast<std::chrono::milliseconds>(agent::MODEL_LIST_TIMEOUT);
        co_return co_await agent::provider_fetch_models(*environment.runtime, std::move(settings), limit);
    }

    ErrorOr<std::shared_ptr<agent::AgentHub>> create_hub(HostEnvironment const& environment,
        ConnectRequest const& request, std::string const& profile_id, std::string const& key,
        agent::ModelLimits const& limits)
    {
        auto configured = host_provider_settings(request.box_address, request.token, request.organization_id);
        auto fitted = agent::provider_config_with_model_limits(configured, limits);
        auto profile_folder = TRY(agent_profile_dir(request.profile_key));

        agent::HubConfig config;
        config.settings = std::move(fitted);
        config.base_settings = std::move(configured);
        config.cwd = request.cwd;
        config.client_id = "tavo-app/" + environment.version;
        config.store = agent::profile_session_store(profile_folder);
        config.agent_factory = environment.make_factory ? environment.make_factory(profile_folder)
                                                        : session_agent_factory(profile_folder);
        auto hub = agent::hub_new(*environment.runtime, *environment.clock, std::move(config));

        with_profile_hosts([&](ProfileHostTable& table) {
            table.insert_or_assign(profile_id, std::make_shared<AgentHost>(key, hub));
        });
        return hub;
    }

} // namespace

AgentHost::AgentHost(std::string connection_key, std::shared_ptr<agent::AgentHub> hub)
    : connection_key(std::move(connection_key))
    , hub(std::move(hub))
{
}

Task<void> AgentHost::stop_all_turns(std::chrono::milliseconds deadline)
{
    // The first of the hub's own end and the cap settles the stop.
    co_await settled_within(hub, deadline + SAVE_ALLOWANCE, agent::hub_stop_all_turns(hub, deadline));
}

void AgentHost::release_clients() { clients.clear(); }

std::string host_connection_key(std::string_view box_address, std::optional<std::string> const& organization_id)
{
    auto key = without_trailing_slashes(box_address);
    key.push_back('\0');
    key += organization_id.value_or("");
    return key;
}

agent::ProviderSettings host_provider_settings(
    std::string_view box_address, std::string const& token, std::optional<std::string> const& organization_id)
{
    agent::ProviderSettings settings;
    settings.max_output_tokens = DEFAULT_MAX_OUTPUT_TOKENS;
    settings.context_window = DEFAULT_CONTEXT_WINDOW;
    settings.base_url = without_trailing_slashes(box_address) + "/api/v1";
    settings.api_key = token;
    settings.model = "default";
    if (organization_id && !organization_id->empty())
        settings.extra_headers.emplace("x-organization-id", *organization_id);
    return settings;
}

void agent_host_runtime_settings(std::optional<std::filesystem::path> const& resource_folder)
{
    agent::AgentRuntimeSettings settings;
    settings.assistant_name = "Tavo";
    settings.product_name = "Veltrix";
    if (auto folder = cli_config_dir())
        settings.config_dir = *folder;
    if (auto file = ssh_config_path())
        settings.ssh_config_file = *file;
    if (auto executable = locate_agent_executable(resource_folder))
        settings.ssh_askpass_executable = executable->string();
    agent::agent_runtime_settings_set(std::move(settings));
}

agent::ToolSet session_tools(std::string const&, std::string const&, agent::ProviderSettings const& provider)
{
    // The session id and folder are there for tools that come to need them.
    return agent::agent_build_tools(agent::read_disabled_tools(), provider);
}

std::shared_ptr<agent::AgentFactory> session_agent_factory(std::filesystem::path profile_folder)
{
    return std::make_shared<SessionAgentFactory>(std::move(profile_folder));
}

namespace {

    struct ConnectPlan {
        std::string profile_id;
        std::string key;
        bool reuse { false };
    };

    // The checks of a connect and what it finds in the table; reads and writes files.
    ErrorOr<ConnectPlan> plan_connect(HostEnvironment const& environment, ConnectRequest const& request)
    {
        scrub_models_json_api_key();
        if (unicode::trim_white_space(request.box_address).empty() || unicode::trim_white_space(request.token).empty())
            return make_error(NO_CREDENTIALS_TEXT, ErrorKind::InvalidInput);
        if (unicode::trim_white_space(request.cwd).empty() || !is_existing_folder(request.cwd))
            return make_error(NO_WORK_FOLDER_TEXT, ErrorKind::NotFound);
        ConnectPlan plan;
        plan.profile_id = TRY(agent_profile_id(request.profile_key));
        plan.key = host_connection_key(request.box_address, request.organization_id);
        agent_host_runtime_settings(environment.resource_folder);
        with_profile_hosts([&](ProfileHostTable& table) {
            auto host = host_in(table, plan.profile_id);
            plan.reuse = host && host->connection_key == plan.key;
        });
        return plan;
    }

    // The part of a connect after a replaced hub has stopped and the appliance has
    // answered with its model list (`limits`, absent when the hub is reused): a new hub
    // and the web view's subscription.
    ErrorOr<void> finish_connect(HostEnvironment const& environment, ConnectRequest const& request,
        ConnectPlan const& plan, std::optional<agent::ModelLimits> const& limits)
    {
        auto const& profile_id = plan.profile_id;
        if (!plan.reuse)
            TRY(create_hub(environment, request, profile_id, plan.key, limits.value_or(agent::ModelLimits {})));

        // A web view follows one profile at a time: leave every other profile's hub, which
        // keeps running for its other web views.
        std::shared_ptr<agent::AgentHub> hub;
        with_profile_hosts([&](ProfileHostTable& table) {
            for (auto& [id, entry] : table) {
                auto other = std::dynamic_pointer_cast<AgentHost>(entry);
                if (id == profile_id || !other)
                    continue;
                if (auto left = other->clients.extract(request.label))
                    other->hub->unsubscribe(left.mapped().client_id);
            }
            auto host = host_in(table, profile_id);
            if (!host)
                return;
            if (auto previous = host->clients.extract(request.label))
                host->hub->unsubscribe(previous.mapped().client_id);
            host->hub->set_api_key(request.token);
            hub = host->hub;
        });
        if (!hub)
            return make_error(HOST_GONE_TEXT);

        auto client_id = hub->subscribe(request.sink);
        with_profile_hosts([&](ProfileHostTable& table) {
            // A host stopped or replaced meanwhile records nothing: the web view connects again.
            auto host = host_in(table, profile_id);
            if (host && host->hub == hub)
                host->clients.insert_or_assign(request.label, AgentHost::Client { client_id, request.sink });
        });
        return {};
    }

    struct ConnectInput {
        HostEnvironment environment;
        ConnectRequest request;
    };

    // A connect in its turn, a task of a sequence of its own. Each blocking part runs on
    // the blocking pool, the stop of a replaced hub and the model list request on the
    // runtime, so no thread waits for the turn, the files, the stop or the appliance. The
    // pool's work holds its input itself, so a frame dropped at shutdown leaves it nothing
    // to lose. The turn is kept in `turn` for whoever answers.
    Task<ErrorOr<void>> connect_in_turn(
        std::shared_ptr<ConnectInput const> input, std::shared_ptr<ConnectQueue::Release> turn)
    {
        auto steps = *co_await this_sequence();
        auto& runtime = *input->environment.runtime;
        *turn = co_await connect_queue().entered(steps);
        auto planning = [input] { return plan_connect(input->environment, input->request); };
        auto plan = CO_TRY(co_await on_blocking_pool(runtime, planning));
        std::optional<agent::ModelLimits> limits;
        if (!plan.reuse) {
            // A connect replaces the hub only once its sessions are saved.
            (void)co_await stop_agent_host(plan.profile_id);
            auto const& request = input->request;
            auto settings = host_provider_settings(request.box_address, request.token, request.organization_id);
            limits = co_await fetch_model_limits(input->environment, std::move(settings));
        }
        auto finishing
            = [input, plan, limits] { return finish_connect(input->environment, input->request, plan, limits); };
        co_return co_await on_blocking_pool(runtime, finishing);
    }

} // namespace

Task<ErrorOr<void>> agent_connect(HostEnvironment environment, ConnectRequest request)
{
    VERIFY(environment.runtime && environment.clock && request.sink);
    auto steps = environment.runtime->make_sequence();
    auto input = std::make_shared<ConnectInput const>(ConnectInput { std::move(environment), std::move(request) });
    // The next connect starts once this one's answer is on its way.
    auto turn = std::make_shared<ConnectQueue::Release>();
    auto connected = co_await run_on(steps, connect_in_turn(input, turn));
    turn->reset();
    co_return connected;
}

Task<ErrorOr<void>> agent_send(std::string profile_key, std::string label, Json message)
{
    auto profile_id = CO_TRY(checked_profile_id(profile_key));
    std::shared_ptr<agent::AgentHub> hub;
    std::shared_ptr<records::ServerMessageSink> sink;
    with_profile_hosts([&](ProfileHostTable& table) {
        auto host = host_in(table, profile_id);
        if (!host)
            return;
        auto client = host->clients.find(label);
        if (client == host->clients.end())
            return;
        hub = host->hub;
        sink = client->second.sink;
    });
    if (!hub)
        co_return make_error(CONNECTION_LOST_TEXT);

    // Read here once; the hub works on what was read.
    auto received = records::read_client_message(message);
    // Opening a session may wait on the disk and a model switch on the model list; the
    // caller learns their outcome on the channel.
    if (received.is<records::client::OpenSession>() || received.is<records::client::SetModel>()) {
        agent::hub_run(agent::hub_dispatch_client_message(hub, sink, std::move(received)));
        co_return {};
    }
    co_await settled_within(hub, MESSAGE_ALLOWANCE, agent::hub_dispatch_client_message(hub, sink, std::move(received)));
    co_return {};
}

ErrorOr<void> agent_set_auth(std::string_view profile_key, std::string_view api_key)
{
    auto profile_id = TRY(checked_profile_id(profile_key));
    with_profile_hosts([&](ProfileHostTable& table) {
        if (auto host = host_in(table, profile_id))
            host->hub->set_api_key(api_key);
    });
    return {};
}

Task<ErrorOr<bool>> agent_host_stop(std::string profile_key)
{
    auto profile_id = CO_TRY(checked_profile_id(profile_key));
    co_return co_await stop_agent_host(std::move(profile_id));
}

Task<bool> stop_agent_host(std::string profile_id)
{
    std::shared_ptr<ProfileHost> taken;
    with_profile_hosts([&](ProfileHostTable& table) {
        if (auto found = table.extract(profile_id))
            taken = std::move(found.mapped());
    });
    if (!taken)
        co_return false;
    // A host's own stop ends within its deadline and a bounded time for its saves.
    co_await taken->stop_all_turns(HOST_STOP_DEADLINE);
    co_return true;
}

} // namespace zephrin::agent_host
