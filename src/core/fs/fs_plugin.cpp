#include "core/fs/fs_plugin.h"

#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/json/json_bytes.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/text/percent.h"
#include "base/text/unicode.h"
#include "core/webview_resources/webview_resources.h"
#include "shell/acl_folders.h"
#include "shell/acl_fs_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::fs_plugin {

namespace fs = std::filesystem;
using shell::ArgumentReader;
using shell::CommandResult;
using shell::TextResult;
using webview_resources::Resource;
using webview_resources::WebviewResources;

namespace {

    // A resource of a page that holds an open file. The descriptor is closed by close()
    // or with the resource, whichever comes first; a use after close fails cleanly.
    class OpenFileResource : public Resource {
    public:
        explicit OpenFileResource(UniqueFd fd)
            : m_fd(std::move(fd))
        {
        }
        void close() override
        {
            std::lock_guard lock(m_mutex);
            m_fd.reset();
        }

    protected:
        std::mutex m_mutex;
        UniqueFd m_fd;
    };

    // An open file a page writes to.
    class FileResource final : public OpenFileResource {
    public:
        using OpenFileResource::OpenFileResource;
        std::string_view name() const override { return "plugin-fs:file"; }

        ErrorOr<size_t> write(std::string_view data)
        {
            std::lock_guard lock(m_mutex);
            if (!m_fd)
                return make_error("the file is closed");
            if (auto written = write_all(m_fd.get(), data); !written)
                return make_error(written.error().with_context("failed to write to file: "));
            return data.size();
        }
    };

    // Reads a text file line by line for read_text_file_lines_next.
    class LineReader final : public OpenFileResource {
    public:
        using OpenFileResource::OpenFileResource;
        std::string_view name() const override { return "plugin-fs:lines"; }

        // The next line without its end ("\n" or "\r\n"); nothing at the end of the file.
        ErrorOr<std::optional<std::string>> next()
        {
            std::lock_guard lock(m_mutex);
            while (true) {
                if (size_t end = m_buffer.find('\n'); end != std::string::npos) {
                    std::string line = m_buffer.substr(0, end);
                    m_buffer.erase(0, end + 1);
                    if (line.ends_with('\r'))
                        line.pop_back();
                    return std::optional<std::string>(std::move(line));
                }
                if (!m_fd || m_ended) {
                    if (m_buffer.empty())
                        return std::optional<std::string> {};
                    return std::optional<std::string>(std::exchange(m_buffer, {}));
                }
                char chunk[16 * 1024];
                ssize_t n = ::read(m_fd.get(), chunk, sizeof chunk);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return make_error(Error::from_errno("failed to read line", errno));
                }
                if (n == 0)
                    m_ended = true;
                m_buffer.append(chunk, static_cast<size_t>(n));
            }
        }

