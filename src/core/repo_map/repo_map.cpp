/*
 * Runs an external command-line tool inside a chosen folder and turns its output into either a
 * text map or a JSON graph. Both entry points go through run_tool, which checks the folder, takes
 * the first tool its finders locate, starts the process and passes the captured run to a
 * converter. Results and errors reach the caller through `done` on the sequence it supplied. The
 * finders are passed in, so their order decides which tool is used.
 */
#include "core/repo_map/repo_map.h"

#include "base/json/strict_json.h"
#include "base/process/process.h"
#include "base/text/unicode.h"
#include "core/agent_host/agent_executable.h"
#include "core/cli_install/cli_installer.h"

#include <cerrno>
#include <limits>
#include <sys/stat.h>

namespace zephrin::repo_map {

namespace {

    constexpr std::string_view MAP_SWITCH = "--print-repo-map";
    constexpr std::string_view GRAPH_SWITCH = "--repo-graph-json";

    // Turns a function that only says where a tool would be installed into a finder that also
    // needs something to exist there. An error from the existence test counts as absent.
    ToolFinder installed(ErrorOr<std::filesystem::path> (*where)())
    {
        return [where]() -> ErrorOr<std::filesystem::path> {
            auto path = TRY(where());
            std::error_code error;
            if (!std::filesystem::exists(path, error))
                return make_error(NO_TOOL_TEXT, ErrorKind::NotFound);
            return path;
        };
    }

    // Both texts are decoded and trimmed. A run that started but went wrong is still a ToolRun,
    // with success false.
    struct ToolRun {
        std::string stdout_text;
        std::string stderr_text;
        bool success { false };
    };

    // The folder is checked before any finder runs, so a bad choice is reported as such even when
    // no tool is installed. The tool learns the folder from its working directory, as the switch
    // is its only argument.
    ErrorOr<process::RunOptions> tool_options(
        std::string const& folder, std::string_view tool_switch, std::vector<ToolFinder> const& finders)
    {
        TRY(check_selected_folder(folder));
        auto tool = TRY(resolve_repo_tool(finders));
        process::RunOptions options;
        options.spawn.program = tool.string();
        options.spawn.arguments = { std::string(tool_switch) };
        options.spawn.working_directory = folder;
        options.timeout = TOOL_TIME_LIMIT;
        options.kill_grace = std::chrono::milliseconds(200);
        return options;
    }

    ErrorOr<ToolRun> tool_run_of(ErrorOr<process::Output> const& output)
    {
        // An error here means there is no output to read at all. EIO stands in when no errno was
        // recorded, so the message does not end in the text for error 0.
        if (!output)
            return make_error("Impossibile avviare la CLI: "
                    + os_error_text(output.error().os_error != 0 ? output.error().os_error : EIO),
                output.error().kind);
        return ToolRun { std::string(unicode::trim_white_space(unicode::decode_utf8_lossy(output->stdout_text))),
            std::string(unicode::trim_white_space(unicode::decode_utf8_lossy(output->stderr_text))),
            output->ending == process::Output::Ending::Completed && output->status.success() };
    }

    // Runs the tool on the runtime; `done` gets the answer made from its run on `reply_on`.
    template<typename Answer>
    void run_tool(Runtime& runtime, std::string const& folder, std::string_view tool_switch,
        std::vector<ToolFinder> const& finders, Sequence reply_on, std::function<void(ErrorOr<Answer>)> done,
        ErrorOr<Answer> (*answer)(ToolRun))
    {
        // The folder check and the finders run on the calling thread, before anything is handed to
        // the runtime.
        auto options = tool_options(folder, tool_switch, finders);
        if (!options) {
            // Posted rather than called here, so early failures reach the caller on the same
            // sequence as finished runs.
            reply_on.post([done = std::move(done), error = options.error()] { done(std::unexpected(error)); });
            return;
        }
        process::run_async(runtime, std::move(*options), std::move(reply_on),
            [done = std::move(done), answer](ErrorOr<process::Output> output) {
                auto run = tool_run_of(output);
                if (!run)
                    return done(std::unexpected(std::move(run.error())));
                done(answer(std::move(*run)));
            });
    }

