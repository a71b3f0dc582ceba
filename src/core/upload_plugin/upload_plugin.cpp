#include "core/upload_plugin/upload_plugin.h"

#include "base/async/task.h"
#include "base/async/thread_checker.h"
#include "base/files/fd.h"
#include "base/http/http_async.h"
#include "shell/access.h"
#include "shell/acl_fs_scope.h"
#include "shell/acl_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zephrin::upload_plugin {

namespace fs = std::filesystem;
using shell::CommandResult;

namespace {

    std::unexpected<Error> failure(std::string text) { return make_error(std::move(text)); }

    // Reports progress at most every 100 ms, and always at the end.
    class Progress {
    public:
        Progress(std::optional<shell::Channel> channel, uint64_t total)
            : m_channel(std::move(channel))
            , m_total(total)
            , m_start(std::chrono::steady_clock::now())
            , m_last(m_start)
        {
        }

        void advance(uint64_t bytes, bool final = false)
        {
            m_done += bytes;
            m_pending += bytes;
            auto now = std::chrono::steady_clock::now();
            if (!m_channel || (!final && now - m_last < std::chrono::milliseconds(100)))
                return;
            double seconds = std::chrono::duration<double>(now - m_start).count();
            m_channel->send(Json {
                { "progress", m_pending },
                { "progressTotal", m_done },
                { "total", m_total },
                { "transferSpeed", seconds > 0 ? static_cast<uint64_t>(m_done / seconds) : m_done },
            });
            m_pending = 0;
            m_last = now;
        }

    private:
        std::optional<shell::Channel> m_channel;
        uint64_t m_total;
        uint64_t m_done = 0;
        uint64_t m_pending = 0;
        std::chrono::steady_clock::time_point m_start;
        std::chrono::steady_clock::time_point m_last;
    };

    std::unexpected<Error> forbidden(std::string_view path)
    {
        return make_error(fmt::format("forbidden path: {}", path), ErrorKind::PermissionDenied);
    }

    enum class Access {
        Read,
        Write,
    };

    // The file-system scope that judges a transfer's path. The grants of this plug-in carry
    // no path entries of their own; then the path is judged by the scope the file-system
    // plug-in's calls from the same page get (its read_file for an upload, its write_file
    // for a download), so a transfer reaches exactly the files that plug-in would. A page
    // that may not use that command reaches no file.
    ErrorOr<std::shared_ptr<shell::CallScopes const>> path_scopes(
        shell::Arguments const& arguments, Access access, std::string_view path)
    {
        // The call's own scopes live as long as its arguments, which outlive the judging:
        // held without a share of their ownership.
        if (auto const* own = arguments.scopes(); own && !(own->allowed().paths.empty() && own->denied().paths.empty()))
            return std::shared_ptr<shell::CallScopes const>(std::shared_ptr<shell::CallScopes const>(), own);
        auto const& control = arguments.app().context().access;
        if (!control)
            return forbidden(path);
        auto scopes = control->check_plugin_call(
            access == Access::Read ? "plugin:fs|read_file" : "plugin:fs|write_file", arguments.caller());
        if (!scopes)
            return forbidden(path);
        return std::move(*scopes);
    }

    // Where the descriptor's file really is: the kernel's own record of its path, every
    // link resolved.
    std::optional<fs::path> opened_path(UniqueFd const& descriptor)
    {
        std::error_code error;
        fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", descriptor.get()), error);
        if (error)
            return std::nullopt;
        return path;
    }

    // Judges a transfer's path as the file-system plug-in judges its own (deny entries
    // first, then its allow entries and the files picked in a dialog, the path as
    // written and after its links resolve) and answers the path with every link
    // resolved, the last component's too: the file that was judged is the one used.
    ErrorOr<fs::path> judged_path(shell::Arguments const& arguments, std::string const& text, Access access)
    {
        // The system would end the path at a NUL, so the path judged would not be the
        // path used.
        if (text.find('\0') != std::string::npos)
            return forbidden(text);
        auto scopes = TRY(path_scopes(arguments, access, text));
        auto scope = shell::FsScope::of(arguments.app());
        auto written = scope->check(text, scopes.get());
        if (!written)
            return make_error(std::move(written.error()));
        std::error_code error;
        fs::path resolved = fs::weakly_canonical(*written, error);
        if (error)
            return forbidden(text);
        return resolved;
    }

    // Opens the file to upload. The file must be a regular file (a device or a pipe has no
    // end to send), and the descriptor must lead to the path that was judged: a link
    // changed in between is refused.
    ErrorOr<UniqueFd> open_upload(shell::Arguments const& arguments, std::string const& text)
    {
        fs::path path = TRY(judged_path(arguments, text, Access::Read));
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
        if (!file)
            return failure(fmt::format("failed to open file {}: {}", text, os_error_text(errno)));
        struct stat status { };
        if (::fstat(file.get(), &status) != 0)
            return failure(fmt::format("failed to open file {}: {}", text, os_error_text(errno)));
        if (!S_ISREG(status.st_mode))
            return failure(fmt::format("failed to open file {}: not a regular file", text));
        if (opened_path(file) != path)
            return forbidden(text);
        return file;
    }

