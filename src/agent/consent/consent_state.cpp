#include "agent/consent/consent_state.h"

#include "agent/consent/consent_allowlist.h"
#include "agent/consent/read_only_commands.h"
#include "agent/paths/agent_paths.h"
#include "agent/safety/consent_text.h"
#include "agent/safety/permission_impact.h"
#include "agent/safety/secret_redaction.h"
#include "agent/sandbox/command_sandbox.h"
#include "agent/text/text.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace zephrin::agent {

namespace {

    using records::PermissionDecision;

    // What a session answer would cover, as the request shows it: the trimmed command (secrets
    // redacted, as in the impact beside it), else the first target, else the label; each
    // shown as the rest of the request is.
    std::string session_scope_text(std::optional<std::string> const& command, records::PermissionImpact const& impact,
        std::string const& description)
    {
        if (command && !trim(*command).empty())
            return consent_display_text(redact_secrets(trim(*command)));
        if (!impact.targets.empty())
            return consent_display_text(impact.targets.front());
        return description;
    }

    bool names_git_folder(std::string_view path)
    {
        auto pieces = ascii::split(path, '/');
        return std::any_of(
            pieces.begin(), pieces.end(), [](std::string_view piece) { return unicode::to_lower(piece) == ".git"; });
    }

    // A file tool writing inside a repository's .git folder can plant configuration that
    // later runs code under a command nobody is asked about (core.fsmonitor, hooks), so
    // such a write is always put to the user. The path is judged as written and as it
    // resolves through links.
    bool writes_into_git_folder(PermissionQuery const& query)
    {
        if (query.tool != "write_file" && query.tool != "edit_file")
            return false;
        auto const* argument
            = query.arguments.is_object() && query.arguments.contains("path") ? &query.arguments["path"] : nullptr;
        auto path = js_value_to_text(argument);
        if (trim(path).empty())
            return false;
        auto resolved = path_resolve(query.cwd, path);
        if (names_git_folder(resolved))
            return true;
        std::error_code error;
        auto real = std::filesystem::weakly_canonical(resolved, error);
        return !error && names_git_folder(real.string());
    }

} // namespace

ConsentState::ConsentState(Options options)
    : m_folder(std::move(options.folder))
    , m_allowlist_folder(options.allowlist_folder ? std::move(*options.allowlist_folder) : harness_dir())
    , m_requester(std::move(options.requester))
    , m_permanent_grants(options.permanent_grants)
    , m_sandbox(std::move(options.sandbox))
    , m_mode(options.mode)
{
}

records::PermissionMode ConsentState::mode() const
{
    std::lock_guard lock(m_mode_mutex);
    return m_mode;
}

void ConsentState::set_mode(records::PermissionMode mode)
{
    std::lock_guard lock(m_mode_mutex);
    m_mode = mode;
}

bool ConsentState::has_session_grant(std::string const& key) const
{
    std::lock_guard lock(m_grants_mutex);
    return m_session_grants.contains(key);
}

void ConsentState::add_session_grant(std::string key)
{
    std::lock_guard lock(m_grants_mutex);
    m_session_grants.insert(std::move(key));
}

uint64_t ConsentState::revoke_session_grants()
{
    uint64_t count = 0;
    {
        std::lock_guard lock(m_grants_mutex);
        count = m_session_grants.size();
        m_session_grants.clear();
    }
    set_mode(records::PermissionMode::Ask);
    return count;
}

namespace {

    // The decision up to the question to the clients: settled, or the question to put and
    // what an answer adds.
    struct PendingAsk {
        PermissionAsk ask;
        std::optional<std::string> grant_key;
        bool offer_permanent = false;
    };

    // A shell call that no mode, grant or read-only rule may settle: one that runs outside
    // the command sandbox, and every one where the kernel has no sandbox (unless the user
    // turned that off). Asked as destructive, with nothing remembered from the answer.
    std::optional<PendingAsk> unsandboxed_shell_ask(ConsentState& state, PermissionQuery const& query)
    {
        if (query.tool != "bash")
            return std::nullopt;
        bool const outside = sandbox::asks_outside_sandbox(query.arguments);
        // Only a session whose commands the sandbox would hold stands in for it by asking.
        bool const no_sandbox
            = state.sandbox() && !sandbox::CommandSandbox::available() && state.sandbox()->settings().ask_every_command;
        if (!outside && !no_sandbox)
            return std::nullopt;
        auto impact = permission_impact(query.tool, query.arguments, query.cwd, query.shell_judgement.get());
        impact.destructive = true;
        impact.reversible = false;
        impact.risk = records::RiskLevel::Critical;
        impact.can_grant_session = false;
        impact.can_grant_permanent = false;
        std::string lead;
        if (no_sandbox) {
            lead = "Commands run without a sandbox on this system: this one can reach everything your account can. ";
        } else {
            lead = "Run this one command outside the command sandbox. ";
            auto refused = state.sandbox() ? state.sandbox()->last_refusal() : std::nullopt;
            if (refused)
                lead += fmt::format("The sandbox refused \"{}\": {}. ", refused->first, refused->second);
            else
                lead += "The sandbox would refuse it writes outside the workspace, reads of credential folders and "
                        "direct network connections. ";
        }
        auto description = consent_display_text(redact_secrets(lead + query.description));
        return PendingAsk {
            PermissionAsk {
                .tool = query.tool,
                .description = std::move(description),
                .impact = consent_request_impact(impact),
                .session_scope = std::nullopt,
                .persistent_scope = std::nullopt,
                .extra = query.arguments,
            },
            std::nullopt,
            false,
        };
    }

