/*
 * Binds the recording commands that the page can call to the vault functions and to the upload. A
 * vault command reads its named arguments, passes them with the process-wide vault roots to one or
 * two functions, and turns the result into JSON or passes the error on. The upload command is a
 * coroutine that stays suspended until the upload reports its end. Its cancel command runs
 * separately and reaches the upload only through the process-wide registry, by id.
 */
#include "core/recordings/recordings_commands.h"

#include "base/async/task.h"
#include "base/console.h"
#include "base/json/json_record.h"
#include "core/recordings/capture_commands.h"
#include "core/recordings/recording_upload.h"
#include "core/recordings/vault.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/asset_protocol.h"
#include "shell/command_set.h"
#include "shell/serve.h"

#include <chrono>
#include <cstdio>

namespace zephrin::recordings {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    VaultRoots& roots() { return VaultRoots::process(); }

    // Adapts a call that has no value to return: success becomes a default-constructed JSON value,
    // and a failure keeps its error, moved and not copied.
    CommandResult nothing_or(ErrorOr<void> result)
    {
        if (!result)
            return std::unexpected(std::move(result.error()));
        return OrderedJson();
    }

    // The command names and argument keys are the contract with the page, so renaming one here
    // breaks its callers. TRY leaves the handler early with the error, so the steps after it run
    // only on success.
    void bind_vault_commands(shell::CommandSet& dispatcher)
    {
        MUST(dispatcher.bind("recording_vault_prepare", [](Arguments& arguments) -> CommandResult {
            auto info = TRY(prepare_vault(roots(), arguments.optional_text("dir")));
            return json::to_ordered_value(info);
        }));
        MUST(dispatcher.bind("recording_vault_default_dir",
            [](Arguments&) -> CommandResult { return OrderedJson(roots().default_folder().string()); }));
        MUST(dispatcher.bind("recording_vault_create_file", [](Arguments& arguments) -> CommandResult {
            return OrderedJson(TRY(create_recording_file(roots(), arguments.text("dir"), arguments.text("fileName"))));
        }));
        MUST(dispatcher.bind("recording_vault_append", [](Arguments& arguments) -> CommandResult {
            return OrderedJson(TRY(append_recording(roots(), arguments.text("filePath"), arguments.bytes("content"))));
        }));
        MUST(dispatcher.bind("recording_vault_file_size", [](Arguments& arguments) -> CommandResult {
            return OrderedJson(recording_file_size(roots(), arguments.text("filePath")));
        }));
        MUST(dispatcher.bind("recording_vault_write_manifest", [](Arguments& arguments) -> CommandResult {
            return nothing_or(write_vault_manifest(roots(), arguments.text("manifestPath"), arguments.text("json")));
        }));
        MUST(dispatcher.bind("recording_vault_list_manifests", [](Arguments& arguments) -> CommandResult {
            auto entries = TRY(list_vault_manifests(roots(), arguments.text("dir")));
            // Created as an array up front so that a folder without manifests answers with an
            // empty list, not with an empty value.
            OrderedJson list = OrderedJson::array();
            for (auto const& entry : entries)
                list.push_back(json::to_ordered_value(entry));
            return list;
        }));
        MUST(dispatcher.bind("recording_vault_touch_lock", [](Arguments& arguments) -> CommandResult {
            return nothing_or(touch_vault_lock(roots(), arguments.text("lockPath")));
        }));
        MUST(dispatcher.bind("recording_vault_lock_age_ms", [](Arguments& arguments) -> CommandResult {
            auto age = vault_lock_age_ms(roots(), arguments.text("lockPath"), std::chrono::system_clock::now());
            // The test is for presence, not for the number: an age of 0 is still sent as 0, and
            // only a missing age gives the empty value.
            return age ? OrderedJson(*age) : OrderedJson();
        }));
        MUST(dispatcher.bind("recording_vault_clear_lock", [](Arguments& arguments) -> CommandResult {
            return nothing_or(clear_vault_lock(roots(), arguments.text("lockPath")));
        }));
        MUST(dispatcher.bind("recording_vault_delete", [](Arguments& arguments) -> CommandResult {
            // The targets are parsed before the vault is called, so a malformed value deletes
            // nothing.
            auto targets = TRY(json::read_value<records::VaultDelete>(arguments.json("targets")));
            return nothing_or(delete_vault_recording(roots(), arguments.text("dir"), targets));
        }));
        MUST(dispatcher.bind("recording_vault_allow_playback", [](Arguments& arguments) -> CommandResult {
            // This check has to come first: a file that fails it returns here, before either grant
            // below is made.
            auto file
                = TRY(recording_file_belongs(roots(), arguments.text("manifestPath"), arguments.text("filePath")));
            // The web view loads the file through the local-file protocol from now on.
            TRY(shell::asset_scope(arguments.app()).allow_file(file));
            // Reached only once the asset scope has accepted the file, so a refusal there leaves
            // no playback grant behind.
            grant_playback(file);
            return OrderedJson(file.string());
        }));
    }

    // Everything needed from the arguments is read before the coroutine suspends; after it
    // resumes, only the upload's result is used.
    Task<CommandResult> upload_session_audio(Arguments& arguments)
    {
        UploadArguments upload;
        upload.file_path = arguments.text("filePath");
        upload.server_url = arguments.text("serverUrl");
        upload.auth_headers = arguments.text_map("authHeaders");
        upload.file_name = arguments.text("fileName");
        // A missing flag counts as false.
        upload.recording_upload = arguments.optional_boolean("recordingUpload").value_or(false);
        // To stop this upload, the page must send the same id to cancel_recording_upload.
        upload.upload_id = arguments.optional_text("uploadId");
        auto channel = arguments.channel("onProgress");
        UploadReporter reporter;
        // A page that went away misses its progress; the upload goes on.
        reporter.progress = [channel](OrderedJson message) { (void)channel.send(std::move(message)); };
        reporter.print = [](std::string_view line) { log::print_line(stdout, line); };
        auto& runtime = arguments.app().runtime();
        // Suspends until `done` is called with the URL or the error. The lambda captures by
        // reference, which works because the locals live in the coroutine's frame.
        auto uploaded
            = co_await completion_of<ErrorOr<std::string>>([&](std::function<void(ErrorOr<std::string>)> done) {
                  // No registry is passed, so the upload enters the default one,
                  // UploadRegistry::process(); the cancel command must use that same registry to
                  // find it.
                  upload_recording(runtime, runtime.clock(), std::move(upload), std::move(reporter), std::move(done));
              });
        auto url = CO_TRY(uploaded);
        co_return OrderedJson(std::move(url));
    }

    void bind_upload_commands(shell::CommandSet& dispatcher)
    {
        MUST(dispatcher.bind("upload_session_audio", upload_session_audio));
        MUST(dispatcher.bind("cancel_recording_upload", [](Arguments& arguments) -> CommandResult {
            // Answers without waiting for the upload to end; the cancelled upload reports through
            // its own pending command.
            UploadRegistry::process().cancel(arguments.text("uploadId"));
            return OrderedJson();
        }));
    }

} // namespace

// The only function here visible to other code. A new group of commands is unreachable until its
// bind function is called from here.
void bind_recordings_commands(shell::CommandSet& dispatcher)
{
    bind_vault_commands(dispatcher);
    bind_upload_commands(dispatcher);
    bind_capture_commands(dispatcher);
}

} // namespace zephrin::recordings
