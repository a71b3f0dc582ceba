/*
 * Stores the list of SSH servers in a JSON file and tests one entry by running the system's ssh. A
 * test goes through three stages: plan_ssh_test turns the entry into ssh arguments without
 * touching the disk, prepare_test adds the environment and, for a password login, a temporary
 * folder holding the password, and ssh_test_verdict turns ssh's output into a message. That folder
 * has to outlive the ssh process, so it travels from PreparedTest into the completion callback.
 * The commands bound at the end are thin wrappers that add JSON conversion.
 */
#include "core/ssh_servers/ssh_server_commands.h"

#include "agent/tools/ssh_client.h"
#include "agent/tools/ssh_servers.h"
#include "base/async/task.h"
#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/json/strict_json.h"
#include "base/process/process.h"
#include "base/text/unicode.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/cli_config.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <cmath>
#include <fmt/format.h>
#include <iterator>
#include <memory>

namespace zephrin::ssh_servers {

namespace {

    // The remote command echoes this word. Finding it in standard output shows that the server
    // really ran the command, which exit code 0 alone would not.
    constexpr std::string_view OK_MARKER = "__ssh_ok__";
    // ssh gives up connecting after 8 seconds and asks for one password at most, but a
    // server's login shell may still hang; the test never holds its thread longer.
    constexpr auto TEST_TIME_LIMIT = std::chrono::seconds(60);
    // Enough of ssh's output for the marker and its first error lines.
    constexpr size_t OUTPUT_LIMIT = 64 * 1024;

    // Gives nothing for a non-object, a missing key or a value that is not a string. A blank
    // string gives an empty text instead, so callers have to handle both.
    std::optional<std::string> trimmed_text(Json const& server, char const* key)
    {
        if (!server.is_object())
            return std::nullopt;
        auto found = server.find(key);
        if (found == server.end() || !found->is_string())
            return std::nullopt;
        return std::string(unicode::trim_white_space(found->get_ref<std::string const&>()));
    }

    // A whole number above zero, in decimal; anything else is no port.
    std::optional<std::string> port_of(Json const& server)
    {
        if (!server.is_object())
            return std::nullopt;
        auto found = server.find("port");
        if (found == server.end())
            return std::nullopt;
        // Unsigned goes first because the JSON library also reports unsigned numbers as integers,
        // and one above the signed range would turn negative in the branch below.
        if (found->is_number_unsigned())
            return found->get<uint64_t>() > 0 ? std::optional(std::to_string(found->get<uint64_t>())) : std::nullopt;
        if (found->is_number_integer())
            return found->get<int64_t>() > 0 ? std::optional(std::to_string(found->get<int64_t>())) : std::nullopt;
        if (found->is_number_float()) {
            double value = found->get<double>();
            // 22.0 becomes "22" and 22.5 is refused. Infinity equals its own floor, so it needs
            // the separate finiteness test.
            if (std::isfinite(value) && value > 0 && std::floor(value) == value)
                return fmt::format("{:.0f}", value);
        }
        // A port written as text, such as "22", ends here too; the plan then has no "-p" and ssh
        // picks the port itself.
        return std::nullopt;
    }

    std::string first_meaningful_line(std::string_view err)
    {
        auto text = unicode::decode_utf8_lossy(err);
        std::string_view rest = text;
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            // The rest moves on before the line is judged, so skipped lines cannot stall the loop.
            // With "Warning: new key\r\nPermission denied\r\n" the first line is passed over and
            // "Permission denied" is returned.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            line = unicode::trim_white_space(line);
            if (!line.empty() && !line.starts_with("Warning:"))
                return std::string(line);
        }
        return {};
    }

} // namespace

ErrorOr<Json> get_ssh_servers()
{
    auto path = TRY(agent_host::ssh_config_path());
    auto stored = agent_host::read_json_file_or_empty(path);
    auto servers = stored.find("servers");
    if (servers == stored.end())
        return Json::array();
    return *servers;
}

ErrorOr<Json> set_ssh_servers(Json const& servers)
{
    if (!servers.is_array())
        return make_error("`servers` must be an array.", ErrorKind::InvalidInput);
    auto folder = TRY(agent_host::cli_config_dir());
    // The list inside holds passwords.
    if (auto made = create_private_folders(folder); !made)
        return make_error(made.error().with_context("Cannot create the CLI config directory: "));
    auto path = TRY(agent_host::ssh_config_path());
    // The document starts empty rather than from the stored file, so any other key in the old file
    // is gone after the write.
    Json document = Json::object();
    document["servers"] = servers;
    // Invalid UTF-8 in a string is replaced in the file instead of making dump throw. The value
    // answered to the caller is still the one given.
    auto text = document.dump(2, ' ', false, Json::error_handler_t::replace);
    if (auto written = write_file_atomically(path, text, { .mode = 0600 }); !written)
        return make_error(written.error().with_context("Cannot write ssh.json: "));
    return servers;
}

