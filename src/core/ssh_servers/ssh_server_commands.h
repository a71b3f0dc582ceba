#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/json/json.h"
#include "records/agent_hosting.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class CommandSet;
}

// The SSH servers of the settings page: the list in "ssh.json" of the command-line
// configuration folder, which the agent's ssh_run tool reads too, and the connection test
// of one entry with the system's ssh client. Plain functions; any thread may call them.
// The list holds passwords, so the file is private to the user (0600, its new folders
// 0700) and replaced atomically.
namespace zephrin::ssh_servers {

// The stored "servers" value as written, an empty array when there is none (a missing,
// unreadable or malformed file reads as empty).
[[nodiscard]] ErrorOr<Json> get_ssh_servers();

// Replaces the whole list with the array given and answers it back.
[[nodiscard]] ErrorOr<Json> set_ssh_servers(Json const& servers);

// The ssh run of one connection test, before anything is made on disk.
struct SshTestPlan {
    // "user@host" or "host".
    std::string target;
    std::vector<std::string> arguments;
    // Present for a password login.
    std::optional<std::string> password;
};

// Reads the entry: host required and never beginning with "-", user, password (which
// wins over a key), a whole positive port, the identity file with "~" taken into the
// home folder. Fails with the page's texts.
[[nodiscard]] ErrorOr<SshTestPlan> plan_ssh_test(Json const& server);

// Whether the run came back: exit code 0 with the marker on standard output; otherwise
// the first meaningful line of standard error, or a general failure text.
records::ActionResult ssh_test_verdict(
    std::optional<int> exit_code, std::string_view out, std::string_view err, std::string const& target);

// Tests one server entry. A password reaches ssh through the assistant executable found
// in `resource_folder`, acting as ssh's password prompt. ssh runs on the runtime (at
// most a minute), no thread is held meanwhile, and the answer goes to `done` on
// `reply_on`.
void test_ssh_server(Runtime&, Json const& server, std::optional<std::filesystem::path> const& resource_folder,
    Sequence reply_on, std::function<void(ErrorOr<records::ActionResult>)> done);

// Binds get_ssh_servers, set_ssh_servers and test_ssh_server.
void bind_ssh_server_commands(shell::CommandSet&);

} // namespace zephrin::ssh_servers
