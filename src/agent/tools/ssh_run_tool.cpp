/*
 * Runs one command on a configured server through the system's ssh client and turns the outcome
 * into the text the model reads. prepare_run works on the blocking pool: it resolves the server,
 * builds the arguments and writes the password file, and gives either a run ready to start or the
 * result that ends the call. The child is then awaited, and finish_run drops the password folder
 * and formats the result. The server list is fetched again for the description, the parameters and
 * each run, so a call may meet a different list than the one the model was shown.
 */
#include "agent/tools/ssh_run_tool.h"

#include "agent/runtime/child_process.h"
#include "agent/runtime/host_command.h"
#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/shell_tool.h"
#include "agent/tools/ssh_client.h"
#include "base/files/paths.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <fmt/format.h>
#include <memory>
#include <variant>

namespace zephrin::agent {

namespace {

    // The display names as JSON string literals, joined with ", ".
    std::string names_list(std::vector<SshServer> const& servers)
    {
        std::string text;
        for (auto const& server : servers) {
            if (!text.empty())
                text += ", ";
            // Quoting keeps a name that contains a comma apart from its neighbours. The replace
            // handler matters because the default one throws on invalid UTF-8.
            text += Json(server.name).dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        return text;
    }

    std::string lowered_trim(std::string_view text) { return unicode::to_lower(trim(text)); }

    bool is_kept(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

    // Why a run that ended carries a status line, if it does.
    std::optional<std::string> run_status(ProcessRunResult const& result, double timeout_ms, ToolContext const& context)
    {
        // The first reason that applies wins, so a run that timed out is reported as such even
        // when the turn was stopped too.
        if (result.timed_out)
            return fmt::format("Command timed out after {}ms and was killed.", static_cast<int64_t>(timeout_ms));
        // The stop request counts on its own: a child that ended normally while the turn was being
        // stopped still reads as aborted.
        if (result.cancelled || context.cancel.stop_requested())
            return std::string("Command aborted.");
        if (result.start_error)
            return fmt::format("failed to run ssh: {}", result.start_error->message);
        // ssh passes on the remote command's exit code and uses 255 for its own errors, so this
        // must come before the general non-zero case.
        if (result.exit_code == 255)
            return std::string("SSH connection/authentication failed (exit 255). Check the host and authentication "
                               "settings in the app.");
        if (result.exit_code && *result.exit_code != 0)
            return fmt::format("SSH command exited with code {}.", *result.exit_code);
        return std::nullopt;
    }

} // namespace

// Reduces a name to lower-case ASCII letters and digits in words parted by single blanks, so that
// spelling variants compare equal. "Café-01" is lowered, decomposed to "cafe" plus an accent mark
// and "-01", and ends as "cafe 01": the mark's bytes and the hyphen form one gap.
std::string normalize_server_alias(std::string_view text)
{
    auto decomposed = unicode::to_nfkd(lowered_trim(text));
    std::string result;
    bool gap = false;
    // Kept characters are ASCII, so every byte of a longer character counts as "other".
    for (char c : decomposed) {
        if (!is_kept(c)) {
            // A gap is only noted here and written before the next kept character. Leading
            // separators are therefore dropped while the result is empty, and trailing ones are
            // never written.
            gap = !result.empty();
            continue;
        }
        if (gap)
            result += ' ';
        gap = false;
        result += c;
    }
    return result;
}

bool server_alias_matches(std::string_view alias, SshServer const& server)
{
    auto name = normalize_server_alias(server.name);
    if (normalize_server_alias(server.host) == alias)
        return true;
    auto words = ascii::split(name, ' ');
    if (std::find(words.begin(), words.end(), alias) != words.end())
        return true;
    std::string const with_blank_after = std::string(alias) + " ";
    std::string const with_blank_before = " " + std::string(alias);
    if (name.starts_with(with_blank_after) || name.ends_with(with_blank_before))
        return true;
    // One or two characters must be a whole word, as they turn up inside too many names: "db" does
    // not match "feedback", while "edb" does.
    return alias.size() > 2 && name.find(alias) != std::string::npos;
}

// Looks for an exact name or id first and compares loosely only when there is none. A result
// without a server means unknown when the candidates are empty and ambiguous when they are not;
// prepare_run words its failure by that difference.
ServerResolution ssh_resolve_server(std::vector<SshServer> const& servers, std::string_view alias)
{
    auto key = lowered_trim(alias);
    // With servers "prod" and "prod db", the alias "prod" ends here, although the loose comparison
    // would find both. Among equal names the first in the list wins.
    for (auto const& server : servers) {
        if (lowered_trim(server.name) == key || (server.id && unicode::to_lower(*server.id) == key))
            return { server, {} };
    }
    auto loose = normalize_server_alias(alias);
    // An alias made up of separators alone has no loose form and counts as unknown.
    if (loose.empty())
        return {};
    std::vector<SshServer> candidates;
    for (auto const& server : servers) {
        if (server_alias_matches(loose, server))
            candidates.push_back(server);
    }
    if (candidates.size() == 1)
        return { std::move(candidates.front()), {} };
    // Two or more matches are handed back rather than one being picked, so a command does not run
    // on a guessed server.
    return { std::nullopt, std::move(candidates) };
}

ErrorOr<std::vector<std::string>> ssh_command_args(SshServer const& server, std::string const& command)
{
    auto destination = TRY(ssh_destination(server.user.value_or(""), server.host));
    // BatchMode=yes makes ssh fail instead of waiting for an answer nobody can give; with a
    // password it must be "no", or ssh would not call the prompt program. accept-new records the
    // key of a host seen for the first time and still refuses a changed one.
    std::vector<std::string> args = {
        "-o",
        server.password ? "BatchMode=no" : "BatchMode=yes",
        "-o",
        "ConnectTimeout=10",
        "-o",
        "StrictHostKeyChecking=accept-new",
    };
    if (server.port) {
        args.push_back("-p");
        args.push_back(*server.port);
    }
    // A password takes precedence: the identity file is then ignored, in line with the password
    // options, which turn public keys off.
    if (server.password) {
        auto options = ssh_password_options();
        args.insert(args.end(), options.begin(), options.end());
    } else if (server.identity_file && !trim(*server.identity_file).empty()) {
        auto home = paths::home_dir();
        // Without a known home folder, "~/key" becomes "./key".
        if (home.empty())
            home = ".";
        args.push_back("-i");
        args.push_back(expand_identity_path(trim(*server.identity_file), home, TildePrefixes::One));
        args.push_back("-o");
        // Keeps ssh from also offering the keys of a running ssh agent, which could use up the
        // server's login attempts before the configured key is tried.
        args.push_back("IdentitiesOnly=yes");
    }
    // "--" ends ssh's options: neither the destination nor the command, which ssh would
    // otherwise scan for options after the host, can be read as one.
    args.push_back("--");
    args.push_back(std::move(destination));
    // Passed as one argument, so that quotes and "&&" are left for the remote shell to interpret.
    args.push_back(command);
    return args;
}

std::string SshRunTool::name() const { return "ssh_run"; }

std::string SshRunTool::description() const
{
    auto servers = ssh_tool_servers(m_config_paths);
    std::string text = "Run a shell command on one of the remote servers the user configured in the app (SSH "
                       "authentication is handled locally and non-interactively). Pass the server by its configured "
                       "display name; spaces and hyphens are valid. ";
    if (!servers.empty())
        text += fmt::format("Currently configured: {}. ", names_list(servers));
    text += "Commands run in a fresh shell each call (no persistent cwd \u2014 chain with && or use absolute paths).";
    return text;
}

Json SshRunTool::parameters() const
{
    auto servers = ssh_tool_servers(m_config_paths);
    Json server = { { "type", "string" } };
    // The enum is set only when there are names to list, since an empty one would allow no value
    // at all.
    if (servers.empty()) {
        server["description"] = "Configured server display name. Spaces and hyphens are valid.";
    } else {
        server["description"] = fmt::format(
            "Configured server display name. Valid values: {}. Spaces and hyphens are valid.", names_list(servers));
        Json names = Json::array();
        for (auto const& entry : servers)
            names.push_back(entry.name);
        server["enum"] = std::move(names);
    }
    Json properties = Json::object();
    properties["server"] = std::move(server);
    properties["command"] = { { "type", "string" }, { "description", "The shell command to execute remotely." } };
    properties["timeout_ms"] = {
        { "type", "number" },
        { "description", "Optional timeout in milliseconds (default 120000, max 600000)." },
    };
    return { { "type", "object" }, { "properties", std::move(properties) }, { "required", { "server", "command" } } };
}

ErrorOr<std::string> SshRunTool::summary_arg(Json const& arguments) const
{
    auto const* server = tool_argument(arguments, "server");
    // A missing server and an explicit null both show as "?".
    std::string server_text = !server || server->is_null() ? std::string("?") : js_value_to_text(server);
    return server_text + ": " + js_value_to_text(tool_argument(arguments, "command"));
}

namespace {

    // A run ready to start: the child and the password folder, which must outlive it.
    struct PreparedRun {
        process::SpawnOptions spawn;
        double timeout_ms = 0;
        // Empty for a server without a password. The spawn environment holds the path of the file
        // inside, so the folder has to stay until the child has ended.
        std::optional<SshPasswordFolder> password_folder;
    };

    using PreparedOrEnded = std::variant<PreparedRun, ToolOutput>;

    // Reads the server list and writes the password file: short file work. Gives the
    // result that ends the call when it cannot run.
    PreparedOrEnded prepare_run(Json const& arguments, ToolContext const& context,
        std::optional<std::vector<std::filesystem::path>> const& config_paths)
    {
        auto alias = js_value_to_text(tool_argument(arguments, "server"));
        auto command = js_value_to_text(tool_argument(arguments, "command"));

        auto servers = ssh_tool_servers(config_paths);
        if (servers.empty())
            return ToolOutput::failure("No SSH servers are configured. The user can add them in the app under "
                                       "Impostazioni \u2192 Codice \u2192 Server SSH.");
        auto resolution = ssh_resolve_server(servers, alias);
        // The unknown case lists every configured name, the ambiguous one only those that matched,
        // so the model can repeat the call with an exact name.
        if (!resolution.server) {
            if (resolution.candidates.empty())
                return ToolOutput::failure(
                    fmt::format("Unknown server \"{}\". Configured display names (spaces and hyphens are valid): {}",
                        alias, names_list(servers)));
            return ToolOutput::failure(
                fmt::format("Ambiguous server alias \"{}\". Pass one exact configured display name: {}", alias,
                    names_list(resolution.candidates)));
        }
        auto const& server = *resolution.server;

        double timeout_ms
            = parse_timeout_ms(tool_argument(arguments, "timeout_ms"), SSH_DEFAULT_TIMEOUT_MS, SSH_MAXIMUM_TIMEOUT_MS);
        // Built before the password file, so a refused destination ends the call with nothing
        // written.
        auto args = ssh_command_args(server, command);
        if (!args)
            return ToolOutput::failure(args.error().message);

        // The last check before the password reaches the disk; a stop that comes later is handled
        // by the awaited run.
        if (context.cancel.stop_requested())
            return ToolOutput::failure("SSH command aborted before it started.");

        auto setup = ssh_prepare_askpass(server.password, current_environment_pairs(), askpass_program_path());
        if (!setup)
            return ToolOutput::failure("failed to run ssh: " + setup.error().message);

        ChildEnv env;
        // Sorts the one list into the two groups of ChildEnv. The match is by name alone, so a
        // DISPLAY that was already in the environment is forwarded too, even for a server without
        // a password.
        for (auto& pair : setup->env) {
            bool forwarded
                = std::find(ASKPASS_ENV_NAMES.begin(), ASKPASS_ENV_NAMES.end(), pair.first) != ASKPASS_ENV_NAMES.end();
            (forwarded ? env.forwarded : env.inherited).push_back(pair);
        }
        return PreparedRun { host_command("ssh", std::move(*args), context.cwd, env), timeout_ms,
            std::move(setup->password_folder) };
    }

    // The password folder is gone before the model sees anything, however the run ended.
    ToolOutput finish_run(PreparedRun& run, ProcessRunResult const& result, ToolContext const& context)
    {
        run.password_folder.reset();
        auto output = combine_process_output(result.stdout_text, result.stderr_text);
        // Without a status the call counts as successful; otherwise the status stands above the
        // output, which is kept even after a time-out or a stop.
        return process_tool_result(run_status(result, run.timeout_ms, context), output);
    }

} // namespace

Task<ToolOutput> SshRunTool::run(std::shared_ptr<Json const> arguments, std::shared_ptr<ToolContext> context) const
{
    // Reading the list and writing the password file are a short blocking-pool job; ssh
    // itself is awaited on the runtime, its time-out a timer there and a stop a kill of
    // its whole tree.
    auto self = std::static_pointer_cast<SshRunTool const>(shared_from_this());
    // The job holds its own shared pointers to the tool, the arguments and the context, so they
    // stay alive on the pool thread for as long as it runs.
    auto preparing = [self, arguments, context]() -> std::shared_ptr<PreparedOrEnded> {
        // The turn reads a failure of the tool's own code as a failed call.
        try {
            return std::make_shared<PreparedOrEnded>(prepare_run(*arguments, *context, self->m_config_paths));
        } catch (std::exception const& exception) {
            return std::make_shared<PreparedOrEnded>(
                ToolOutput::refused(std::string("internal error: ") + exception.what()));
        }
    };
    auto prepared = co_await on_blocking_pool(*context->runtime, preparing);
    // The call was settled during preparation, so no child is started.
    if (auto* ended = std::get_if<ToolOutput>(prepared.get()))
        co_return std::move(*ended);
    // A reference into the variant, which this coroutine keeps until it returns; the password
    // folder therefore survives the wait for the child and goes in finish_run, or with the
    // coroutine if that is never reached.
    auto& run = std::get<PreparedRun>(*prepared);
    auto result = co_await run_child_process(*context->runtime, run.spawn, run.timeout_ms, context->cancel);
    co_return finish_run(run, result, *context);
}

} // namespace zephrin::agent
