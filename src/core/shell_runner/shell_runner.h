#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/json/json.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Runs one command line of the interface through the system shell ("/bin/sh -c"), in
// an optional working folder and within a time limit, and checks whether commands can
// be started in a folder at all. The child gets the program's environment unchanged and
// no standard input. Each operation runs the child on the runtime, holds no thread
// meanwhile and hands its answer to a completion on the caller's sequence. Nothing is
// kept between calls.
namespace zephrin::shell_runner {

inline constexpr char const SHELL_PROGRAM[] = "/bin/sh";
inline constexpr uint64_t DEFAULT_TIMEOUT_MS = 30000;
// Of each returned stream, in bytes of UTF-8 text.
inline constexpr size_t OUTPUT_LIMIT = 50000;
inline constexpr std::chrono::seconds PROBE_TIMEOUT { 10 };

struct ShellCommand {
    std::string command;
    std::optional<std::string> working_directory;
    std::optional<uint64_t> timeout_ms;
};

// {"exitCode", "stderr", "stdout", "success"} (keys in byte order). A child still running
// when the time runs out is killed with everything it started, and the call fails with
// "Il comando è scaduto dopo <T> ms". A non-zero exit is a result, not a failure.
void execute_shell_command(Runtime&, ShellCommand, Sequence reply_on, std::function<void(ErrorOr<OrderedJson>)> done);

// The report whether the shell starts in the folder: "ok", "platform", "shell" always,
// and for a failure a "code" with what belongs to it (keys in byte order). Never fails.
void check_command_execution_permission(
    Runtime&, std::optional<std::string> working_directory, Sequence reply_on, std::function<void(OrderedJson)> done);

// Captured bytes as text for the interface: bad UTF-8 as U+FFFD, and beyond
// OUTPUT_LIMIT bytes cut at a character boundary with a note of the cut.
std::string cut_output(std::string_view bytes);

} // namespace zephrin::shell_runner
