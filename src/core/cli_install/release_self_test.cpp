/*
 * Drives the self-test in two stages: a blocking install and the building of the probe's options,
 * then an asynchronous run of the bundled program. The install result is serialised before the
 * probe starts and travels with the callback, so it is reported only if the probe also succeeds. A
 * failure in either stage reaches the same callback as an error, on the caller's sequence.
 */
#include "core/cli_install/release_self_test.h"

#include "base/process/process.h"
#include "base/text/unicode.h"
#include "core/agent_host/agent_executable.h"
#include "core/cli_install/cli_installer.h"

namespace zephrin::cli_install {

namespace {

    constexpr char const SELF_TEST_TOKEN[] = "canary-trial-ticket";
    constexpr char const RUNTIME_NAME[] = "Tavo";
    // The version probe's output is not read; its error output is quoted, briefly.
    constexpr size_t PROBE_OUTPUT_LIMIT = 64 * 1024;

} // namespace

namespace {

    // Checks the outcome in order: a run that gave no output object, a run that ended badly, then
    // success, which hands back the install text unchanged.
    ErrorOr<std::string> self_test_verdict(ErrorOr<process::Output> const& output, std::string installed)
    {
        if (!output) {
            // An error number of 0 means there is no OS text to look up, so the error's own
            // message is quoted instead.
            int code = output.error().os_error;
            return make_error(output.error().with_message(std::string("Impossibile avviare il runtime ") + RUNTIME_NAME
                + ": " + (code != 0 ? os_error_text(code) : output.error().message)));
        }
        // Both tests are needed: a run that did not complete fails whatever its status says, and a
        // completed one must also report success.
        if (output->ending != process::Output::Ending::Completed || !output->status.success()) {
            std::string text = std::string("Il runtime ") + RUNTIME_NAME + " non si avvia dal pacchetto";
            // The program's error output may hold invalid UTF-8, so it is decoded lossily. Blank
            // output adds nothing, and the sentence then ends straight after the fixed text.
            auto error_text = unicode::decode_utf8_lossy(output->stderr_text);
            if (auto trimmed = unicode::trim_white_space(error_text); !trimmed.empty()) {
                text += ": ";
                text += trimmed;
            }
            text += '.';
            return make_error(std::move(text));
        }
        return installed;
    }

} // namespace

void release_install_self_test(Runtime& runtime, InstallContext const& context, std::chrono::milliseconds version_limit,
    Sequence reply_on, std::function<void(ErrorOr<std::string>)> done)
{
    // The lambda is called on the spot so that TRY has a function returning ErrorOr to leave; the
    // enclosing function returns void. The context is used only in here, so it need not outlive
    // the call.
    auto prepared = [&]() -> ErrorOr<std::pair<std::string, process::RunOptions>> {
        records::InstallResult result
            = TRY(install_tavo_files(context, SELF_TEST_BOX_ADDRESS, SELF_TEST_TOKEN, std::nullopt));
        // The copy that ships is the one proved, not the one just installed.
        auto bundled = TRY(agent_host::locate_agent_executable(context.resource_folder));
        process::RunOptions options;
        options.spawn.program = bundled.string();
        options.spawn.arguments = { "--version" };
        options.stdout_limit = PROBE_OUTPUT_LIMIT;
        options.stderr_limit = PROBE_OUTPUT_LIMIT;
        options.timeout = version_limit;
        return std::pair { serialize_install_result(result), std::move(options) };
    }();
    // Posted instead of called directly, so that the callback does not run inside the caller's own
    // stack frame.
    if (!prepared) {
        reply_on.post([done = std::move(done), error = prepared.error()] { done(std::unexpected(error)); });
        return;
    }
    process::run_async(runtime, std::move(prepared->second), std::move(reply_on),
        [done = std::move(done), installed = std::move(prepared->first)](
            ErrorOr<process::Output> output) mutable { done(self_test_verdict(output, std::move(installed))); });
}

} // namespace zephrin::cli_install
