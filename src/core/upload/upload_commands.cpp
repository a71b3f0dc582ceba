/*
 * Connects the interface's commands to the upload code: handlers read named arguments, call the
 * registry or the file helpers, and answer with JSON or the error that TRY passes on. An upload
 * begins in batch_upload_files, which expands the selection, stores a session in the process-wide
 * registry and then starts a task that is given the session's id. Pause, resume and cancel later
 * reach the same session through that id, so the registry is the state these handlers share.
 */
#include "core/upload/upload_commands.h"

#include "base/console.h"
#include "base/text/unicode.h"
#include "base/text/uuid.h"
#include "core/upload/embedded_files.h"
#include "core/upload/file_browsing.h"
#include "core/upload/temp_files.h"
#include "core/upload/upload_selection.h"
#include "core/upload/upload_sessions.h"
#include "core/upload/upload_task.h"
#include "core/webview_handlers/webview_handlers.h"
#include "shell/acl_fs_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/clipboard.h"
#include "shell/command_set.h"
#include "shell/invoke.h"
#include "shell/notifications.h"

#include <cstdio>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>

namespace zephrin::upload {

namespace {

    using shell::Arguments;
    using shell::CommandResult;

    void print_line(std::string_view line) { log::print_line(stdout, line); }

    // The callbacks hold the app by pointer and the caller's label by copy, and nothing of the
    // Arguments, so they can still be called after the command has returned. The app has to
    // outlive them.
    UploadEnvironment environment_of(Arguments const& arguments)
    {
        shell::App* app = &arguments.app();
        UploadEnvironment environment;
        environment.runtime = &app->runtime();
        environment.clock = &app->clock();
        // A window that went away misses its events; the upload goes on.
        environment.emit = [app, label = arguments.caller().label](std::string event, OrderedJson payload) {
            shell::Window(*app, label).emit(std::move(event), std::move(payload));
        };
        // A notice is fired and forgotten: the upload waits for no notification server,
        // and one that failed to show changes nothing about the upload.
        environment.notify = [app](std::string title, std::string body) {
            shell::notifier(*app).show({ std::move(title), std::move(body), {} }, nullptr, [](ErrorOr<uint32_t>) {});
        };
        environment.print = print_line;
        return environment;
    }

    // The copied files that still exist, each then allowed to the file-system plug-in:
    // a folder with everything below it, anything else as itself. A clipboard that
    // cannot be read holds no files.
    CommandResult read_clipboard_file_paths(Arguments& arguments)
    {
        shell::App& app = arguments.app();
        std::vector<std::string> kept;
        if (auto listed = shell::clipboard(app).read_file_paths()) {
            for (auto& path : *listed) {
                struct stat info { };
                // stat would read a path with a NUL only up to that byte and so test another file.
                // It follows links, so a link whose target is gone is dropped too.
                if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0)
                    kept.push_back(std::move(path));
            }
        }
        auto scope = shell::FsScope::of(app);
        OrderedJson list = OrderedJson::array();
        for (auto const& path : kept) {
            struct stat info { };
            // The type is looked up through links, so a link to a folder is allowed as a folder,
            // with what lies below it.
            if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                scope->allow_directory(path, shell::Recursive::Yes);
            else
                scope->allow_file(path);
            // The scope received the path's own bytes; just the listed copy is decoded, because
            // JSON text has to be valid Unicode.
            list.push_back(unicode::decode_utf8_lossy(path));
        }
        return list;
    }

    // The selection is expanded before anything is registered, so a path that cannot be read fails
    // the command and leaves no session behind. The answer goes back once the task is started,
    // without waiting for the upload.
    CommandResult batch_upload_files(Arguments& arguments)
    {
        auto prepared = TRY(prepare_upload_selection(arguments.texts("files"), print_line));
        UploadSessionState state;
        state.id = random_uuid_v4();
        state.collection = arguments.text("collection");
        state.server_url = arguments.text("serverUrl");
        // The three lists run in parallel: one index means one file in each, and begin_round reads
        // them by position. For session S the client ids are "S-0", "S-1" and so on, unique within
        // the session.
        for (size_t position = 0; position < prepared.size(); ++position) {
            state.files.push_back(std::move(prepared[position].path));
            state.relative_paths.push_back(std::move(prepared[position].relative_path));
            state.client_ids.push_back(fmt::format("{}-{}", state.id, position));
        }
        state.created_at = created_at_now();
        state.auth_headers = arguments.text_map("authHeaders");
        state.max_files_per_batch = upload_batch_size_from_env();
        state.cleanup_after_upload = arguments.optional_boolean("cleanupAfterUpload").value_or(false);
        // The id and the count are taken now because the state is moved into the registry below,
        // and both are needed for the task and the answer.
        auto id = state.id;
        uint64_t total = state.files.size();
        // Insert comes before spawn, since the task is handed the id and not the state. Insert
        // also marks the task as alive, so a start has to follow it.
        UploadSessionRegistry::process().insert(std::move(state));
        print_line(fmt::format("🚀 Starting background upload task for session: {}", id));
        spawn_upload_task(environment_of(arguments), id, TaskStart::NewSession);
        OrderedJson info;
        info["session_id"] = id;
        info["total_files"] = total;
        return info;
    }

} // namespace