    std::variant<Consent, PendingAsk> decide_without_asking(
        ConsentState& state, PermissionQuery const& query, std::stop_token const& stop)
    {
        if (query.read_only == ReadOnlyTool::Yes)
            return Consent::Allowed;

        if (auto ask = unsandboxed_shell_ask(state, query)) {
            if (!state.requester() || stop.stop_requested())
                return Consent::Denied;
            return std::move(*ask);
        }

        std::optional<std::string> command;
        if (query.tool == "bash") {
            auto const* argument = query.arguments.is_object() && query.arguments.contains("command")
                ? &query.arguments["command"]
                : nullptr;
            command = js_value_to_text(argument);
            if (is_read_only_command(*command))
                return Consent::Allowed;
        }

        bool const always_ask = writes_into_git_folder(query);
        auto mode = state.mode();
        if (mode == records::PermissionMode::Auto && !always_ask)
            return Consent::Allowed;

        auto impact = permission_impact(query.tool, query.arguments, query.cwd, query.shell_judgement.get());
        bool permanent_grants = state.permanent_grants() == PermanentGrants::Enabled;

        if (permanent_grants && impact.can_grant_permanent && !always_ask) {
            auto entry = allowlist_entry_for(state.folder(), state.allowlist_folder());
            bool granted = std::find(entry.tools.begin(), entry.tools.end(), query.tool) != entry.tools.end()
                || (command && allowlist_prefix_match(*command, entry.bash_prefixes));
            if (granted)
                return Consent::Allowed;
        }

        auto grant_key = session_grant_key(query.tool, query.arguments, query.cwd, impact);
        if (grant_key && state.has_session_grant(*grant_key) && !always_ask)
            return Consent::Allowed;

        if (mode == records::PermissionMode::Edits && (query.tool == "edit_file" || query.tool == "write_file")
            && !always_ask)
            return Consent::Allowed;

        if (!state.requester() || stop.stop_requested())
            return Consent::Denied;

        bool offer_permanent = permanent_grants && impact.can_grant_permanent;
        // The label of a shell call is its command, secrets and all; the request shows it
        // redacted like the command in the impact beside it, and so that no character in it
        // can hide or reorder the rest and no length can push its end out of sight.
        auto description = consent_display_text(redact_secrets(query.description));
        PermissionAsk ask {
            .tool = query.tool,
            .description = description,
            .impact = consent_request_impact(impact),
            .session_scope = impact.can_grant_session
                ? std::optional(session_scope_text(command, impact, std::move(description)))
                : std::nullopt,
            .persistent_scope = offer_permanent ? std::optional(query.tool) : std::nullopt,
            .extra = query.arguments,
        };
        return PendingAsk { std::move(ask), std::move(grant_key), offer_permanent };
    }

    Consent apply_answer(ConsentState& state, std::string const& tool, PendingAsk& pending, PermissionDecision decision)
    {
        switch (decision) {
        case records::PermissionDecision::Deny:
            return Consent::Denied;
        case records::PermissionDecision::AllowOnce:
            return Consent::Allowed;
        case records::PermissionDecision::AllowSession:
            if (pending.grant_key)
                state.add_session_grant(std::move(*pending.grant_key));
            return Consent::Allowed;
        case records::PermissionDecision::AllowAlways:
            // Stored only where it was offered: a session without permanent grants would
            // otherwise gain one it can neither see nor use.
            if (pending.offer_permanent)
                (void)allowlist_add_grant(state.folder(), tool, std::nullopt, state.allowlist_folder());
            return Consent::Allowed;
        }
        return Consent::Denied;
    }

} // namespace

namespace {

    // Puts the question to the clients; whichever comes first settles it: their answer or
    // the turn's stop (none).
    void ask_clients(ConsentState& state, PermissionAsk ask, std::stop_token stop,
        std::function<void(std::optional<PermissionDecision>)> done)
    {
        struct Question {
            std::atomic<bool> settled { false };
            std::function<void(std::optional<PermissionDecision>)> done;
            std::mutex stop_mutex;
            std::optional<std::stop_callback<std::function<void()>>> stop;

            void settle(std::optional<PermissionDecision> decision)
            {
                if (settled.exchange(true))
                    return;
                std::exchange(done, nullptr)(decision);
            }
        };
        auto question = std::make_shared<Question>();
        question->done = std::move(done);
        try {
            state.requester()(std::move(ask),
                PermissionAnswer([question](PermissionDecision decision) { question->settle(decision); }));
        } catch (...) {
            return question->settle(PermissionDecision::Deny);
        }
        std::scoped_lock lock(question->stop_mutex);
        if (!question->settled.load())
            question->stop.emplace(std::move(stop), [weak = std::weak_ptr<Question>(question)] {
                if (auto held = weak.lock())
                    held->settle(std::nullopt);
            });
    }

} // namespace

