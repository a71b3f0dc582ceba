#pragma once

#include "agent/runtime/host_command.h"
#include "agent/sandbox/kernel_rules.h"
#include "agent/sandbox/sandbox_policy.h"
#include "base/async/runtime.h"
#include "base/error.h"
#include "base/files/private_folder.h"
#include "base/json/json.h"
#include "base/process/process.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

// The kernel sandbox of one session's commands: what every process the shell tool starts
// (and everything below it) may write, read and reach. It writes only beneath the
// workspace, the session's own temporary folder, /dev/null, the terminal and the tool
// caches; it reads everything but the private folders (sandbox_policy.h); it connects
// only to the session's asking proxy and, by the settings, to the user's own loopback
// servers; it can signal, trace or look into no process outside its own tree.
namespace zephrin::agent::sandbox {

// How the user answered a host a command asked to reach.
enum class HostAnswer : uint8_t {
    Deny,
    Once, // for the rest of this command
    Always, // past this command: a grant of the user's covers it, asked again for nothing
};

// Puts a host to the user: the host and the command that asked, unless a grant of the
// user's answers it (the grants are the consent's, so that revoking them holds at once).
// Answered once, on any thread; a stop of the command's turn answers Deny.
using HostQuestion = std::function<void(
    std::string host, std::string command, std::stop_token, std::function<void(HostAnswer)> answered)>;

// One command ready for its sandbox: the kernel limits, the variables that point it at
// its temporary folder and its proxy, and what must live as long as it runs (its
// listener on the proxy).
struct ConfinedCommand {
    std::shared_ptr<process::Confinement const> confinement;
    // For the shell tool's own git listing before the command: the same files, no
    // network, and no namespaces (it runs no program of the repository's).
    std::shared_ptr<process::Confinement const> listing_confinement;
    // The session's temporary folder, where the command's script is staged: it exists
    // before the limits are made, so everything made in it later is the command's.
    std::filesystem::path temp_folder;
    EnvironmentPairs environment;
    std::shared_ptr<void> keep_alive;
};

// Any thread; one per session, shared by its calls.
class CommandSandbox : public std::enable_shared_from_this<CommandSandbox> {
public:
    struct Options {
        // Where the session's temporary folder is made; the tool temporary folder when
        // absent.
        std::optional<std::filesystem::path> temp_parent {};
        // Where the proxy's listeners and connections run; no network at all without it.
        Runtime* runtime = nullptr;
        HostQuestion ask {};
        // Read from settings.json at each command when absent, so a change holds at once.
        std::optional<SandboxSettings> settings {};
    };

    static std::shared_ptr<CommandSandbox> create(Options);
    ~CommandSandbox();

    // Whether this kernel can hold the commands.
    static bool available() { return kernel_support().available; }

    // The limits for a command run in `root` (the workspace). `command` is what a host
    // question shows; `network` false gives it no proxy (the shell tool's own git
    // listing). Fails when the kernel refuses a ruleset or the temporary folder cannot
    // be made: the command must not run then.
    [[nodiscard]] ErrorOr<ConfinedCommand> confine(
        std::filesystem::path const& root, std::string command, std::stop_token, bool network = true);

    // The session's temporary folder, made on first use; empty before.
    std::filesystem::path temp_folder() const;

    SandboxSettings settings() const;

    // The runtime the proxy runs on, for a sandbox made before one was known; the first
    // one given stays.
    void attach_runtime(Runtime&);

    // Remembers the output of the last command the sandbox may have refused, for the
    // question that offers to run it outside.
    void note_refusal(std::string command, std::string lines);
    std::optional<std::pair<std::string, std::string>> last_refusal() const;

private:
    explicit CommandSandbox(Options);
    ErrorOr<std::filesystem::path> ensure_temp_folder();

    Runtime* runtime() const;

    // The walk's paths and the file ruleset built from them, shared by the session's
    // commands while what they were built from stays the same.
    struct ReusedRules;
    std::shared_ptr<ReusedRules> walked_rules(std::string key, SandboxSettings const&,
        std::filesystem::path const& home, std::vector<std::filesystem::path> writable);

    Options m_options;
    mutable std::mutex m_mutex;
    PrivateFolder m_temp;
    // The folder of every session's temporary folder, which a command sees only its own
    // session's folder in; empty where the sessions' folders lie in the temporary
    // folder itself.
    std::filesystem::path m_sessions;
    // In the sessions' folder, what a command's namespace shows there: an empty folder of
    // this session's folder's name.
    PrivateFolder m_cover;
    // The user and network namespaces its commands share, made for the first.
    std::shared_ptr<void> m_namespaces;
    std::optional<std::pair<std::string, std::string>> m_refusal;
    std::shared_ptr<ReusedRules> m_rules;
    std::atomic<uint64_t> m_generation { 0 };
};

// The agent status's line on the sandbox: "commands run in a kernel sandbox (...)", or
// "commands run without a sandbox: <why>" where the kernel cannot hold them.
std::string sandbox_status_text();

// The shell tool's argument that asks to run the one command outside the sandbox.
inline constexpr std::string_view OUTSIDE_SANDBOX_ARGUMENT = "outside_sandbox";

// Whether a call's arguments ask for that: the member is exactly true.
bool asks_outside_sandbox(Json const& arguments);

// The lines of a failed command's output that read like a refusal of the sandbox
// ("Permission denied", "Operation not permitted", a refused connection to the proxy),
// at most a few; empty when none does.
std::string refusal_lines(std::string_view output);

// What a failed command's result adds when its output reads like a refusal.
std::string refusal_note();

} // namespace zephrin::agent::sandbox
