/*
 * Runs /bin/sh -c for a request and turns what comes back into JSON or an error for the interface.
 * Both entry points take the same path: the folder is checked on the calling thread, run_shell
 * hands the options to the process runner, and the end of the run comes back as a Run that holds
 * either the captured output or an errno. answer_of and permission_report_of read that Run, the
 * first into a result or an error, the second into a report in either case. Refusals found before
 * the start are posted to the reply sequence, so they arrive the same way as a finished run.
 */
#include "core/shell_runner/shell_runner.h"

#include "base/process/process.h"
#include "base/text/unicode.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>

namespace zephrin::shell_runner {

namespace {

    constexpr std::string_view PROBE_COMMAND = "true";
    constexpr std::string_view PLATFORM = "linux";
    constexpr std::string_view SHELL_NAME = "sh";
    // Beyond this a time limit means none: a deadline that far out would overflow the clock.
    constexpr uint64_t LONGEST_TIMEOUT_MS = 366ull * 24 * 60 * 60 * 1000;
    // Decoding never makes text shorter than its bytes, so these many bytes decide the
    // returned text and whether it was cut; the rest of a stream is read and dropped.
    constexpr size_t KEPT_BYTES = OUTPUT_LIMIT + 4;

    enum class StartFailure {
        NotFound,
        PermissionDenied,
        Other,
    };

    // ENOTDIR counts as not found because a part of the path is not a folder, so nothing can lie
    // below it. Numbers outside the two groups, such as ENOMEM, get no advice of their own in the
    // messages.
    StartFailure kind_of(int error_number)
    {
        switch (error_number) {
        case ENOENT:
        case ENOTDIR:
            return StartFailure::NotFound;
        case EACCES:
        case EPERM:
            return StartFailure::PermissionDenied;
        default:
            return StartFailure::Other;
        }
    }

    // Gives two answers, so callers can tell a missing path from one that is something else. A
    // path with a NUL counts as missing, since c_str() would end there and stat would look at a
    // shorter path. stat follows symbolic links, so a link to a directory passes; if stat fails
    // for lack of rights, the path also reads as missing.
    bool is_directory(std::string const& path, bool& exists)
    {
        struct stat info { };
        exists = path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
        return exists && S_ISDIR(info.st_mode);
    }

    struct Run {
        std::optional<process::Output> output;
        // Set when the shell could not be started.
        int start_error = 0;
    };

    Run run_of(ErrorOr<process::Output> output)
    {
        // A failure that brings no errno becomes EIO, so a Run without output has a non-zero
        // number for kind_of and os_error_text.
        if (!output)
            return { std::nullopt, output.error().os_error != 0 ? output.error().os_error : EIO };
        return { std::move(*output), 0 };
    }

    // The options of one shell run; none when the command holds a NUL, which would end
    // the command line early, so the shell would run another command.
    std::optional<process::RunOptions> shell_options(std::string const& command,
        std::optional<std::string> const& folder, std::optional<std::chrono::milliseconds> timeout, size_t limit)
    {
        if (command.find('\0') != std::string::npos)
            return std::nullopt;
        process::RunOptions options;
        options.spawn.program = SHELL_PROGRAM;
        // The whole command line is one argument after -c, so it needs no quoting here; the shell
        // splits it.
        options.spawn.arguments = { "-c", command };
        if (folder)
            options.spawn.working_directory = *folder;
        options.stdout_limit = limit;
        options.stderr_limit = limit;
        options.timeout = timeout;
        options.kill_grace = std::chrono::milliseconds(200);
        return options;
    }

    // Runs the shell on the runtime and hands the run to `done` on `reply_on`.
    void run_shell(Runtime& runtime, std::string const& command, std::optional<std::string> const& folder,
        std::optional<std::chrono::milliseconds> timeout, size_t limit, Sequence reply_on,
        std::function<void(Run)> done)
    {
        auto options = shell_options(command, folder, timeout, limit);
        if (!options) {
            // EINVAL stands for the refused command.
            reply_on.post([done = std::move(done)] { done({ std::nullopt, EINVAL }); });
            return;
        }
        process::run_async(runtime, std::move(*options), std::move(reply_on),
            [done = std::move(done)](ErrorOr<process::Output> output) { done(run_of(std::move(output))); });
    }