ErrorOr<SshTestPlan> plan_ssh_test(Json const& server)
{
    // A missing host, one that is not a string and a blank one all become empty here and fail
    // alike.
    auto host = trimmed_text(server, "host").value_or("");
    if (host.empty())
        return make_error("Host mancante.", ErrorKind::InvalidInput);
    auto user = trimmed_text(server, "user").value_or("");
    // ssh would take either for an option ("-oProxyCommand=..." runs a command).
    if (host.starts_with('-'))
        return make_error("Host non valido: non può iniziare con \"-\".", ErrorKind::InvalidInput);
    if (user.starts_with('-'))
        return make_error("Utente non valido: non può iniziare con \"-\".", ErrorKind::InvalidInput);

    SshTestPlan plan;
    plan.target = TRY(agent::ssh_destination(user, host));
    // An empty password counts as none and leads to a key login. Unlike host and user it is not
    // trimmed, since spaces may belong to it.
    if (server.is_object()) {
        if (auto found = server.find("password");
            found != server.end() && found->is_string() && !found->get_ref<std::string const&>().empty())
            plan.password = found->get<std::string>();
    }

    // Nobody can answer ssh's host key question during a test: accept-new stores the key of an
    // unknown host and still refuses a changed one.
    plan.arguments = { "-o", "ConnectTimeout=8", "-o", "StrictHostKeyChecking=accept-new" };
    if (plan.password) {
        plan.arguments.insert(plan.arguments.end(), { "-o", "BatchMode=no" });
        auto options = agent::ssh_password_options();
        plan.arguments.insert(plan.arguments.end(), options.begin(), options.end());
    } else {
        // Without a password ssh must fail rather than wait for a prompt to be answered.
        plan.arguments.insert(plan.arguments.end(), { "-o", "BatchMode=yes" });
    }
    if (auto port = port_of(server))
        plan.arguments.insert(plan.arguments.end(), { "-p", *port });
    // A password switches the key off entirely. IdentitiesOnly keeps ssh from also offering other
    // keys held by an agent, so the test is about the file named in the entry.
    if (auto identity = trimmed_text(server, "identityFile"); identity && !identity->empty() && !plan.password) {
        std::string path = *identity;
        if (path == "~" || path.starts_with("~/"))
            path = agent::expand_identity_path(path, TRY(agent_host::user_home_dir()), agent::TildePrefixes::All);
        plan.arguments.insert(plan.arguments.end(), { "-i", path, "-o", "IdentitiesOnly=yes" });
    }
    // "--" ends ssh's options, so neither the target nor the command can become one.
    plan.arguments.insert(plan.arguments.end(), { "--", plan.target, std::string("echo ") + std::string(OK_MARKER) });
    // For host "box", user "ana" and port 22 without password or key, the arguments are: -o
    // ConnectTimeout=8 -o StrictHostKeyChecking=accept-new -o BatchMode=yes -p 22 -- ana@box "echo
    // __ssh_ok__".
    return plan;
}

records::ActionResult ssh_test_verdict(
    std::optional<int> exit_code, std::string_view out, std::string_view err, std::string const& target)
{
    // A run without an exit code never equals 0, so a timeout or a death by signal counts as a
    // failure even if the marker was printed.
    if (exit_code == 0 && unicode::decode_utf8_lossy(out).find(OK_MARKER) != std::string::npos)
        return { .ok = true, .message = fmt::format("Connessione riuscita a {}.", target) };
    auto line = first_meaningful_line(err);
    return { .ok = false, .message = line.empty() ? std::string("Connessione non riuscita.") : line };
}

namespace {

    // One prepared test: ssh's run and the password's folder, which goes right after
    // ssh has ended or failed to start.
    struct PreparedTest {
        process::RunOptions options;
        std::string target;
        std::shared_ptr<agent::SshPasswordFolder> password_folder;
    };