void bind_upload_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("batch_upload_files", batch_upload_files));
    MUST(dispatcher.bind("pause_upload", [](Arguments& arguments) -> CommandResult {
        TRY(UploadSessionRegistry::process().pause(arguments.text("sessionId")));
        return OrderedJson();
    }));
    // A task is started when the registry says the session has none. If the old one is still alive
    // it carries on, and a second would send the same files alongside it.
    MUST(dispatcher.bind("resume_upload", [](Arguments& arguments) -> CommandResult {
        auto const& id = arguments.text("sessionId");
        auto resume = TRY(UploadSessionRegistry::process().resume(id));
        if (resume == UploadSessionRegistry::Resume::SpawnTask)
            spawn_upload_task(environment_of(arguments), id, TaskStart::Resumed);
        return OrderedJson();
    }));
    // The registry returns paths just for sessions that asked for cleanup, and an empty list for
    // an unknown id, so cancelling twice succeeds. The session is already gone from the registry
    // when its files are deleted.
    MUST(dispatcher.bind("cancel_upload", [](Arguments& arguments) -> CommandResult {
        auto files = UploadSessionRegistry::process().cancel(arguments.text("sessionId"));
        delete_uploaded_files(files);
        return OrderedJson();
    }));
    MUST(dispatcher.bind("create_temp_file", [](Arguments& arguments) -> CommandResult {
        return OrderedJson(TRY(create_temp_file(arguments.text("fileName"), arguments.bytes("content"))));
    }));
    MUST(dispatcher.bind("create_empty_temp_file", [](Arguments& arguments) -> CommandResult {
        return OrderedJson(TRY(create_empty_temp_file(arguments.text("fileName"))));
    }));
    MUST(dispatcher.bind("append_to_temp_file", [](Arguments& arguments) -> CommandResult {
        TRY(append_to_temp_file(arguments.text("filePath"), arguments.bytes("content")));
        return OrderedJson();
    }));
    MUST(dispatcher.bind("cleanup_temp_file", [](Arguments& arguments) -> CommandResult {
        TRY(cleanup_temp_file(arguments.text("filePath")));
        return OrderedJson();
    }));
    MUST(dispatcher.bind(
        "picker_get_roots", [](Arguments&) -> CommandResult { return picker_roots(picker_places_of_this_user()); }));
    MUST(dispatcher.bind("picker_list_directory",
        [](Arguments& arguments) -> CommandResult { return TRY(list_directory(arguments.text("path"))); }));
    MUST(dispatcher.bind("collect_chat_drop_paths", [](Arguments& arguments) -> CommandResult {
        // The values are matched to the struct's fields by position: files, bytes, then entries.
        // Reordering the fields would swap the limits without a compile error, as the three share
        // one type.
        DropLimits limits { arguments.unsigned_integer("maxFiles"), arguments.unsigned_integer("maxBytes"),
            arguments.unsigned_integer("maxEntries") };
        return TRY(collect_drop_paths(arguments.texts("paths"), limits));
    }));
    MUST(dispatcher.bind("open_embedded_file", [](Arguments& arguments) -> CommandResult {
        auto const* raw = arguments.raw_request();
        // The request borrows the body and headers by pointer from the raw request, so it must not
        // outlive this call. Without a raw request both pointers keep their defaults.
        EmbeddedFileRequest request;
        if (raw) {
            request.body = &raw->body;
            request.headers = &raw->headers;
        }
        shell::App& app = arguments.app();
        auto folder = app.folders().cache() / "embedded-files";
        TRY(save_and_open_embedded_file(request, folder, [&app](std::filesystem::path const& path) {
            // An absolute path, so never taken for an option of the opener.
            return webview_handlers::open_external_url(app, path.string());
        }));
        return OrderedJson();
    }));
    MUST(dispatcher.bind("read_clipboard_file_paths", read_clipboard_file_paths));
    MUST(dispatcher.bind("file_panel_available", [](Arguments&) -> CommandResult { return OrderedJson(true); }));
    MUST(dispatcher.bind(
        "get_upload_sessions", [](Arguments&) -> CommandResult { return UploadSessionRegistry::process().views(); }));
    // Answers true when no session is still before Completed, which includes having no sessions at
    // all.
    MUST(dispatcher.bind("is_safe_to_leave",
        [](Arguments&) -> CommandResult { return OrderedJson(UploadSessionRegistry::process().safe_to_leave()); }));
}

} // namespace zephrin::upload