void permission_decide(
    ConsentState& state, PermissionQuery const& query, std::stop_token stop, std::function<void(Consent)> done)
{
    auto settled = decide_without_asking(state, query, stop);
    if (auto const* consent = std::get_if<Consent>(&settled))
        return done(*consent);
    auto pending = std::make_shared<PendingAsk>(std::move(std::get<PendingAsk>(settled)));
    auto ask = std::move(pending->ask);
    ask_clients(state, std::move(ask), std::move(stop),
        [&state, tool = query.tool, pending, done = std::move(done)](std::optional<PermissionDecision> decision) {
            done(decision ? apply_answer(state, tool, *pending, *decision) : Consent::Denied);
        });
}

std::string network_host_grant(std::string_view host) { return fmt::format("bash:network:{}", host); }

void consent_ask_host(ConsentState& state, std::string const& host, std::string const& command, std::string cwd,
    std::stop_token stop, std::function<void(PermissionDecision)> done)
{
    auto const grant = network_host_grant(host);
    bool const permanent_grants = state.permanent_grants() == PermanentGrants::Enabled;
    if (state.has_session_grant(grant))
        return done(PermissionDecision::AllowSession);
    if (permanent_grants) {
        auto entry = allowlist_entry_for(state.folder(), state.allowlist_folder());
        if (std::find(entry.tools.begin(), entry.tools.end(), grant) != entry.tools.end())
            return done(PermissionDecision::AllowAlways);
    }
    if (!state.requester() || stop.stop_requested())
        return done(PermissionDecision::Deny);
    records::PermissionImpact impact;
    impact.category = records::ImpactCategory::Command;
    impact.risk = records::RiskLevel::High;
    impact.cwd = std::move(cwd);
    impact.command = command;
    impact.targets = { host };
    impact.network_hosts = { host };
    impact.uses_network = true;
    impact.data_leaves_device = true;
    // What lasts past the command is a grant of the host: kept with the workspace's
    // other permanent grants, or for the session where there are none.
    impact.can_grant_session = !permanent_grants;
    impact.can_grant_permanent = permanent_grants;
    auto description = consent_display_text(redact_secrets(fmt::format(
        "Let the command reach {} through the sandbox's proxy (\"allow once\": this command; \"always for this "
        "host\": {}): {}",
        host, permanent_grants ? "every command in this workspace" : "every command of this session", command)));
    PermissionAsk ask {
        .tool = "bash:network",
        .description = std::move(description),
        .impact = consent_request_impact(impact),
        .session_scope = permanent_grants ? std::nullopt : std::optional(consent_display_text(host)),
        .persistent_scope = permanent_grants ? std::optional(consent_display_text(host)) : std::nullopt,
        .extra = Json { { "host", host }, { "command", command } },
    };
    ask_clients(state, std::move(ask), std::move(stop),
        [&state, grant, permanent_grants, done = std::move(done)](std::optional<PermissionDecision> decision) {
            auto const answer = decision.value_or(PermissionDecision::Deny);
            switch (answer) {
            case PermissionDecision::Deny:
            case PermissionDecision::AllowOnce:
                break;
            case PermissionDecision::AllowAlways:
                // A failure to store it leaves the next command asking again.
                if (permanent_grants) {
                    (void)allowlist_add_grant(state.folder(), grant, std::nullopt, state.allowlist_folder());
                    break;
                }
                [[fallthrough]];
            case PermissionDecision::AllowSession:
                state.add_session_grant(grant);
                break;
            }
            done(answer);
        });
}

namespace {

    PermissionQuery tool_action_query(
        std::string_view tool, std::string_view action, std::string description, std::string cwd, Json arguments)
    {
        return {
            .tool = std::string(tool) + ":" + std::string(action),
            .description = std::move(description),
            .cwd = std::move(cwd),
            .arguments = std::move(arguments),
            .read_only = ReadOnlyTool::No,
        };
    }

} // namespace

void consent_request_permission(ConsentState& state, std::string_view tool, std::string_view action,
    std::string description, std::string cwd, Json arguments, std::stop_token stop, std::function<void(Consent)> done)
{
    if (stop.stop_requested())
        return done(Consent::Denied);
    auto query = tool_action_query(tool, action, std::move(description), std::move(cwd), std::move(arguments));
    permission_decide(state, query, std::move(stop), std::move(done));
}

} // namespace zephrin::agent
