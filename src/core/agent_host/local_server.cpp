/*
 * Runs the assistant executable as a child server and keeps at hand what is needed to reuse,
 * report or stop it. A start passes through preparation and launch on the blocking pool, then a
 * wait for readiness, and at last hands the child to the registry. The registry is the shared
 * state: the sequence number drawn in preparation comes back to it with the finished server.
 * Between spawn and record the child belongs to the start, which must end it if the server does
 * not come up.
 */
#include "core/agent_host/local_server.h"

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/files/paths.h"
#include "base/process/process_task.h"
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

    // Starts, stops and status requests see the same server only when their environments lead to
    // the same registry; a null pointer means the process-wide one.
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
        // A copy would untrack the same process id a second time, perhaps when another process
        // already has it.
        StartingChild(StartingChild const&) = delete;
        StartingChild& operator=(StartingChild const&) = delete;

        void track(pid_t pid)
        {
            m_pid = pid;
            m_registry.track(pid);
        }
        void release()
        {
            // The exchange leaves -1 behind, so an explicit release followed by the destructor
            // untracks the id once.
            if (m_pid > 0)
                m_registry.untrack(std::exchange(m_pid, -1));
        }

    private:
        agent_serve::SidecarRegistry& m_registry;
        pid_t m_pid { -1 };
    };

} // namespace

// The NULs keep the parts apart: organisation "ab" with profile "c" and organisation "a" with
// profile "bc" give different keys. An absent organisation and an empty one give the same key.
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
    // The file name is fixed, so successive starts with one environment use the same log path.
    return environment.log_folder.value_or(paths::temp_dir()) / agent_serve::LOG_FILE_NAME;
}

namespace {

    // What a start found before it spawns: the running server of its key, or what the
    // spawn needs, with the server of another key it has killed and must see end first.
    struct Prepared {
        std::optional<records::AgentServeInfo> running;
        // Owns a child that is already killed but not yet reaped; the start must wait for it
        // before it spawns.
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
        // Held by pointer because the guard can be neither copied nor moved, while this struct
        // travels from the pool back to the coroutine.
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
        // Comes before the checks, so even a start that is refused below has the file scrubbed.
        scrub_models_json_api_key();
        // Text of white space alone counts as missing. The trimming serves the test only; the
        // values are used later as they were given.
        if (unicode::trim_white_space(request.box_address).empty() || unicode::trim_white_space(request.token).empty())
            return make_error(NO_CREDENTIALS_TEXT);
        if (unicode::trim_white_space(request.cwd).empty() || !is_existing_folder(request.cwd))
            return make_error(NO_WORK_FOLDER_TEXT);
        Prepared prepared;
        // Drawn after the checks, so a request refused above uses up no number. The same number
        // goes to reuse_or_clear and later to the record.
        prepared.seq = registry.next_start_seq();
        prepared.config_dir = TRY(cli_config_dir());
        prepared.ssh_config = TRY(ssh_config_path());
        prepared.profile_dir = TRY(agent_profile_dir(request.profile_key));
        prepared.profile_id = TRY(agent_profile_id(request.profile_key));
        prepared.reuse_key = serve_reuse_key(request.box_address, request.organization_id, prepared.profile_id);
        // Comes after the steps that can fail, so a bad profile key or an unresolved home leaves
        // the running server alone. The registry is given only the key and the number: the work
        // folder plays no part in the match.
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
        // The key, the address and the organisation travel in the credentials text below, so these
        // names carry no value.
        for (char const* name : { "TAVO_API_KEY", "TAVO_JWT", "TAVO_BASE_URL", "TAVO_ORG_ID" })
            plan.environment.push_back({ name, std::nullopt });
        // The home is the profile's own folder, whereas the configuration folder and the SSH file
        // are the same for all profiles.
        plan.environment.push_back({ "TAVO_HOME", prepared.profile_dir.string() });
        plan.environment.push_back({ "TAVO_CONFIG_DIR", prepared.config_dir.string() });
        plan.environment.push_back({ "TAVO_SSH_CONFIG", prepared.ssh_config.string() });
        plan.environment.push_back({ "TAVO_SSH_ASKPASS_EXECUTABLE", executable.string() });
        plan.environment.push_back({ "TAVO_ASSISTANT_NAME", ASSISTANT_NAME });
        plan.environment.push_back({ "TAVO_PRODUCT_NAME", PRODUCT_NAME });
        // Only the descriptor is lent to the plan; the log object still owns it and has to stay
        // open until the spawn is done.
        plan.log_fd = log.get();
        // The address takes the same slash-free form as in the reuse key, and the new serve token
        // goes to the child here as well as into the start's result.
        plan.credentials = agent_serve::credentials_text({
            .api_key = request.token,
            .box_address = without_trailing_slashes(request.box_address),
            .organization_id = request.organization_id,
            .serve_token = serve_token,
        });