    // A failed run still gives a result, with ok false and the reason in message, whereas graph_of
    // turns it into an error. The file count is read from stderr before that text is moved into
    // message.
    ErrorOr<records::RepoMapResult> map_of(ToolRun run)
    {
        records::RepoMapResult result;
        result.ok = run.success;
        result.file_count = file_count_of(run.stderr_text);
        result.map = std::move(run.stdout_text);
        result.message = run.success ? std::move(run.stderr_text) : "Analisi non riuscita: " + run.stderr_text;
        return result;
    }

    ErrorOr<Json> graph_of(ToolRun run)
    {
        if (!run.success)
            return make_error("Analisi del grafo non riuscita: " + run.stderr_text);
        // The reader bounds the nesting, so writing the value anew stays a bounded walk.
        auto graph = json::parse_text(run.stdout_text, json::DuplicateMembers::KeepLater);
        if (!graph)
            return make_error("Output del grafo non valido: " + graph.error().message, ErrorKind::Protocol);
        return std::move(*graph);
    }

} // namespace

std::vector<ToolFinder> default_tool_finders(std::optional<std::filesystem::path> resource_folder)
{
    // Order is preference, because resolve_repo_tool stops at the first finder that succeeds. The
    // lambdas hold their own copy of resource_folder, so the list can outlive this call.
    return {
        [resource_folder] { return agent_host::locate_agent_executable(resource_folder); },
        installed(cli_install::tavo_installed_exe),
        [resource_folder] { return cli_install::locate_bundled_cli(resource_folder); },
        installed(cli_install::cli_installed_exe),
    };
}

ErrorOr<void> check_selected_folder(std::string_view folder)
{
    if (unicode::trim_white_space(folder).empty())
        return make_error("Nessuna cartella selezionata.", ErrorKind::InvalidInput);
    struct stat info { };
    // A NUL is refused before stat, which would otherwise test only the part in front of it. stat
    // follows links, so a link to a folder is accepted.
    if (folder.find('\0') != std::string_view::npos || ::stat(std::string(folder).c_str(), &info) != 0
        || !S_ISDIR(info.st_mode))
        return make_error("La cartella selezionata non esiste.", ErrorKind::NotFound);
    return {};
}

// The errors of single finders are dropped; when all fail, or the list is empty, the caller gets
// the one general text.
ErrorOr<std::filesystem::path> resolve_repo_tool(std::vector<ToolFinder> const& finders)
{
    for (auto const& find : finders) {
        if (auto path = find())
            return *path;
    }
    return make_error(NO_TOOL_TEXT, ErrorKind::NotFound);
}

// Gives the first word made only of digits, after an optional "+": "+12 files" gives 12. "1,234"
// is passed over because of its comma, and 0 means no such word was found.
uint32_t file_count_of(std::string_view summary)
{
    for (auto word : unicode::split_white_space(summary)) {
        if (word.starts_with('+'))
            word.remove_prefix(1);
        if (word.empty())
            continue;
        uint64_t value = 0;
        bool counts = true;
        for (char c : word) {
            // Testing the value before it grows keeps the 64-bit sum from overflowing: it is at
            // most 4294967295 when multiplied by ten.
            if (c < '0' || c > '9' || value > std::numeric_limits<uint32_t>::max()) {
                counts = false;
                break;
            }
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        // The last digit can still carry the value past the limit, as with 4294967296, so the
        // finished number is tested again.
        if (counts && value <= std::numeric_limits<uint32_t>::max())
            return static_cast<uint32_t>(value);
    }
    return 0;
}

void build_repo_map(Runtime& runtime, std::string const& folder, std::vector<ToolFinder> const& finders,
    Sequence reply_on, std::function<void(ErrorOr<records::RepoMapResult>)> done)
{
    run_tool<records::RepoMapResult>(
        runtime, folder, MAP_SWITCH, finders, std::move(reply_on), std::move(done), map_of);
}

void build_repo_graph(Runtime& runtime, std::string const& folder, std::vector<ToolFinder> const& finders,
    Sequence reply_on, std::function<void(ErrorOr<Json>)> done)
{
    run_tool<Json>(runtime, folder, GRAPH_SWITCH, finders, std::move(reply_on), std::move(done), graph_of);
}

} // namespace zephrin::repo_map
