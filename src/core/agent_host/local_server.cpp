#include "core/agent_host/local_server.h"

#include "base/paths.h"
#include "base/unicode.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/agent_host.h"
#include "core/agent_host/agent_profile.h"
#include "core/agent_host/cli_config.h"
#include "core/agent_host/host_paths.h"
#include "core/agent_serve/sidecar.h"

#include <memory>
#include <variant>

namespace zephrin::agent_host {

namespace {

    agent_serve::SidecarRegistry& registry_of(ServeEnvironment const& environment)
    {
        return environment.registry ? *environment.registry : agent_serve::SidecarRegistry::process();
    }

    // Forgets a start's child in the registry's list of starting children when the start
    // ends, before the child is reaped, so its process id is never signalled after reuse.
    class StartingChild {
    public:
        explicit StartingChild(agent_serve::SidecarRegistry& registry)
            : m_registry(registry)
        {
        }
        ~StartingChild() { release(); }
        StartingChild(StartingChild const&) = delete;
        StartingChild& operator=(StartingChild const&) = delete;

        void track(pid_t pid)
        {
            m_pid = pid;
            m_registry.track(pid);
        }
        void release()
        {
            if (m_pid > 0)
                m_registry.untrack(std::exchange(m_pid, -1));
        }

    private:
        agent_serve::SidecarRegistry& m_registry;
        pid_t m_pid { -1 };
    };

} // namespace

std::string serve_reuse_key(
    std::string_view box_address, std::optional<std::string> const& organization_id, std::string_view profile_id)
{
    std::string key = without_trailing_slashes(box_address);
    key += '\0';
    key += organization_id.value_or("");
    key += '\0';
    key += profile_id;
    return key;
}

std::filesystem::path serve_log_path(ServeEnvironment const& environment)
{
    return environment.log_folder.value_or(paths::temp_dir()) / agent_serve::LOG_FILE_NAME;
}

namespace {

    // A start between its spawn and its record.
    struct Launched {
        std::shared_ptr<StartingChild> starting;
        std::shared_ptr<process::Child> child;
        uint16_t port { 0 };
        std::filesystem::path log_path;
        std::string serve_token;
        std::string reuse_key;
        std::string profile_id;
        uint64_t seq { 0 };
    };

    // Up to the spawn: the running server of the same key, or the new child.
    ErrorOr<std::variant<records::AgentServeInfo, Launched>> launch(
        ServeEnvironment const& environment, ServeStartRequest const& request)
    {
        auto& registry = registry_of(environment);
        scrub_models_json_api_key();
        if (unicode::trim_white_space(request.box_address).empty() || unicode::trim_white_space(request.token).empty())
            return make_error(NO_CREDENTIALS_TEXT);
        if (unicode::trim_white_space(request.cwd).empty() || !is_existing_folder(request.cwd))
            return make_error(NO_WORK_FOLDER_TEXT);
        uint64_t seq = registry.next_start_seq();

        auto config_dir = TRY(cli_config_dir());
        auto ssh_config = TRY(ssh_config_path());
        auto profile_dir = TRY(agent_profile_dir(request.profile_key));
        auto profile_id = TRY(agent_profile_id(request.profile_key));
        auto reuse_key = serve_reuse_key(request.box_address, request.organization_id, profile_id);

        if (auto running = registry.reuse_or_clear(reuse_key, seq))
            return *running;

        uint16_t port = TRY(agent_serve::allocate_loopback_port());
        auto serve_token = agent_serve::agent_serve_token();
        auto log_path = serve_log_path(environment);
        auto log = TRY(agent_serve::open_serve_log(log_path));
        auto executable = TRY(locate_agent_executable(environment.resource_folder));

        agent_serve::LaunchPlan plan;
        plan.executable = executable;
        plan.cwd = request.cwd;
        plan.port = port;
        for (char const* name : { "TAVO_API_KEY", "TAVO_JWT", "TAVO_BASE_URL", "TAVO_ORG_ID" })
            plan.environment.push_back({ name, std::nullopt });
        plan.environment.push_back({ "TAVO_HOME", profile_dir.string() });
        plan.environment.push_back({ "TAVO_CONFIG_DIR", config_dir.string() });
        plan.environment.push_back({ "TAVO_SSH_CONFIG", ssh_config.string() });
        plan.environment.push_back({ "TAVO_SSH_ASKPASS_EXECUTABLE", executable.string() });
        plan.environment.push_back({ "TAVO_ASSISTANT_NAME", ASSISTANT_NAME });
        plan.environment.push_back({ "TAVO_PRODUCT_NAME", PRODUCT_NAME });
        plan.log_fd = log.get();
        plan.credentials = agent_serve::credentials_text({
            .api_key = request.token,
            .box_address = without_trailing_slashes(request.box_address),
            .organization_id = request.organization_id,
            .serve_token = serve_token,
        });

        auto starting = std::make_shared<StartingChild>(registry);
        auto child = TRY(agent_serve::launch_server(plan, [&](pid_t pid) { starting->track(pid); }));
        // The child holds the log now; ours goes before the wait.
        log.reset();
        return Launched { std::move(starting), std::make_shared<process::Child>(std::move(child)), port,
            std::move(log_path), std::move(serve_token), std::move(reuse_key), std::move(profile_id), seq };
    }