        // Made before the spawn so that the callback can list the process id. If the launch fails
        // after that, leaving this function destroys the guard and the id is untracked.
        auto starting = std::make_shared<StartingChild>(registry);
        auto child = TRY(agent_serve::launch_server(plan, [&](pid_t pid) { starting->track(pid); }));
        // The child holds the log now; ours goes before the wait.
        log.reset();
        return Launched { std::move(starting), std::make_shared<process::Child>(std::move(child)), port,
            std::move(log_path), std::move(serve_token) };
    }

    // No child gives an empty list, so callers can await the result without a branch. The reset
    // leaves the optional empty instead of holding a moved-from child.
    std::vector<process::Child> children_of(std::optional<process::Child>& child)
    {
        std::vector<process::Child> children;
        if (child)
            children.push_back(std::move(*child));
        child.reset();
        return children;
    }

} // namespace

Task<ErrorOr<records::AgentServeInfo>> agent_serve_spawn(
    Runtime& runtime, Clock& clock, ServeEnvironment environment, ServeStartRequest request)
{
    // The job runs on a pool thread and so works on its own copies of the arguments.
    auto preparing = [environment, request] { return prepare(environment, request); };
    auto found = CO_TRY(co_await on_blocking_pool(runtime, preparing));
    // A reused server ends the start here, with no port, token or process of its own.
    if (found.running)
        co_return *found.running;
    // The server of another key has ended before this one spawns.
    co_await process::wait_for_exits(runtime, children_of(found.ended));
    // Shared because the job reads it on the pool and the coroutine moves its strings out
    // afterwards, once the job is over.
    auto prepared = std::make_shared<Prepared>(std::move(found));
    auto launching = [environment, request, prepared] { return launch(environment, request, *prepared); };
    auto launched = CO_TRY(co_await on_blocking_pool(runtime, launching));
    auto ready = co_await agent_serve::agent_serve_wait_ready(
        clock, launched.child, launched.port, launched.log_path, environment.timing);
    std::optional<process::Child> ended;
    if (!ready) {
        // The order matters: the id leaves the registry's list first, then the whole process tree
        // is killed, and the child is reaped last.
        launched.starting->release();
        agent_serve::kill_child_tree(*launched.child);
        ended = std::move(*launched.child);
        // The answer waits for the child's end.
        co_await process::wait_for_exits(runtime, children_of(ended));
        co_return std::unexpected(std::move(ready.error()));
    }
    // The child is moved out of its shared holder, which nothing here reads again. The profile id
    // is stored beside the key so that a stop can pick the server by profile alone.
    agent_serve::SidecarState state {
        .child = std::move(*launched.child),
        .serve_token = std::move(launched.serve_token),
        .cwd = request.cwd,
        .reuse_key = std::move(prepared->reuse_key),
        .profile_id = std::move(prepared->profile_id),
        .start_seq = prepared->seq,
        .port = launched.port,
    };
    auto recorded = registry_of(environment).record(std::move(state));
    if (!recorded)
        co_return std::unexpected(std::move(recorded.error()));
    // Released only after the record has taken the child, so there is no moment at which the
    // registry does not know of it.
    launched.starting->release();
    // The record may hand back a server that has to end; the answer is held back until that
    // process is gone.
    co_await process::wait_for_exits(runtime, children_of(recorded->ended));
    co_return recorded->info;
}

Task<ErrorOr<bool>> agent_serve_stop(
    Runtime& runtime, ServeEnvironment environment, std::optional<std::string> profile_key)
{
    std::optional<std::string> profile_id;
    // Without a key the id stays empty and the stop is not tied to a profile; an invalid key
    // returns before the registry is touched.
    if (profile_key) {
        auto id = agent_profile_id(*profile_key);
        if (!id)
            co_return make_error(INVALID_PROFILE_TEXT);
        profile_id = std::move(*id);
    }
    auto stopped = registry_of(environment).stop(profile_id);
    // Read before children_of, which empties the optional; asked afterwards, it would be false
    // every time.
    bool had_server = stopped.has_value();
    co_await process::wait_for_exits(runtime, children_of(stopped));
    co_return had_server;
}

records::AgentServeStatus agent_serve_status(ServeEnvironment const& environment)
{
    records::AgentServeStatus status;
    // Tells only whether the executable can be found, independently of a running server: one may
    // still run after its file has gone.
    status.available = locate_agent_executable(environment.resource_folder).has_value();
    status.running = registry_of(environment).running();
    return status;
}

} // namespace zephrin::agent_host