    private:
        bool m_ended = false;
        std::string m_buffer;
    };

    // The options object of a call, read leniently: what is not of its type is left out.
    class Options {
    public:
        explicit Options(shell::Arguments const& arguments)
            : m_all(arguments.json("options"))
        {
        }
        Json const& all() const
        {
            static Json const empty = Json::object();
            return m_all.is_object() ? m_all : empty;
        }
        bool option(std::string_view key, bool fallback) const
        {
            auto const& options = all();
            auto found = options.find(key);
            return found != options.end() && found->is_boolean() ? found->get<bool>() : fallback;
        }
        std::optional<mode_t> mode() const
        {
            auto const& options = all();
            auto found = options.find("mode");
            if (found == options.end() || !found->is_number_unsigned() || found->get<uint64_t>() > 07777)
                return std::nullopt;
            return static_cast<mode_t>(found->get<uint64_t>());
        }

    private:
        Json const& m_all;
    };

    // The path a call names, joined to its base folder and judged by the scope.
    ErrorOr<fs::path> checked_path(shell::Arguments const& arguments)
    {
        std::string path = arguments.text("path");
        // The system would cut the path at the NUL and reach another file than the one judged.
        if (path.find('\0') != std::string::npos)
            return make_error(arguments.invalid("path", "the path contains a NUL character"));
        if (path.starts_with("file://"))
            path = percent_decode(std::string_view(path).substr(7));
        auto scope = shell::FsScope::of(arguments.app());
        auto const& options = Options(arguments).all();
        if (auto base = options.find("baseDir"); base != options.end() && !base->is_null()) {
            std::optional<shell::BaseDirectory> directory;
            if (base->is_number_unsigned())
                directory = shell::base_directory_from_number(base->get<uint64_t>());
            else if (base->is_string())
                directory = shell::base_directory_from_name(base->get<std::string>());
            if (!directory)
                return make_error(arguments.invalid("options", "unknown base directory"));
            if (!fs::path(path).is_absolute())
                path = (scope->folder(*directory) / path).string();
        }
        auto checked = scope->check(path, arguments.scopes());
        if (!checked)
            return make_error(std::move(checked.error()));
        return std::move(*checked);
    }

    // The bytes to write: the raw body, a text, or an array of byte values.
    class DataArgument {
    public:
        static ErrorOr<DataArgument> of(shell::Arguments const& arguments)
        {
            DataArgument data;
            if (auto const* raw = arguments.raw_request()) {
                data.m_borrowed = std::string_view(reinterpret_cast<char const*>(raw->body.data()), raw->body.size());
                return data;
            }
            Json const& value = arguments.json("data");
            if (value.is_string()) {
                data.m_borrowed = value.get_ref<std::string const&>();
                return data;
            }
            if (!arguments.present("data"))
                return std::unexpected(arguments.missing("data"));
            auto bytes = TRY(arguments.bytes_in("data", value));
            data.m_owned = std::string(bytes.begin(), bytes.end());
            return data;
        }
        std::string_view view() const { return m_owned ? std::string_view(*m_owned) : m_borrowed; }

    private:
        // Bytes sent as an array of numbers; a text or a raw body is borrowed from the call.
        std::optional<std::string> m_owned;
        std::string_view m_borrowed;
    };

    // What a path names when that is neither a regular file nor a folder.
    std::optional<std::string_view> special_file_kind(mode_t mode)
    {
        if (S_ISFIFO(mode))
            return "a named pipe";
        if (S_ISSOCK(mode))
            return "a socket";
        if (S_ISCHR(mode) || S_ISBLK(mode))
            return "a device";
        return std::nullopt;
    }

    std::unexpected<Error> not_a_regular_file(fs::path const& path, std::string_view what, std::string_view kind)
    {
        return make_error(
            fmt::format("failed to {} at path: {} with error: it is {}, not a regular file", what, path.string(), kind),
            ErrorKind::InvalidInput);
    }

    // Opens a regular file. A named pipe, socket or device is refused: reading a pipe
    // without a writer, or opening one for writing without a reader, would hold a pool
    // thread forever. The path is looked at before the open, so nothing is opened at
    // all, and the descriptor again after it (opened without blocking), in case the
    // path was replaced in between.
    ErrorOr<UniqueFd> open_path(fs::path const& path, int flags, mode_t mode, std::string_view what)
    {
        auto failed = [&](int error) {
            return make_error(
                Error::from_errno(fmt::format("failed to {} at path: {} with error", what, path.string()), error));
        };
        auto refuse = [&](std::string_view kind) { return not_a_regular_file(path, what, kind); };
        struct stat info { };
        if (::stat(path.c_str(), &info) == 0) {
            if (auto kind = special_file_kind(info.st_mode))
                return refuse(*kind);
        }
        UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
        if (!fd)
            return failed(errno);
        if (::fstat(fd.get(), &info) != 0)
            return failed(errno);
        if (auto kind = special_file_kind(info.st_mode))
            return refuse(*kind);
        if (int status = ::fcntl(fd.get(), F_GETFL); status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0)
            return failed(errno);
        return fd;
    }

    // The largest file a page reads whole. A page hands the program at most 100 MiB in
    // one body (an embedded file), and a read back is held to the same: the answer of
    // read_file, one number per byte, is about four times the file.
    constexpr uint64_t MAX_WHOLE_READ = 100 * 1024 * 1024;

    // A whole file through the capped reader. A named pipe, socket or device is refused
    // with the plug-in's own text before anything is opened; what is swapped in for the
    // file after that look is refused by the reader itself, which never waits either.
    ErrorOr<std::string> read_whole_file(fs::path const& path)
    {
        struct stat info { };
        if (::stat(path.c_str(), &info) == 0) {
            if (auto kind = special_file_kind(info.st_mode))
                return not_a_regular_file(path, "open file", *kind);
        }
        auto content = read_file_at_most(path, MAX_WHOLE_READ);
        if (content)
            return std::move(*content);
        int error = content.error().os_error;
        if (error == EFBIG)
            return make_error(
                fmt::format("failed to read file at path: {} with error: the file is larger than {} bytes",
                    path.string(), MAX_WHOLE_READ),
                ErrorKind::InvalidInput);
        // A folder opens and fails at its first read, as it always has.
        std::string_view step = error == EISDIR ? "read file" : "open file";
        return make_error(
            Error::from_errno(fmt::format("failed to {} at path: {} with error", step, path.string()), error));
    }

    // A file's bytes as the JSON array of numbers the page reads, written straight into
    // text: a tree of one JSON number per byte would take fifty times the file's size.
    TextResult read_file_as_numbers(fs::path const& path)
    {
        std::string content = TRY(read_whole_file(path));
        std::string out;
        json::append_byte_numbers(out, std::span(reinterpret_cast<uint8_t const*>(content.data()), content.size()));
        return shell::JsonText { std::move(out) };
    }

    // A file's text as one JSON string; bytes that are no UTF-8 become U+FFFD.
    TextResult read_file_as_text(fs::path const& path)
    {
        std::string content = TRY(read_whole_file(path));
        std::string out;
        // The quotation marks, and room for some escapes before the string must grow.
        out.reserve(content.size() + content.size() / 16 + 2);
        json::append_quoted(out, content);
        return shell::JsonText { std::move(out) };
    }

    OrderedJson time_ms(struct timespec const& time)
    {
        return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
    }

    OrderedJson file_info(struct stat const& info, bool symlink)
    {
        return OrderedJson {
            { "isFile", S_ISREG(info.st_mode) },
            { "isDirectory", S_ISDIR(info.st_mode) },
            { "isSymlink", symlink },
            { "size", info.st_size },
            { "mtime", time_ms(info.st_mtim) },
            { "atime", time_ms(info.st_atim) },
            { "birthtime", nullptr },
            { "readonly", (info.st_mode & 0222) == 0 },
            { "fileAttributes", nullptr },
            { "dev", info.st_dev },
            { "ino", info.st_ino },
            { "mode", info.st_mode },
            { "nlink", info.st_nlink },
            { "uid", info.st_uid },
            { "gid", info.st_gid },
            { "rdev", info.st_rdev },
            { "blksize", info.st_blksize },
            { "blocks", info.st_blocks },
        };
    }

    uint32_t rid_argument(shell::Arguments const& arguments)
    {
        return static_cast<uint32_t>(arguments.unsigned_integer("rid"));
    }

    CommandResult write_whole(shell::Arguments& arguments)
    {
        auto path = TRY(checked_path(arguments));
        auto data = TRY(DataArgument::of(arguments));
        Options options(arguments);
        int flags = O_WRONLY;
        if (options.option("append", false))
            flags |= O_APPEND;
        else
            flags |= O_TRUNC;
        if (options.option("createNew", false))
            flags |= O_CREAT | O_EXCL;
        else if (options.option("create", true))
            flags |= O_CREAT;
        auto fd = TRY(open_path(path, flags, options.mode().value_or(0644), "write file"));
        FileResource file(std::move(fd));
        TRY(file.write(data.view()));
        return OrderedJson(nullptr);
    }

    CommandResult make_directory(fs::path const& path, Options const& arguments)
    {
        auto failed = [&](int error) {
            return make_error(Error::from_errno(
                fmt::format("failed to create directory at path: {} with error", path.string()), error));
        };
        mode_t mode = arguments.mode().value_or(0777);
        if (!arguments.option("recursive", false)) {
            if (::mkdir(path.c_str(), mode) != 0)
                return failed(errno);
            return OrderedJson(nullptr);
        }
        // Each folder made on the way gets the mode, as mkdir -p -m would.
        fs::path made;
        for (auto const& part : path) {
            made /= part;
            if (::mkdir(made.c_str(), mode) != 0 && errno != EEXIST)
                return failed(errno);
        }
        if (!fs::is_directory(path))
            return failed(EEXIST);
        return OrderedJson(nullptr);
    }

    CommandResult open_file(fs::path const& path, Options const& arguments,
        std::shared_ptr<WebviewResources> const& resources, std::string const& label)
    {
        bool read = arguments.option("read", false);
        bool write = arguments.option("write", false);
        bool append = arguments.option("append", false);
        bool truncate = arguments.option("truncate", false);
        bool create = arguments.option("create", false);
        bool create_new = arguments.option("createNew", false);
        if (!read && !write && !append)
            read = true;
        int flags = (read && (write || append)) ? O_RDWR : (write || append) ? O_WRONLY : O_RDONLY;
        if (append)
            flags |= O_APPEND;
        if (truncate)
            flags |= O_TRUNC;
        if (create_new)
            flags |= O_CREAT | O_EXCL;
        else if (create)
            flags |= O_CREAT;
        auto fd = TRY(open_path(path, flags, arguments.mode().value_or(0644), "open file"));
        return OrderedJson(resources->add(label, std::make_shared<FileResource>(std::move(fd))));
    }

    CommandResult read_directory(fs::path const& path)
    {
        std::error_code error;
        fs::directory_iterator entries(path, error);
        if (error)
            return make_error(
                fmt::format("failed to read directory at path: {} with error: {}", path.string(), error.message()));
        OrderedJson listed = OrderedJson::array();
        for (auto const& entry : entries) {
            std::error_code ignored;
            listed.push_back(OrderedJson {
                { "name", unicode::decode_utf8_lossy(entry.path().filename().string()) },
                { "isDirectory", entry.is_directory(ignored) },
                { "isFile", entry.is_regular_file(ignored) },
                { "isSymlink", entry.is_symlink(ignored) },
            });
        }
        return listed;
    }

    CommandResult write(shell::Arguments& arguments)
    {
        auto file = WebviewResources::of(arguments.app())
                        ->get_as<FileResource>(arguments.caller().label, rid_argument(arguments));
        if (!file)
            return make_error("BadResource: the file is not open");
        auto data = TRY(DataArgument::of(arguments));
        return OrderedJson(TRY(file->write(data.view())));
    }

    CommandResult read_text_file_lines_next(shell::Arguments& arguments)
    {
        auto resources = WebviewResources::of(arguments.app());
        std::string const& label = arguments.caller().label;
        uint32_t rid = rid_argument(arguments);
        auto reader = resources->get_as<LineReader>(label, rid);
        if (!reader)
            return make_error("BadResource: the line reader is not open");
        auto line = TRY(reader->next());
        if (!line) {
            // The end of the file releases the reader; the page is done with it.
            resources->close(label, rid);
            return OrderedJson(nullptr);
        }
        return OrderedJson(unicode::decode_utf8_lossy(*line));
    }

    // A body over the path a call names, once the scope has admitted it.
    template<typename Operation> auto on_path(Operation operation)
    {
        return [operation](shell::Arguments& arguments) -> CommandResult {
            auto path = TRY(checked_path(arguments));
            return operation(path, arguments);
        };
    }

    CommandResult exists(fs::path const& path, shell::Arguments&)
    {
        std::error_code error;
        bool exists = fs::exists(path, error);
        return OrderedJson(exists && !error);
    }

    CommandResult read_text_file_lines(fs::path const& path, shell::Arguments& arguments)
    {
        auto fd = TRY(open_path(path, O_RDONLY, 0, "open file"));
        return OrderedJson(WebviewResources::of(arguments.app())
                               ->add(arguments.caller().label, std::make_shared<LineReader>(std::move(fd))));
    }

    CommandResult stat_path(fs::path const& path, shell::Arguments&)
    {
        struct stat info { };
        if (::stat(path.c_str(), &info) != 0)
            return make_error(
                Error::from_errno(fmt::format("failed to get metadata of path: {} with error", path.string()), errno));
        struct stat link_info { };
        bool symlink = ::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
        return file_info(info, symlink);
    }

    using namespace shell::params;

    // The options are read leniently by the bodies: what is not of its type is left out.
    constexpr shell::Param ON_PATH[] = { text("path"), optional_any_json("options") };
    constexpr shell::Param ON_RESOURCE[] = { u32("rid") };
    // The write commands also take a raw body, whose path, options and resource id
    // travel in the request's headers.
    constexpr shell::Param WRITE[] = { u32("rid"), optional_any_json("data"), RAW_REQUEST };
    constexpr shell::Param WRITE_WHOLE[]
        = { text("path"), optional_any_json("options"), optional_any_json("data"), RAW_REQUEST };

    // File work is short and runs on the blocking pool.
    constexpr shell::CommandSpec FS_COMMANDS[] = {
        { "exists", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "mkdir", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "open", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "read_dir", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "read_file", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "read_text_file", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "read_text_file_lines", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "read_text_file_lines_next", ON_RESOURCE, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "stat", ON_PATH, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "write", WRITE, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "write_file", WRITE_WHOLE, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
        { "write_text_file", WRITE_WHOLE, shell::Mode::Blocking, shell::Owner::FilesAndUpload },
    };

} // namespace