    // After the readiness wait: the new server recorded, or the wait's failure.
    ErrorOr<records::AgentServeInfo> settle_start(
        ServeEnvironment const& environment, ServeStartRequest const& request, Launched launched, ErrorOr<void> ready)
    {
        if (!ready) {
            launched.starting->release();
            agent_serve::kill_and_reap_child(*launched.child);
            return std::unexpected(ready.error());
        }
        agent_serve::SidecarState state {
            .child = std::move(*launched.child),
            .serve_token = std::move(launched.serve_token),
            .cwd = request.cwd,
            .reuse_key = std::move(launched.reuse_key),
            .profile_id = std::move(launched.profile_id),
            .start_seq = launched.seq,
            .port = launched.port,
        };
        auto recorded = TRY(registry_of(environment).record(std::move(state)));
        return recorded.info;
    }

} // namespace

ErrorOr<records::AgentServeInfo> agent_serve_spawn(
    ServeEnvironment const& environment, ServeStartRequest const& request)
{
    auto launched = TRY(launch(environment, request));
    if (auto* running = std::get_if<records::AgentServeInfo>(&launched))
        return *running;
    auto& started = std::get<Launched>(launched);
    auto ready
        = agent_serve::agent_serve_wait_ready(*started.child, started.port, started.log_path, environment.timing);
    return settle_start(environment, request, std::move(started), std::move(ready));
}

void agent_serve_spawn(Clock& clock, ServeEnvironment const& environment, ServeStartRequest const& request,
    Sequence reply_on, std::function<void(ErrorOr<records::AgentServeInfo>)> done)
{
    auto launched = launch(environment, request);
    if (!launched || std::holds_alternative<records::AgentServeInfo>(*launched)) {
        ErrorOr<records::AgentServeInfo> answer = launched
            ? ErrorOr<records::AgentServeInfo>(std::get<records::AgentServeInfo>(*launched))
            : std::unexpected(launched.error());
        reply_on.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
        return;
    }
    auto started = std::make_shared<Launched>(std::move(std::get<Launched>(*launched)));
    agent_serve::agent_serve_wait_ready(clock, started->child, started->port, started->log_path, environment.timing,
        reply_on, [environment, request, started, done = std::move(done)](ErrorOr<void> ready) {
            done(settle_start(environment, request, std::move(*started), std::move(ready)));
        });
}

ErrorOr<bool> agent_serve_stop(ServeEnvironment const& environment, std::optional<std::string> const& profile_key)
{
    std::optional<std::string> profile_id;
    if (profile_key) {
        auto id = agent_profile_id(*profile_key);
        if (!id)
            return make_error(INVALID_PROFILE_TEXT);
        profile_id = std::move(*id);
    }
    return registry_of(environment).stop(profile_id);
}

records::AgentServeStatus agent_serve_status(ServeEnvironment const& environment)
{
    records::AgentServeStatus status;
    status.available = locate_agent_executable(environment.resource_folder).has_value();
    status.running = registry_of(environment).running();
    return status;
}

} // namespace zephrin::agent_host
