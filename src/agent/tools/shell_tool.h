#pragma once

#include "agent/runtime/child_process.h"
#include "agent/runtime/host_command.h"
#include "agent/tools/agent_tool.h"
#include "agent/tools/shell_detection.h"
#include "base/error.h"
#include "base/files/private_folder.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The tool "bash": runs one command line of the model in the agent's shell. The command
// is staged in a script that reports the folder it ended in, so a "cd" carries over to
// the next call, but only within the workspace. The child gets a reduced environment,
// a time-out and the turn's cancellation, and its output comes back as one text.
namespace zephrin::agent {

// What the staged script prints on standard output, followed by its final folder, as
// the last thing it writes.
inline constexpr std::string_view WORKING_FOLDER_MARKER = "__TAVO_CWD__";

inline constexpr double SHELL_DEFAULT_TIMEOUT_MS = 120000;
inline constexpr double SHELL_MAXIMUM_TIMEOUT_MS = 600000;

// The tool object holds nothing; any thread may call it. Staging the script is short file
// work; the git listing and the child are awaited on the runtime, holding no thread.
class ShellTool final : public AgentTool {
public:
    std::string name() const override;
    std::string description() const override;
    Json parameters() const override;
    bool is_read_only() const override { return false; }
    bool runs_commands() const override { return true; }
    ErrorOr<std::string> summary_arg(Json const& arguments) const override;
    Task<ToolOutput> run(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const override;
};

// The description for a shell; the tool's own uses the preferred shell.
std::string shell_tool_description(PreferredShell const&);

// The script that runs the command and then prints the marker and the folder.
std::string build_shell_script(std::string_view command, ShellKind);

// A script written into a folder of its own, which the object removes with everything in
// it when it goes (removal failures are ignored). Move-only.
class StagedScript {
public:
    StagedScript(PrivateFolder folder, std::filesystem::path file)
        : m_folder(std::move(folder))
        , m_file(std::move(file))
    {
    }

    std::filesystem::path const& folder() const { return m_folder.path(); }
    std::filesystem::path const& file() const { return m_file; }

private:
    PrivateFolder m_folder;
    std::filesystem::path m_file;
};

// Writes the script into a new private folder "tavo-cmd-{id}-XXXXXX" (mkdtemp, 0700)
// inside `parent`, the tool temporary folder by default: under a sandbox the host's shell
// must see it. The file is "run.sh", "run.ps1" (with a UTF-8 byte-order mark) or "run.cmd".
[[nodiscard]] ErrorOr<StagedScript> stage_shell_script(
    ShellKind, std::string_view script, std::filesystem::path const& parent = tool_temp_dir());

// The shell's arguments that run the staged file.
std::vector<std::string> shell_script_args(ShellKind, std::string_view script_path);

// Whether a variable of that name reaches the command: its full upper-case form is one of
// the common tool and system names, or it is an "LC_" locale variable.
bool is_passthrough_env(std::string_view name);

// The command's environment from the given variables: the passthrough ones in their
// order, then TAVO_LOCAL_AGENT=1 as the forwarded pair.
ChildEnv shell_child_environment(EnvironmentPairs const& process_environment);

// The same from this process's environment of the moment.
ChildEnv shell_child_environment();

// The result text of a run: the folder behind the marker is reported when the run ended
// on its own, and the output is topped by the status that applies.
ToolOutput format_shell_result(ProcessRunResult result, double timeout_ms, ToolContext&);

// A run's result: failed when there is a status, which the model reads first, above the
// output; "(no output)" for nothing at all. What the model reads is cut in the middle to
// 30000 units.
ToolOutput process_tool_result(std::optional<std::string> const& status, std::string_view output);

// Stores the folder as the call's reported folder when it lies within the workspace root;
// false, and nothing stored, otherwise.
bool report_working_folder(ToolContext&, std::string const& folder);

} // namespace zephrin::agent