void FsPlugin::setup(shell::App& app)
{
    (void)WebviewResources::of(app);
    (void)shell::FsScope::of(app);
}

FsPlugin::FsPlugin()
    : m_commands(FS_COMMANDS)
{
    MUST(m_commands.bind("exists", on_path(exists)));
    MUST(m_commands.bind("mkdir", on_path([](fs::path const& path, shell::Arguments& arguments) {
        return make_directory(path, Options(arguments));
    })));
    MUST(m_commands.bind("open", on_path([](fs::path const& path, shell::Arguments& arguments) {
        return open_file(path, Options(arguments), WebviewResources::of(arguments.app()), arguments.caller().label);
    })));
    MUST(m_commands.bind(
        "read_dir", on_path([](fs::path const& path, shell::Arguments&) { return read_directory(path); })));
    // The whole contents of a file; the answer is written as text, never as a tree.
    MUST(m_commands.bind("read_file",
        [](shell::Arguments& arguments) -> TextResult { return read_file_as_numbers(TRY(checked_path(arguments))); }));
    MUST(m_commands.bind("read_text_file",
        [](shell::Arguments& arguments) -> TextResult { return read_file_as_text(TRY(checked_path(arguments))); }));
    MUST(m_commands.bind("read_text_file_lines", on_path(read_text_file_lines)));
    MUST(m_commands.bind("read_text_file_lines_next", read_text_file_lines_next));
    MUST(m_commands.bind("stat", on_path(stat_path)));
    MUST(m_commands.bind("write", write));
    MUST(m_commands.bind("write_file", write_whole));
    MUST(m_commands.bind("write_text_file", write_whole));
}

void FsPlugin::on_page_load(shell::App& app, shell::PageLoadEvent const& event)
{
    if (event.started)
        WebviewResources::of(app)->close_all(event.window_label, RESOURCE_PREFIX);
}

void FsPlugin::on_window_destroyed(shell::App& app, std::string_view label)
{
    WebviewResources::of(app)->close_all(label, RESOURCE_PREFIX);
}

} // namespace zephrin::fs_plugin
