#pragma once

#include "agent/hub/agent.h"
#include "agent/safety/shell_judgement.h"
#include "base/json/json.h"
#include "records/server_message.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace zephrin::agent::sandbox {
class CommandSandbox;
}

// The consent of one session agent: whether a tool call may run, asking the user
// through the hub when neither the mode, the read-only rules nor a grant settles it.
namespace zephrin::agent {

enum class PermanentGrants : uint8_t {
    // Permanent grants are neither looked up, offered nor stored.
    Disabled,
    Enabled,
};

// The consent state of one session, made with its agent and shared by the turn loop
// and every tool context of the session. Safe from any thread: the mode and the session
// grants each sit behind their own mutex, held for one read or change and never while a
// consent request waits for its answer.
class ConsentState {
public:
    struct Options {
        // The session's workspace folder when the agent was made; permanent grants are
        // looked up and stored under it.
        std::string folder {};
        // Where "allowlist.json" lives; harness_dir() when none is given.
        std::optional<std::filesystem::path> allowlist_folder {};
        // Asks the clients; without one, every call that needs asking is denied.
        PermissionRequester requester {};
        PermanentGrants permanent_grants { PermanentGrants::Enabled };
        records::PermissionMode mode { records::PermissionMode::Ask };
        // The session's command sandbox: what it refused last names the question to run
        // a command outside it. Absent: nothing to name.
        std::shared_ptr<sandbox::CommandSandbox> sandbox {};
    };

    explicit ConsentState(Options);

    std::string const& folder() const { return m_folder; }
    std::filesystem::path const& allowlist_folder() const { return m_allowlist_folder; }
    PermanentGrants permanent_grants() const { return m_permanent_grants; }
    PermissionRequester const& requester() const { return m_requester; }
    std::shared_ptr<sandbox::CommandSandbox> const& sandbox() const { return m_sandbox; }

    records::PermissionMode mode() const;
    void set_mode(records::PermissionMode);

    bool has_session_grant(std::string const& key) const;
    void add_session_grant(std::string key);
    // Forgets the session's grants and sets the mode back to ask; the number forgotten.
    uint64_t revoke_session_grants();

private:
    std::string const m_folder;
    std::filesystem::path const m_allowlist_folder;
    PermissionRequester const m_requester;
    PermanentGrants const m_permanent_grants;
    std::shared_ptr<sandbox::CommandSandbox> const m_sandbox;

    mutable std::mutex m_mode_mutex;
    records::PermissionMode m_mode;

    mutable std::mutex m_grants_mutex;
    std::set<std::string> m_session_grants;
};

enum class ReadOnlyTool : uint8_t {
    No,
    Yes,
};

// One question: may this call run?
struct PermissionQuery {
    std::string tool;
    // The call's label, or the description a tool gives for a further action.
    std::string description;
    // The session's current working folder.
    std::string cwd;
    Json arguments = Json::object();
    ReadOnlyTool read_only { ReadOnlyTool::No };
    // A bash call's command as the tool call judged it before asking; judged again where
    // it is absent.
    std::shared_ptr<ShellJudgement const> shell_judgement {};
};

enum class Consent : uint8_t {
    Denied,
    Allowed,
};

// Whether the call may run: read-only tools and read-only shell commands run; the auto
// mode lets everything run; then a permanent grant (for a call that may have one), a
// session grant, or the edits mode for file writes; otherwise the clients are asked and
// their answer may add a session grant or store a permanent one. A permanent grant is
// stored only when permanent grants are enabled and the call may have one, so only
// when the request offered it; a failure to store it is ignored. Never fails. No thread
// is held while the clients are asked: `done` runs once, at once when nothing needs
// asking, else on the thread of the answer, or of the stop request, which denies at
// once. The state must outlive the question.
void permission_decide(ConsentState&, PermissionQuery const&, std::stop_token, std::function<void(Consent)> done);

// The command sandbox's question about a host a command asked to reach through the
// session's proxy. Settled unasked when a grant of the host covers it: AllowSession for
// one of the session, AllowAlways for one kept with the workspace's permanent grants
// (in the allowlist as the tool network_host_grant(host), listed and revoked with the
// others). Else put in every mode, as no mode covers a host, with two answers: "allow
// once" (AllowOnce: the rest of this command) and "always for this host" (a permanent
// grant; a session grant where permanent grants are disabled, and for a session answer).
// `done` gets the answer, Deny when nobody can be asked or the turn is stopped.
void consent_ask_host(ConsentState&, std::string const& host, std::string const& command, std::string cwd,
    std::stop_token, std::function<void(records::PermissionDecision)> done);

// The grant that lets every command reach the host: "bash:network:<host>".
std::string network_host_grant(std::string_view host);

// A running tool's question about a further action: never read-only, asked as the tool
// "<tool>:<action>" in the folder the tool context was bound to. Denied without asking
// once the turn has been stopped. Answered through `done` as permission_decide answers.
void consent_request_permission(ConsentState&, std::string_view tool, std::string_view action, std::string description,
    std::string cwd, Json arguments, std::stop_token, std::function<void(Consent)> done);

} // namespace zephrin::agent