    ErrorOr<std::string> read_all(UniqueFd const& file, std::string const& text)
    {
        std::string body;
        char chunk[64 * 1024];
        while (true) {
            ssize_t n = ::read(file.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return failure(fmt::format("failed to read file {}: {}", text, os_error_text(errno)));
            }
            if (n == 0)
                return body;
            body.append(chunk, static_cast<size_t>(n));
        }
    }

    // The place a download is written to: the folder, held open so that the temporary
    // file and the final rename happen in the folder that was judged, and the name in it.
    struct Destination {
        UniqueFd folder;
        std::string name;
    };

    ErrorOr<Destination> download_destination(shell::Arguments const& arguments, std::string const& text)
    {
        fs::path path = TRY(judged_path(arguments, text, Access::Write));
        std::string name = path.filename().string();
        if (name.empty() || name == "." || name == "..")
            return failure(fmt::format("failed to create file {}: not a file name", text));
        UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!folder)
            return failure(fmt::format("failed to create file {}: {}", text, os_error_text(errno)));
        if (opened_path(folder) != path.parent_path())
            return forbidden(text);
        return Destination { std::move(folder), std::move(name) };
    }

    // A new file beside the destination, made for this download alone (never an existing
    // file or a link someone placed there).
    ErrorOr<std::pair<UniqueFd, std::string>> create_temporary(Destination const& destination, std::string const& text)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::string name = attempt == 0 ? fmt::format("{}.part-{}", destination.name, ::getpid())
                                            : fmt::format("{}.part-{}-{}", destination.name, ::getpid(), attempt);
            int fd = ::openat(
                destination.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0)
                return std::pair { UniqueFd(fd), std::move(name) };
            if (errno != EEXIST)
                return failure(fmt::format("failed to create file {}: {}", text, os_error_text(errno)));
        }
        return failure(fmt::format("failed to create file {}: no free temporary name", text));
    }

    // The transfer's request, file and progress channel, read the same way for both.
    struct Transfer {
        http::Request request;
        std::string const& file;
        std::optional<shell::Channel> channel;
    };

    ErrorOr<Transfer> transfer_of(shell::Arguments const& arguments)
    {
        std::string const& file = arguments.text("filePath");
        if (file.empty())
            return std::unexpected(arguments.invalid("filePath", "expected a path"));
        http::Request request;
        request.url = arguments.text("url");
        for (auto const& [name, value] : arguments.headers("headers"))
            request.headers.push_back({ name, value });
        return Transfer { std::move(request), file, arguments.channel_in(arguments.json("onProgress")) };
    }

    // Runs on the blocking pool (it reads the file); the request then waits on the
    // runtime and the call is answered from its end.
    Task<CommandResult> upload(shell::Arguments& arguments)
    {
        auto transfer = CO_TRY(transfer_of(arguments));
        auto const& text = transfer.file;
        auto file = CO_TRY(open_upload(arguments, text));
        auto body = CO_TRY(read_all(file, text));
        file.reset();
        uint64_t size = body.size();
        transfer.request.method = http::Method::Post;
        transfer.request.body = std::move(body);
        Progress progress(std::move(transfer.channel), size);
        auto& runtime = arguments.app().runtime();
        using Response = ErrorOr<http::Response>;
        auto response = co_await completion_of<Response>([&](std::function<void(Response)> done) {
            http::start(runtime, std::move(transfer.request), runtime.make_sequence(), std::move(done));
        });
        if (!response)
            co_return failure(response.error().message);
        progress.advance(size, true);
        if (response->status < 200 || response->status > 299)
            co_return failure(fmt::format("upload failed with status code {}", response->status));
        co_return Json(response->body);
    }

    using Answer = std::function<void(CommandResult)>;

    // A download into a temporary file beside its destination. The body's pieces are
    // written on the blocking pool one write at a time, the transfer paused meanwhile;
    // the end (flush and rename) waits for the last write. Lives on `sequence`.
    struct Download : std::enable_shared_from_this<Download> {
        Download(Runtime& runtime, Destination destination, UniqueFd file, std::string temporary, std::string text,
            std::optional<shell::Channel> channel, Answer answer)
            : runtime(runtime)
            , sequence(runtime.make_sequence())
            , destination(std::move(destination))
            , file(std::move(file))
            , temporary(std::move(temporary))
            , text(std::move(text))
            , channel(std::move(channel))
            , answer(std::move(answer))
        {
        }

        Runtime& runtime;
        Sequence sequence;
        Destination destination;
        UniqueFd file;
        std::string temporary;
        std::string text;
        std::optional<shell::Channel> channel;
        Answer answer;
        std::optional<Progress> progress;
        int status = 0;
        bool written = true;
        std::string pending;
        bool writing = false;
        std::optional<ErrorOr<http::Response>> ended;
        http::RequestHandle handle;

        bool refused() const { return status != 0 && (status < 200 || status > 299); }

        void start(http::Request request)
        {
            ASSERT_ON_SEQUENCE(sequence);
            auto self = shared_from_this();
            http::Handlers handlers;
            handlers.on_head = [self](http::ResponseHead const& head) {
                self->status = head.status;
                uint64_t total = 0;
                if (auto length = head.header("content-length"))
                    total = std::strtoull(length->c_str(), nullptr, 10);
                self->progress.emplace(self->channel, total);
                if (self->refused())
                    self->handle.cancel();
            };
            handlers.on_chunk = [self](std::string chunk) {
                if (self->refused() || !self->written)
                    return;
                self->pending += chunk;
                if (!self->writing)
                    self->write_next();
            };
            handle = http::start(
                runtime, std::move(request), sequence,
                [self](ErrorOr<http::Response> result) {
                    self->ended = std::move(result);
                    if (!self->writing)
                        self->finish();
                },
                std::move(handlers));
        }

        void write_next()
        {
            ASSERT_ON_SEQUENCE(sequence);
            writing = true;
            handle.pause();
            auto self = shared_from_this();
            runtime.run_blocking(
                [self, data = std::exchange(pending, {})] {
                    return std::pair(write_all(self->file.get(), data).has_value(), static_cast<uint64_t>(data.size()));
                },
                sequence,
                [self](std::pair<bool, uint64_t> done) {
                    self->writing = false;
                    self->written = self->written && done.first;
                    if (self->progress)
                        self->progress->advance(done.second);
                    if (!self->written)
                        self->handle.cancel();
                    else if (!self->pending.empty())
                        return self->write_next();
                    self->handle.resume();
                    if (self->ended)
                        self->finish();
                });
        }

        void finish()
        {
            auto self = shared_from_this();
            runtime.run_blocking([self] { return self->conclude(); }, sequence,
                [self](CommandResult result) { self->answer(std::move(result)); });
        }

        // On the blocking pool, once every write is done.
        CommandResult conclude()
        {
            int folder = destination.folder.get();
            auto discard = [&] { ::unlinkat(folder, temporary.c_str(), 0); };
            if (refused()) {
                discard();
                return failure(fmt::format("download failed with status code {}", status));
            }
            if (!*ended && written) {
                discard();
                return failure(ended->error().message);
            }
            // A failed write may show only at fsync on some file systems.
            written = written && ::fsync(file.get()) == 0;
            file.reset();
            if (!written) {
                discard();
                return failure(fmt::format("failed to write file {}", text));
            }
            if (progress)
                progress->advance(0, true);
            // Renamed within the folder that was judged; a link put at the name meanwhile
            // is replaced, not followed.
            if (::renameat(folder, temporary.c_str(), folder, destination.name.c_str()) != 0) {
                int error = errno;
                discard();
                return failure(fmt::format("failed to write file {}: {}", text, os_error_text(error)));
            }
            return Json(nullptr);
        }
    };

    Task<CommandResult> download(shell::Arguments& arguments)
    {
        auto transfer = CO_TRY(transfer_of(arguments));
        if (Json const& body = arguments.json("body"); body.is_string()) {
            transfer.request.method = http::Method::Post;
            transfer.request.body = body.get<std::string>();
        }
        auto const& text = transfer.file;
        auto destination = CO_TRY(download_destination(arguments, text));
        auto created = CO_TRY(create_temporary(destination, text));
        auto& runtime = arguments.app().runtime();
        co_return co_await completion_of<CommandResult>([&](std::function<void(CommandResult)> done) {
            auto download = std::make_shared<Download>(runtime, std::move(destination), std::move(created.first),
                std::move(created.second), text, std::move(transfer.channel), std::move(done));
            download->sequence.post(
                [download, request = std::move(transfer.request)]() mutable { download->start(std::move(request)); });
        });
    }

    using namespace shell::params;

    // A progress value that is no channel is read past: the progress then goes nowhere.
    constexpr shell::Param UPLOAD[]
        = { text("url"), text("filePath"), optional_any_json("onProgress"), optional_headers("headers") };
    // A body that is no text is read past: the request is then a GET.
    constexpr shell::Param DOWNLOAD[] = { text("url"), text("filePath"), optional_any_json("onProgress"),
        optional_headers("headers"), optional_any_json("body") };
    // Files are opened and read on the blocking pool; the request then waits on the runtime.
    constexpr shell::CommandSpec UPLOAD_COMMANDS[] = {
        { "download", DOWNLOAD, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "upload", UPLOAD, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
    };

} // namespace

UploadPlugin::UploadPlugin()
    : m_commands(UPLOAD_COMMANDS)
{
    MUST(m_commands.bind("upload", upload));
    MUST(m_commands.bind("download", download));
}

} // namespace zephrin::upload_plugin