    ErrorOr<PreparedTest> prepare_test(Json const& server, std::optional<std::filesystem::path> const& resource_folder)
    {
        auto plan = TRY(plan_ssh_test(server));
        auto env = agent::drop_ssh_secret_env(agent::current_environment_pairs());

        PreparedTest prepared;
        if (plan.password) {
            // Looked up before the folder is created, so a missing executable fails the test
            // before the password is written to disk.
            auto prompt = agent_host::locate_agent_executable(resource_folder);
            if (!prompt)
                return make_error(prompt.error().with_context("Autenticazione con password non disponibile: "));
            auto folder = agent::SshPasswordFolder::create(paths::temp_dir());
            if (!folder)
                return make_error(folder.error().with_context("Impossibile preparare la password SSH: "));
            if (auto written = folder->write_password(*plan.password); !written)
                return make_error(written.error().with_context("Impossibile proteggere la password SSH: "));
            // Must come before the folder is moved from on the next line, as it still asks the
            // folder for its file.
            agent::apply_askpass_environment(env, folder->password_file(), prompt->string());
            prepared.password_folder = std::make_shared<agent::SshPasswordFolder>(std::move(*folder));
        }

        auto& options = prepared.options;
        options.spawn.program = "ssh";
        options.spawn.arguments = std::move(plan.arguments);
        // The list filled below is the child's whole environment. Inheriting as well would bring
        // back the variables that drop_ssh_secret_env removed.
        options.spawn.inherit_environment = process::InheritEnvironment::No;
        for (auto& [name, value] : env)
            options.spawn.environment.push_back({ std::move(name), std::move(value) });
        options.spawn.stdin_stream = process::Stream::Null;
        options.stdout_limit = OUTPUT_LIMIT;
        options.stderr_limit = OUTPUT_LIMIT;
        options.timeout = TEST_TIME_LIMIT;
        prepared.target = std::move(plan.target);
        return prepared;
    }

    // Keeps two kinds of failure apart: ssh that could not be run is an error, while ssh that ran
    // and failed is a result with ok set to false.
    ErrorOr<records::ActionResult> verdict_of(ErrorOr<process::Output> const& output, std::string const& target)
    {
        if (!output)
            return make_error(output.error().with_context("Impossibile eseguire ssh: "));
        std::optional<int> exit_code;
        if (output->ending == process::Output::Ending::Completed
            && output->status.kind == process::ExitStatus::Kind::Exited)
            exit_code = output->status.code;
        return ssh_test_verdict(exit_code, output->stdout_text, output->stderr_text, target);
    }

} // namespace

void test_ssh_server(Runtime& runtime, Json const& server, std::optional<std::filesystem::path> const& resource_folder,
    Sequence reply_on, std::function<void(ErrorOr<records::ActionResult>)> done)
{
    auto prepared = prepare_test(server, resource_folder);
    if (!prepared) {
        // A failed preparation is posted rather than reported on the spot, so the caller gets its
        // answer on the same sequence in either case and never from inside this call.
        reply_on.post([done = std::move(done), error = prepared.error()] { done(std::unexpected(error)); });
        return;
    }
    process::run_async(runtime, std::move(prepared->options), std::move(reply_on),
        [done = std::move(done), target = std::move(prepared->target),
            password_folder = std::move(prepared->password_folder)](ErrorOr<process::Output> output) mutable {
            // Dropped before the answer goes out, so the callback does not hold the password's
            // folder while done runs.
            password_folder.reset();
            done(verdict_of(output, target));
        });
}

namespace {

    // The body only starts ssh; the answer comes from the run's completion.
    Task<shell::CommandResult> test_ssh_server_command(shell::Arguments& arguments)
    {
        auto& runtime = arguments.app().runtime();
        using Result = ErrorOr<records::ActionResult>;
        // Suspends until done is called. The answer arrives on a sequence made for this call, and
        // the program's own folder is where the password prompt executable is looked for.
        auto result = co_await completion_of<Result>([&](std::function<void(Result)> done) {
            test_ssh_server(
                runtime, arguments.json("server"), paths::executable_dir(), runtime.make_sequence(), std::move(done));
        });
        // Only a test that could not be carried out leaves here as a command error; a refused
        // login continues as an ordinary result.
        auto tested = CO_TRY(result);
        co_return json::to_ordered_value(tested);
    }

} // namespace

void bind_ssh_server_commands(shell::CommandSet& dispatcher)
{
    using shell::Arguments;
    using shell::CommandResult;
    MUST(dispatcher.bind(
        "get_ssh_servers", [](Arguments&) -> CommandResult { return OrderedJson(TRY(get_ssh_servers())); }));
    MUST(dispatcher.bind("set_ssh_servers", [](Arguments& arguments) -> CommandResult {
        return OrderedJson(TRY(set_ssh_servers(arguments.json("servers"))));
    }));
    // Unlike the two handlers above this one is a coroutine, suspended while ssh runs.
    MUST(dispatcher.bind("test_ssh_server", test_ssh_server_command));
}

} // namespace zephrin::ssh_servers
