#include "core/agent_host/local_server.h"

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/files/paths.h"
#include "base/text/unicode.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/agent_host.h"
#include "core/agent_host/agent_profile.h"
#include "core/agent_host/cli_config.h"
#include "core/agent_host/host_paths.h"
#include "core/agent_serve/sidecar.h"

#include <memory>
#include <vector>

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

    // What a start found before it spawns: the running server of its key, or what the
    // spawn needs, with the server of another key it has killed and must see end first.
    struct Prepared {
        std::optional<records::AgentServeInfo> running;
        std::optional<process::Child> ended;
        uint64_t seq { 0 };
        std::string reuse_key;
        std::string profile_id;
        std::filesystem::path profile_dir;
        std::filesystem::path config_dir;
        std::filesystem::path ssh_config;
    };

    // A start between its spawn and its record.
    struct Launched {
        std::shared_ptr<StartingChild> starting;
        std::shared_ptr<process::Child> child;
        uint16_t port { 0 };
        std::filesystem::path log_path;
        std::string serve_token;
    };

    // The checks, the start's sequence number and the registry's verdict; reads files.
    ErrorOr<Prepared> prepare(ServeEnvironment const& environment, ServeStartRequest const& request)
    {
        auto& registry = registry_of(environment);
        scrub_models_json_api_key();
        if (unicode::trim_white_space(request.box_address).empty() || unicode::trim_white_space(request.token).empty())
            return make_error(NO_CREDENTIALS_TEXT);
        if (unicode::trim_white_space(request.cwd).empty() || !is_existing_folder(request.cwd))
            return make_error(NO_WORK_FOLDER_TEXT);
        Prepared prepared;
        prepared.seq = registry.next_start_seq();
        prepared.config_dir = TRY(cli_config_dir());
        prepared.ssh_config = TRY(ssh_config_path());
        prepared.profile_dir = TRY(agent_profile_dir(request.profile_key));
        prepared.profile_id = TRY(agent_profile_id(request.profile_key));
        prepared.reuse_key = serve_reuse_key(request.box_address, request.organization_id, prepared.profile_id);
        auto reuse = registry.reuse_or_clear(prepared.reuse_key, prepared.seq);
        prepared.running = std::move(reuse.running);
        prepared.ended = std::move(reuse.ended);
        return prepared;
    }

    // The port, the log and the spawn; short blocking work.
    ErrorOr<Launched> launch(
        ServeEnvironment const& environment, ServeStartRequest const& request, Prepared const& prepared)
    {
        auto& registry = registry_of(environment);
        uint16_t port = TRY(agent_serve::allocate_loopback_port());
        auto serve_token = agent_serve::agent_serve_token();
        auto log_path = serve_log_path(environment);
        auto log = TRY(agent_serve::open_serve_log(log_path));
        auto executable = TRY(locate_agent_executable(environment.resource_folder));

        agent_serve::ServerLaunchPlan plan;
        plan.executable = executable;
        plan.cwd = request.cwd;
        plan.port = port;
        for (char const* name : { "TAVO_API_KEY", "TAVO_JWT", "TAVO_BASE_URL", "TAVO_ORG_ID" })
            plan.environment.push_back({ name, std::nullopt });
        plan.environment.push_back({ "TAVO_HOME", prepared.profile_dir.string() });
        plan.environment.push_back({ "TAVO_CONFIG_DIR", prepared.config_dir.string() });
        plan.environment.push_back({ "TAVO_SSH_CONFIG", prepared.ssh_config.string() });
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
            std::move(log_path), std::move(serve_token) };
    }

    std::vector<process::Child> children_of(std::optional<process::Child>& child)
    {
        std::vector<process::Child> children;
        if (child)
            children.push_back(std::move(*child));
        child.reset();
        return children;
    }

    // One start, whose steps run as tasks of `reply_on`, the blocking parts on the
    // blocking pool.
    struct Start : std::enable_shared_from_this<Start> {
        Runtime& runtime;
        Clock& clock;
        ServeEnvironment environment;
        ServeStartRequest request;
        Sequence reply_on;
        std::function<void(ErrorOr<records::AgentServeInfo>)> done;
        std::shared_ptr<Prepared> prepared;
        std::shared_ptr<Launched> launched;

        Start(Runtime& runtime, Clock& clock, ServeEnvironment environment, ServeStartRequest request,
            Sequence reply_on, std::function<void(ErrorOr<records::AgentServeInfo>)> done)
            : runtime(runtime)
            , clock(clock)
            , environment(std::move(environment))
            , request(std::move(request))
            , reply_on(std::move(reply_on))
            , done(std::move(done))
        {
        }

        void answer(ErrorOr<records::AgentServeInfo> result) { done(std::move(result)); }

        // Answers once the children have ended.
        void answer_after(std::vector<process::Child> children, ErrorOr<records::AgentServeInfo> result)
        {
            agent_serve::reap_then(runtime, std::move(children), reply_on,
                [self = shared_from_this(), result = std::move(result)] { self->answer(result); });
        }

        void begin()
        {
            runtime.run_blocking([self = shared_from_this()] { return prepare(self->environment, self->request); },
                reply_on,
                [self = shared_from_this()](ErrorOr<Prepared> found) { self->prepared_step(std::move(found)); });
        }

        void prepared_step(ErrorOr<Prepared> found)
        {
            if (!found)
                return answer(std::unexpected(std::move(found.error())));
            if (found->running)
                return answer(*found->running);
            prepared = std::make_shared<Prepared>(std::move(*found));
            // The server of another key has ended before this one spawns.
            agent_serve::reap_then(
                runtime, children_of(prepared->ended), reply_on, [self = shared_from_this()] { self->spawn(); });
        }

        void spawn()
        {
            runtime.run_blocking(
                [self = shared_from_this()] { return launch(self->environment, self->request, *self->prepared); },
                reply_on,
                [self = shared_from_this()](ErrorOr<Launched> made) { self->launched_step(std::move(made)); });
        }

        void launched_step(ErrorOr<Launched> made)
        {
            if (!made)
                return answer(std::unexpected(std::move(made.error())));
            launched = std::make_shared<Launched>(std::move(*made));
            agent_serve::agent_serve_wait_ready(clock, launched->child, launched->port, launched->log_path,
                environment.timing, reply_on,
                [self = shared_from_this()](ErrorOr<void> ready) { self->settle(std::move(ready)); });
        }

        // After the readiness wait: the new server recorded, or the wait's failure once
        // the child is gone.
        void settle(ErrorOr<void> ready)
        {
            std::vector<process::Child> ended;
            if (!ready) {
                launched->starting->release();
                agent_serve::kill_child_tree(*launched->child);
                ended.push_back(std::move(*launched->child));
                return answer_after(std::move(ended), std::unexpected(std::move(ready.error())));
            }
            agent_serve::SidecarState state {
                .child = std::move(*launched->child),
                .serve_token = std::move(launched->serve_token),
                .cwd = request.cwd,
                .reuse_key = std::move(prepared->reuse_key),
                .profile_id = std::move(prepared->profile_id),
                .start_seq = prepared->seq,
                .port = launched->port,
            };
            auto recorded = registry_of(environment).record(std::move(state));
            if (!recorded)
                return answer(std::unexpected(std::move(recorded.error())));
            answer_after(children_of(recorded->ended), recorded->info);
        }
    };

} // namespace

