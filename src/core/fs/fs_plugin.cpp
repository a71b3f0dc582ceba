#include "core/fs/fs_plugin.h"

#include "base/percent.h"

#include "base/unicode.h"
#include "core/webview_resources/plugin_task.h"
#include "core/webview_resources/webview_resources.h"
#include "shell/acl_folders.h"
#include "shell/acl_fs_scope.h"
#include "shell/app.h"
#include "shell/plugin_arguments.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::fs_plugin {

namespace fs = std::filesystem;
using webview_resources::CommandResult;
using webview_resources::Resource;
using webview_resources::WebviewResources;

namespace {

    std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

    std::string os_error(int number) { return fmt::format("{} (os error {})", std::strerror(number), number); }

    // An open file of a page. The descriptor is closed by close() or with the resource,
    // whichever comes first; a write after close fails cleanly.
    class FileResource final : public Resource {
    public:
        explicit FileResource(int fd)
            : m_fd(fd)
        {
        }
        ~FileResource() override { close(); }
        std::string_view name() const override { return "plugin-fs:file"; }
        void close() override
        {
            std::lock_guard lock(m_mutex);
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }

        std::expected<size_t, std::string> write(std::string_view data)
        {
            std::lock_guard lock(m_mutex);
            if (m_fd < 0)
                return failure("the file is closed");
            size_t written = 0;
            while (written < data.size()) {
                ssize_t n = ::write(m_fd, data.data() + written, data.size() - written);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return failure(fmt::format("failed to write to file: {}", os_error(errno)));
                }
                written += static_cast<size_t>(n);
            }
            return written;
        }