    // SIGKILL, number 9, gives 137; a shell that exits with 3 gives 3.
    int32_t exit_code_of(process::ExitStatus const& status)
    {
        // A shell killed by a signal reads as the shell's own 128 + signal.
        if (status.kind == process::ExitStatus::Kind::Signalled)
            return 128 + status.code;
        return status.code;
    }

    OrderedJson report(bool ok)
    {
        return OrderedJson { { "ok", ok }, { "platform", PLATFORM }, { "shell", SHELL_NAME } };
    }

    // A report with its keys in byte order: the outcome's own keys go before or after the
    // three that every report has.
    OrderedJson failure_report(std::string_view code, OrderedJson const& before, OrderedJson const& after)
    {
        // Keys come out in the order they are put in, so the caller picks the side: exitCode and
        // message sort between code and ok, stderr and workingDirectory after shell. A new key
        // must go on the side that keeps this order.
        OrderedJson made { { "code", code } };
        for (auto const& [key, value] : before.items())
            made[key] = value;
        made["ok"] = false;
        made["platform"] = PLATFORM;
        made["shell"] = SHELL_NAME;
        for (auto const& [key, value] : after.items())
            made[key] = value;
        return made;
    }

} // namespace

std::string cut_output(std::string_view bytes)
{
    auto text = unicode::decode_utf8_lossy(bytes);
    if (text.size() <= OUTPUT_LIMIT)
        return text;
    // Steps back over continuation bytes (10xxxxxx) until the cut falls on the start of a
    // character. With a three-byte character at 49999 to 50001, byte 50000 is a continuation and
    // byte 49999 is not, so 49999 bytes stay and the character is dropped whole. text[end] exists
    // because the text is longer than the limit. The note is added on top, so the result can
    // exceed OUTPUT_LIMIT.
    size_t end = OUTPUT_LIMIT;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    text += fmt::format("...\n[output truncated at {} chars]", OUTPUT_LIMIT);
    return text;
}

namespace {

    // What a request runs for and how long; the failure when its folder is not there.
    struct Prepared {
        // The number asked for, or the default; the timeout message quotes it.
        uint64_t timeout_ms = 0;
        std::optional<std::chrono::milliseconds> timeout;
    };

    ErrorOr<Prepared> prepare(ShellCommand const& request)
    {
        if (request.working_directory) {
            bool exists = false;
            if (!is_directory(*request.working_directory, exists))
                return make_error("La cartella di lavoro non esiste o non è accessibile: " + *request.working_directory,
                    ErrorKind::NotFound);
        }
        Prepared prepared;
        prepared.timeout_ms = request.timeout_ms.value_or(DEFAULT_TIMEOUT_MS);
        // 31622400000 ms is the largest value that still sets a deadline, and it fits int64_t. A
        // request for 0 ms stays a limit of 0 and does not mean none.
        if (prepared.timeout_ms <= LONGEST_TIMEOUT_MS)
            prepared.timeout = std::chrono::milliseconds(static_cast<int64_t>(prepared.timeout_ms));
        return prepared;
    }