void agent_serve_spawn(Runtime& runtime, Clock& clock, ServeEnvironment const& environment,
    ServeStartRequest const& request, Sequence reply_on, std::function<void(ErrorOr<records::AgentServeInfo>)> done)
{
    std::make_shared<Start>(runtime, clock, environment, request, std::move(reply_on), std::move(done))->begin();
}

ErrorOr<void> agent_serve_stop(Runtime& runtime, ServeEnvironment const& environment,
    std::optional<std::string> const& profile_key, Sequence reply_on, std::function<void(bool)> done)
{
    std::optional<std::string> profile_id;
    if (profile_key) {
        auto id = agent_profile_id(*profile_key);
        if (!id)
            return make_error(INVALID_PROFILE_TEXT);
        profile_id = std::move(*id);
    }
    auto stopped = registry_of(environment).stop(profile_id);
    bool had_server = stopped.has_value();
    agent_serve::reap_then(
        runtime, children_of(stopped), reply_on, [had_server, done = std::move(done)] { done(had_server); });
    return {};
}

records::AgentServeStatus agent_serve_status(ServeEnvironment const& environment)
{
    records::AgentServeStatus status;
    status.available = locate_agent_executable(environment.resource_folder).has_value();
    status.running = registry_of(environment).running();
    return status;
}

} // namespace zephrin::agent_host
