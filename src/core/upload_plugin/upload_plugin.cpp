#include "core/upload_plugin/upload_plugin.h"

#include "base/http_client.h"
#include "core/webview_resources/plugin_task.h"
#include "shell/app.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

namespace zephrin::upload_plugin {

namespace fs = std::filesystem;
using webview_resources::CommandResult;

namespace {

    std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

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

    std::expected<std::vector<http::Header>, std::string> headers_of(Json const& arguments)
    {
        std::vector<http::Header> headers;
        auto found = arguments.find("headers");
        if (found == arguments.end() || found->is_null())
            return headers;
        if (found->is_object()) {
            for (auto const& [name, value] : found->items()) {
                if (!value.is_string())
                    return failure("invalid args `headers`: values must be strings");
                headers.push_back({ name, value.get<std::string>() });
            }
            return headers;
        }
        if (found->is_array()) {
            for (auto const& pair : *found) {
                if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                    return failure("invalid args `headers`: expected [name, value] pairs");
                headers.push_back({ pair[0].get<std::string>(), pair[1].get<std::string>() });
            }
            return headers;
        }
        return failure("invalid args `headers`: expected a map of names to values");
    }

    CommandResult run(std::string_view command, shell::InvokeCall& call)
    {
        static Json const empty = Json::object();
        auto const* json = std::get_if<Json>(&call.payload);
        Json const& arguments = json && json->is_object() ? *json : empty;
        auto url = arguments.find("url");
        auto path = arguments.find("filePath");
        if (url == arguments.end() || !url->is_string())
            return failure(fmt::format("invalid args `url` for command `{}`: expected a string", command));
        if (path == arguments.end() || !path->is_string() || path->get<std::string>().empty())
            return failure(fmt::format("invalid args `filePath` for command `{}`: expected a path", command));
        std::optional<shell::Channel> channel;
        if (auto progress = arguments.find("onProgress"); progress != arguments.end())
            channel = call.channel_argument(*progress);
        auto headers = headers_of(arguments);
        if (!headers)
            return failure(headers.error());

        http::Request request;
        request.url = url->get<std::string>();
        request.headers = std::move(*headers);
        fs::path file(path->get<std::string>());

        if (command == "upload") {
            std::ifstream in(file, std::ios::binary);
            if (!in)
                return failure(fmt::format("failed to open file {}", file.string()));
            std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            uint64_t size = body.size();
            request.method = http::Method::Post;
            request.body = std::move(body);
            Progress progress(channel, size);
            auto response = http::fetch(request);
            if (!response)
                return failure(response.error().message);
            progress.advance(size, true);
            if (response->status < 200 || response->status > 299)
                return failure(fmt::format("upload failed with status code {}", response->status));
            return Json(response->body);
        }

        if (auto body = arguments.find("body"); body != arguments.end() && body->is_string()) {
            request.method = http::Method::Post;
            request.body = body->get<std::string>();
        }
        fs::path temporary = file;
        temporary += fmt::format(".part-{}", ::getpid());
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return failure(fmt::format("failed to create file {}", file.string()));
        std::optional<Progress> progress;
        int status = 0;
        auto head = http::fetch(
            request,
            [&](std::string_view chunk) {
                if (status < 200 || status > 299)
                    return false;
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                progress->advance(chunk.size());
                return bool(out);
            },
            [&](http::ResponseHead const& head) {
                status = head.status;
                uint64_t total = 0;
                if (auto length = head.header("content-length"))
                    total = std::strtoull(length->c_str(), nullptr, 10);
                progress.emplace(channel, total);
            });
        out.close();
        std::error_code ignored;
        if (status != 0 && (status < 200 || status > 299)) {
            fs::remove(temporary, ignored);
            return failure(fmt::format("download failed with status code {}", status));
        }
        if (!head || !out) {
            fs::remove(temporary, ignored);
            return failure(head ? fmt::format("failed to write file {}", file.string()) : head.error().message);
        }
        if (progress)
            progress->advance(0, true);
        std::error_code error;
        fs::rename(temporary, file, error);
        if (error) {
            fs::remove(temporary, ignored);
            return failure(fmt::format("failed to write file {}: {}", file.string(), error.message()));
        }
        return Json(nullptr);
    }

} // namespace

bool UploadPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    if (command != "upload" && command != "download")
        return false;
    webview_resources::run_blocking(
        call, [command = std::string(command)](shell::InvokeCall& owned) { return run(command, owned); });
    return true;
}

} // namespace zephrin::upload_plugin