    ErrorOr<OrderedJson> answer_of(Run run, uint64_t timeout_ms)
    {
        if (!run.output) {
            std::string suffix;
            switch (kind_of(run.start_error)) {
            case StartFailure::NotFound:
                suffix = " — shell o comando non trovato.";
                break;
            case StartFailure::PermissionDenied:
                suffix = " — accesso negato: controlla l'antivirus o l'Accesso alle cartelle controllato di Windows e "
                         "usa una cartella di lavoro scrivibile.";
                break;
            case StartFailure::Other:
                break;
            }
            // A NUL in the command is a malformed request, not a missing shell.
            if (run.start_error == EINVAL)
                suffix.clear();
            return make_error("Errore nell'esecuzione del comando: " + os_error_text(run.start_error) + suffix,
                error_kind_of_errno(run.start_error));
        }
        auto& output = *run.output;
        if (output.ending == process::Output::Ending::TimedOut)
            return make_error(fmt::format("Il comando è scaduto dopo {} ms", timeout_ms), ErrorKind::Timeout);

        int32_t exit_code = exit_code_of(output.status);
        return OrderedJson { { "exitCode", exit_code }, { "stderr", cut_output(output.stderr_text) },
            { "stdout", cut_output(output.stdout_text) }, { "success", exit_code == 0 } };
    }

    std::optional<OrderedJson> folder_failure(std::optional<std::string> const& working_directory)
    {
        if (!working_directory)
            return std::nullopt;
        bool exists = false;
        bool directory = is_directory(*working_directory, exists);
        OrderedJson folder { { "workingDirectory", *working_directory } };
        if (!exists)
            return failure_report("INVALID_WORKING_DIR", {}, folder);
        if (!directory)
            return failure_report("WORKING_DIR_NOT_DIR", {}, folder);
        return std::nullopt;
    }

    // An errno gives one of three codes, a passed deadline TIMEOUT, and a non-zero exit
    // PROBE_FAILED with its stderr. That text does not go through cut_output; the limit given to
    // the run bounds it.
    OrderedJson permission_report_of(Run run)
    {
        if (!run.output) {
            OrderedJson message { { "message", os_error_text(run.start_error) } };
            switch (kind_of(run.start_error)) {
            case StartFailure::NotFound:
                return failure_report("SHELL_NOT_FOUND", message, {});
            case StartFailure::PermissionDenied:
                return failure_report("PERMISSION_DENIED", message, {});
            case StartFailure::Other:
                return failure_report("SPAWN_ERROR", message, {});
            }
        }
        auto& output = *run.output;
        if (output.ending == process::Output::Ending::TimedOut)
            return failure_report("TIMEOUT", {}, {});
        int32_t exit_code = exit_code_of(output.status);
        if (exit_code != 0)
            return failure_report("PROBE_FAILED", { { "exitCode", exit_code } },
                { { "stderr", unicode::decode_utf8_lossy(output.stderr_text) } });
        return report(true);
    }

    constexpr auto PROBE_TIMEOUT_MS = std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_TIMEOUT);

} // namespace

void execute_shell_command(
    Runtime& runtime, ShellCommand request, Sequence reply_on, std::function<void(ErrorOr<OrderedJson>)> done)
{
    auto prepared = prepare(request);
    if (!prepared) {
        reply_on.post([done = std::move(done), error = prepared.error()] { done(std::unexpected(error)); });
        return;
    }
    // The number is copied into the completion because prepared is gone by the time the run ends.
    run_shell(runtime, request.command, request.working_directory, prepared->timeout, KEPT_BYTES, std::move(reply_on),
        [done = std::move(done), timeout_ms = prepared->timeout_ms](
            Run run) { done(answer_of(std::move(run), timeout_ms)); });
}

void check_command_execution_permission(Runtime& runtime, std::optional<std::string> working_directory,
    Sequence reply_on, std::function<void(OrderedJson)> done)
{
    // Checked ahead of the probe so that a bad folder gets its own code; a start that failed with
    // ENOENT would read as SHELL_NOT_FOUND.
    if (auto failure = folder_failure(working_directory)) {
        reply_on.post([done = std::move(done), failure = std::move(*failure)] { done(failure); });
        return;
    }
    run_shell(runtime, std::string(PROBE_COMMAND), working_directory, PROBE_TIMEOUT_MS,
        process::RunOptions {}.stderr_limit, std::move(reply_on),
        [done = std::move(done)](Run run) { done(permission_report_of(std::move(run))); });
}

} // namespace zephrin::shell_runner