    private:
        std::mutex m_mutex;
        int m_fd;
    };

    // Reads a text file line by line for read_text_file_lines_next.
    class LineReader final : public Resource {
    public:
        explicit LineReader(int fd)
            : m_fd(fd)
        {
        }
        ~LineReader() override { close(); }
        std::string_view name() const override { return "plugin-fs:lines"; }
        void close() override
        {
            std::lock_guard lock(m_mutex);
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
        }

        // The next line without its end ("\n" or "\r\n"); nothing at the end of the file.
        std::expected<std::optional<std::string>, std::string> next()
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
                if (m_fd < 0 || m_ended) {
                    if (m_buffer.empty())
                        return std::optional<std::string> {};
                    return std::optional<std::string>(std::exchange(m_buffer, {}));
                }
                char chunk[16 * 1024];
                ssize_t n = ::read(m_fd, chunk, sizeof chunk);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return failure(fmt::format("failed to read line: {}", os_error(errno)));
                }
                if (n == 0)
                    m_ended = true;
                m_buffer.append(chunk, static_cast<size_t>(n));
            }
        }

    private:
        std::mutex m_mutex;
        int m_fd;
        bool m_ended = false;
        std::string m_buffer;
    };

    // The arguments of one call, from a JSON object or, for the write commands, from a raw
    // body whose path, options and resource id travel in the "path", "options" and "rid"
    // headers.
    struct CallArguments {
        Json object = Json::object();
        std::optional<std::string> raw_data;

        static CallArguments of(shell::InvokeCall const& call)
        {
            CallArguments arguments;
            if (auto const* json = std::get_if<Json>(&call.payload); json && json->is_object()) {
                arguments.object = *json;
            } else if (auto const* raw = std::get_if<shell::RawPayload>(&call.payload)) {
                arguments.raw_data = std::string(raw->body.begin(), raw->body.end());
                if (auto path = raw->headers.find("path"); path != raw->headers.end())
                    arguments.object["path"] = percent_decode(path->second);
                if (auto rid = raw->headers.find("rid"); rid != raw->headers.end()) {
                    Json parsed = Json::parse(rid->second, nullptr, false);
                    if (parsed.is_number_unsigned())
                        arguments.object["rid"] = std::move(parsed);
                }
                if (auto options = raw->headers.find("options"); options != raw->headers.end()) {
                    Json parsed = Json::parse(percent_decode(options->second), nullptr, false);
                    if (!parsed.is_discarded())
                        arguments.object["options"] = std::move(parsed);
                }
            }
            return arguments;
        }

        Json const& options() const
        {
            static Json const empty = Json::object();
            auto found = object.find("options");
            return found != object.end() && found->is_object() ? *found : empty;
        }
        bool option(std::string_view key, bool fallback) const
        {
            auto const& all = options();
            auto found = all.find(key);
            return found != all.end() && found->is_boolean() ? found->get<bool>() : fallback;
        }
        std::optional<mode_t> mode() const
        {
            auto const& all = options();
            auto found = all.find("mode");
            if (found == all.end() || !found->is_number_unsigned() || found->get<uint64_t>() > 07777)
                return std::nullopt;
            return static_cast<mode_t>(found->get<uint64_t>());
        }
    };

    std::string invalid(std::string_view command, std::string_view key, std::string_view reason)
    {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
    }

    // The path a call names, joined to its base folder and judged by the scope.
    std::expected<fs::path, std::string> checked_path(shell::InvokeCall const& call, std::string_view command,
        CallArguments const& arguments, std::string_view key = "path")
    {
        auto found = arguments.object.find(key);
        if (found == arguments.object.end())
            return failure(invalid(command, key, fmt::format("command {} missing required key {}", command, key)));
        if (!found->is_string())
            return failure(invalid(command, key, "expected a string"));
        std::string path = found->get<std::string>();
        if (path.starts_with("file://"))
            path = percent_decode(std::string_view(path).substr(7));
        auto scope = shell::FsScope::of(*call.app);
        auto const& options = arguments.options();
        if (auto base = options.find("baseDir"); base != options.end() && !base->is_null()) {
            std::optional<shell::BaseDirectory> directory;
            if (base->is_number_unsigned())
                directory = shell::base_directory_from_number(base->get<uint64_t>());
            else if (base->is_string())
                directory = shell::base_directory_from_name(base->get<std::string>());
            if (!directory)
                return failure(invalid(command, "options", "unknown base directory"));
            if (!fs::path(path).is_absolute())
                path = (scope->folder(*directory) / path).string();
        }
        return scope->check(path, call.scopes.get());
    }

    std::expected<std::string, std::string> data_argument(std::string_view command, CallArguments const& arguments)
    {
        if (arguments.raw_data)
            return *arguments.raw_data;
        auto found = arguments.object.find("data");
        if (found == arguments.object.end())
            return failure(invalid(command, "data", fmt::format("command {} missing required key data", command)));
        if (found->is_string())
            return found->get<std::string>();
        if (found->is_array()) {
            std::string bytes;
            bytes.reserve(found->size());
            for (auto const& value : *found) {
                if (!value.is_number_unsigned() || value.get<uint64_t>() > 255)
                    return failure(invalid(command, "data", "expected bytes"));
                bytes.push_back(static_cast<char>(value.get<uint64_t>()));
            }
            return bytes;
        }
        return failure(invalid(command, "data", "expected bytes or a string"));
    }

    std::expected<int, std::string> open_path(fs::path const& path, int flags, mode_t mode, std::string_view what)
    {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0)
            return failure(
                fmt::format("failed to {} at path: {} with error: {}", what, path.string(), os_error(errno)));
        return fd;
    }

    Json time_ms(struct timespec const& time)
    {
        return static_cast<int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
    }

    Json file_info(struct stat const& info, bool symlink)
    {
        return Json {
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

    std::expected<uint32_t, std::string> rid_argument(std::string_view command, CallArguments const& arguments)
    {
        auto found = arguments.object.find("rid");
        if (found == arguments.object.end() || !found->is_number_unsigned() || found->get<uint64_t>() > UINT32_MAX)
            return failure(invalid(command, "rid", "expected a resource id"));
        return static_cast<uint32_t>(found->get<uint64_t>());
    }

    CommandResult write_whole(shell::InvokeCall& call, std::string_view command, CallArguments const& arguments)
    {
        auto path = checked_path(call, command, arguments);
        if (!path)
            return failure(path.error());
        auto data = data_argument(command, arguments);
        if (!data)
            return failure(data.error());
        int flags = O_WRONLY;
        if (arguments.option("append", false))
            flags |= O_APPEND;
        else
            flags |= O_TRUNC;
        if (arguments.option("createNew", false))
            flags |= O_CREAT | O_EXCL;
        else if (arguments.option("create", true))
            flags |= O_CREAT;
        auto fd = open_path(*path, flags, arguments.mode().value_or(0644), "write file");
        if (!fd)
            return failure(fd.error());
        FileResource file(*fd);
        if (auto written = file.write(*data); !written)
            return failure(written.error());
        return Json(nullptr);
    }

    CommandResult run_command(std::string_view command, shell::InvokeCall& call)
    {
        CallArguments arguments = CallArguments::of(call);
        auto resources = WebviewResources::of(*call.app);
        std::string const& label = call.caller.label;

        if (command == "write" || command == "read_text_file_lines_next") {
            auto rid = rid_argument(command, arguments);
            if (!rid)
                return failure(rid.error());
            if (command == "write") {
                auto file = resources->get_as<FileResource>(label, *rid);
                if (!file)
                    return failure("BadResource: the file is not open");
                auto data = data_argument(command, arguments);
                if (!data)
                    return failure(data.error());
                auto written = file->write(*data);
                if (!written)
                    return failure(written.error());
                return Json(*written);
            }
            auto reader = resources->get_as<LineReader>(label, *rid);
            if (!reader)
                return failure("BadResource: the line reader is not open");
            auto line = reader->next();
            if (!line)
                return failure(line.error());
            if (!*line) {
                // The end of the file releases the reader; the page is done with it.
                resources->close(label, *rid);
                return Json(nullptr);
            }
            return Json(unicode::decode_utf8_lossy(**line));
        }

        if (command == "write_file" || command == "write_text_file")
            return write_whole(call, command, arguments);

        auto path = checked_path(call, command, arguments);
        if (!path)
            return failure(path.error());
        std::string const shown = path->string();

        if (command == "exists") {
            std::error_code error;
            bool exists = fs::exists(*path, error);
            return Json(exists && !error);
        }
        if (command == "mkdir") {
            mode_t mode = arguments.mode().value_or(0777);
            if (arguments.option("recursive", false)) {
                // Each folder made on the way gets the mode, as mkdir -p -m would.
                fs::path made;
                for (auto const& part : *path) {
                    made /= part;
                    if (::mkdir(made.c_str(), mode) != 0 && errno != EEXIST)
                        return failure(fmt::format(
                            "failed to create directory at path: {} with error: {}", shown, os_error(errno)));
                }
                if (!fs::is_directory(*path))
                    return failure(
                        fmt::format("failed to create directory at path: {} with error: {}", shown, os_error(EEXIST)));
                return Json(nullptr);
            }
            if (::mkdir(path->c_str(), mode) != 0)
                return failure(
                    fmt::format("failed to create directory at path: {} with error: {}", shown, os_error(errno)));
            return Json(nullptr);
        }
        if (command == "open") {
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
            auto fd = open_path(*path, flags, arguments.mode().value_or(0644), "open file");
            if (!fd)
                return failure(fd.error());
            return Json(resources->add(label, std::make_shared<FileResource>(*fd)));
        }
        if (command == "read_dir") {
            std::error_code error;
            fs::directory_iterator entries(*path, error);
            if (error)
                return failure(
                    fmt::format("failed to read directory at path: {} with error: {}", shown, error.message()));
            Json listed = Json::array();
            for (auto const& entry : entries) {
                std::error_code ignored;
                bool symlink = entry.is_symlink(ignored);
                listed.push_back(Json {
                    { "name", unicode::decode_utf8_lossy(entry.path().filename().string()) },
                    { "isDirectory", entry.is_directory(ignored) },
                    { "isFile", entry.is_regular_file(ignored) },
                    { "isSymlink", symlink },
                });
            }
            return listed;
        }
        if (command == "read_file" || command == "read_text_file") {
            auto fd = open_path(*path, O_RDONLY, 0, "open file");
            if (!fd)
                return failure(fd.error());
            FileResource closer(*fd);
            std::string content;
            char chunk[64 * 1024];
            while (true) {
                ssize_t n = ::read(*fd, chunk, sizeof chunk);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return failure(
                        fmt::format("failed to read file at path: {} with error: {}", shown, os_error(errno)));
                }
                if (n == 0)
                    break;
                content.append(chunk, static_cast<size_t>(n));
            }
            if (command == "read_text_file")
                return Json(unicode::decode_utf8_lossy(content));
            Json bytes = Json::array();
            for (unsigned char byte : content)
                bytes.push_back(byte);
            return bytes;
        }
        if (command == "read_text_file_lines") {
            auto fd = open_path(*path, O_RDONLY, 0, "open file");
            if (!fd)
                return failure(fd.error());
            return Json(resources->add(label, std::make_shared<LineReader>(*fd)));
        }
        if (command == "stat") {
            struct stat info { };
            if (::stat(path->c_str(), &info) != 0)
                return failure(
                    fmt::format("failed to get metadata of path: {} with error: {}", shown, os_error(errno)));
            struct stat link_info { };
            bool symlink = ::lstat(path->c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
            return file_info(info, symlink);
        }
        return failure(fmt::format("{} is not available in this build", command));
    }

    constexpr std::string_view COMMANDS[] = {
        "exists",
        "mkdir",
        "open",
        "read_dir",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "stat",
        "write",
        "write_file",
        "write_text_file",
    };

} // namespace

void FsPlugin::setup(shell::App& app)
{
    (void)WebviewResources::of(app);
    (void)shell::FsScope::of(app);
}

bool FsPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (std::ranges::find(COMMANDS, command) == std::end(COMMANDS))
        return false;
    webview_resources::run_blocking(
        call, [command = std::string(command)](shell::InvokeCall& owned) { return run_command(command, owned); });
    return true;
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
