#pragma once

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/files/fd.h"
#include "base/process/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The steps of starting a local agent server that do not touch the record: the port,
// the serve token, the credentials text, the log file, the spawn and the wait until the
// server answers. The spawn and the log are short blocking work; the readiness wait
// runs on timers. Any thread.
namespace zephrin::agent_serve {

inline constexpr uint64_t LOG_RESET_BYTES = 2 * 1024 * 1024;
inline constexpr size_t EARLY_EXIT_LOG_LINES = 6;
inline constexpr char const LOG_FILE_NAME[] = "tavo-serve.log";
inline constexpr char const TIMEOUT_TEXT[] = "L'agente locale non ha risposto entro 15 secondi.";

// A free TCP port on 127.0.0.1, released again: the server binds it itself.
[[nodiscard]] ErrorOr<uint16_t> allocate_loopback_port();

// 32 characters drawn uniformly from A-Z, a-z and 0-9 by rejection from the system's
// random source.
std::string agent_serve_token();

struct ServeCredentials {
    std::string api_key;
    // Without its trailing "/" characters.
    std::string box_address;
    std::optional<std::string> organization_id;
    std::string serve_token;
};

// The one compact JSON object the server reads on standard input, keys in byte order,
// no newline after it.
std::string credentials_text(ServeCredentials const&);

// Opens the log for the server's output and error: appended to while under 2 MiB,
// emptied first when larger or when its size cannot be read. The parent folders are
// made when missing (a failure there is ignored). Readable by the user alone.
[[nodiscard]] ErrorOr<UniqueFd> open_serve_log(std::filesystem::path const&);

// How launch_server starts the agent server.
struct ServerLaunchPlan {
    std::filesystem::path executable;
    std::string cwd;
    uint16_t port { 0 };
    // Applied to this process's environment: removals and additions.
    std::vector<process::EnvironmentChange> environment;
    int log_fd { -1 };
    std::string credentials;
};

// Spawns "executable serve --port P --cwd DIR --credentials-stdin" in DIR with the log as
// both output streams, writes the credentials and closes its input. `on_spawned` sees the
// process id before anything is written, so a shutdown can reach the child at once. A
// failure after the spawn kills the child, whose handle then reaps it.
[[nodiscard]] ErrorOr<process::Child> launch_server(
    ServerLaunchPlan const&, std::function<void(pid_t)> const& on_spawned = {});

// The timing of the readiness wait, replaceable so tests need not wait 15 seconds.
struct ReadinessTiming {
    std::chrono::milliseconds deadline { 15000 };
    std::chrono::milliseconds interval { 100 };
};

// Whether the process listening on 127.0.0.1:port is the child or one of its process
// group. Where the system does not tell (no /proc), a connection is taken as the child's.
bool port_served_by(pid_t child_pid, uint16_t port);

// Waits until the child accepts a connection on the port, checking it is the child's own
// listener and not another process that took the port meanwhile. Between two looks the
// step waits `timing.interval` on `clock`, holding no thread. Ends with the early exit
// text and the log's last lines when the child ends first, the time-out text when the
// deadline passes (the child's tree killed, its end left to the caller to await). The
// child stays shared with the caller, who keeps it afterwards.
Task<ErrorOr<void>> agent_serve_wait_ready(
    Clock&, std::shared_ptr<process::Child>, uint16_t port, std::filesystem::path log_path, ReadinessTiming);

// "exit code: 3", or for codes with the top bit set "exit code: 0xc0000005"; a child
// killed by a signal reports "signal: N".
std::string exit_status_text(process::ExitStatus const&);
std::string exit_code_text(uint32_t code);

// The last `count` lines of the text (a final line feed starts no line, CR before LF
// dropped), joined with line feeds.
std::string last_lines(std::string_view text, size_t count);

} // namespace zephrin::agent_serve
