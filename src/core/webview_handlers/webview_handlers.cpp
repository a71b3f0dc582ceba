/*
 * Handles what a web view cannot do by itself: it hands new-window requests to the desktop's
 * browser and decides where downloads are written. attach_webview_handlers connects the two
 * handlers to a window and also registers harness controls that feed made-up events into the same
 * paths. A download passes through twice: the request stores its chosen path in a process-wide
 * registry under the URL, and the finish takes it out again to tell the page where the file went.
 * The two events therefore have to carry the same URL. Addresses are masked before they reach a
 * log line.
 */
#include "core/webview_handlers/webview_handlers.h"

#include "base/files/paths.h"
#include "base/log.h"
#include "base/process/process.h"
#include "base/text/url.h"
#include "shell/app.h"

#include <array>
#include <nlohmann/json.hpp>

namespace zephrin::webview_handlers {

namespace {

    constexpr std::string_view LOG_TARGET = "zephrin::webview";
    // Written in lower case because is_special lowers its argument before comparing.
    constexpr std::array SPECIAL_SCHEMES = { std::string_view("http"), std::string_view("https"),
        std::string_view("ftp"), std::string_view("ws"), std::string_view("wss"), std::string_view("file") };

    // Guards s_opened, which open_external_url appends to and the "opened_urls" control copies
    // out; entries are never removed.
    std::mutex s_opened_mutex;
    std::vector<std::string> s_opened;

    bool is_scheme_character(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-'
            || c == '.';
    }

    bool is_special(std::string_view scheme)
    {
        std::string lower;
        for (char c : scheme)
            lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        for (auto special : SPECIAL_SCHEMES) {
            if (special == lower)
                return true;
        }
        return false;
    }

    // A missing key and a value of another type give the same error; an empty string is accepted.
    ErrorOr<std::string> text_field(Json const& line, char const* key)
    {
        auto found = line.find(key);
        if (found == line.end() || !found->is_string())
            return make_error(fmt::format("\"{}\" must be a text", key));
        return found->get<std::string>();
    }

} // namespace

bool is_plain_web_address(std::string_view url)
{
    auto parsed = Url::parse(url);
    if (!parsed)
        return false;
    return (parsed->scheme() == "http" || parsed->scheme() == "https") && !parsed->has_credentials();
}

std::string mask_user_info(std::string_view url)
{
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::string(url);
    // A character that no scheme can hold means that the colon belongs to something else, as in
    // "/a:b", so there is no authority to look for.
    for (size_t i = 0; i < colon; ++i) {
        if (!is_scheme_character(url[i]))
            return std::string(url);
    }
    size_t start = colon + 1;
    while (start < url.size() && (url[start] == '/' || url[start] == '\\'))
        ++start;
    // Without slashes only the special schemes have an authority ("https:u:p@host").
    if (start == colon + 1 && !is_special(url.substr(0, colon)))
        return std::string(url);
    size_t end = url.find_first_of("/\\?#", start);
    if (end == std::string_view::npos)
        end = url.size();
    // The last "@" separates the user info from the host, so a password that itself contains "@"
    // is hidden whole: "u:p@q@host" becomes "***@host".
    size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

ErrorOr<void> open_external_url(shell::App& app, std::string const& url)
{
    if (!app.backend().starts_desktop_programs()) {
        std::lock_guard lock(s_opened_mutex);
        s_opened.push_back(url);
        return {};
    }
    process::SpawnOptions options;
    options.program = "xdg-open";
    options.arguments = { url };
    options.stdout_stream = process::Stream::Null;
    options.stderr_stream = process::Stream::Null;
    // The browser it may start is the user's, not the program's: it outlives the program.
    options.tree_mark = process::TreeMark::No;
    // A failed start goes back to the caller as an error; a failure after the start only shows up
    // in the callback below.
    auto child = TRY(process::Child::spawn(options));
    // Some desktops keep xdg-open until the browser ends; nobody waits for it here, but
    // the runtime reaps it when it ends and a failure is still reported.
    process::wait_async(app.runtime(), std::move(child), [shown = mask_user_info(url)](process::ExitStatus status) {
        if (!status.success())
            log::warn(LOG_TARGET, "could not open {} in the browser: xdg-open ended with {}", shown, status.describe());
    });
    return {};
}

bool open_new_window_in_browser(shell::App& app, shell::NewWindowRequest const& request)
{
    if (is_plain_web_address(request.url)) {
        // A failure to open is only logged: the page gets the same refusal whether or not the
        // browser started.
        if (auto opened = open_external_url(app, request.url); !opened)
            log::warn(LOG_TARGET, "could not open {} in the browser: {}", mask_user_info(request.url),
                opened.error().message);
    } else {
        log::warn(LOG_TARGET, "refused a new window for {}: not a plain web address", mask_user_info(request.url));
    }
    return false;
}

DownloadDestinationRegistry& DownloadDestinationRegistry::process()
{
    static DownloadDestinationRegistry registry;
    return registry;
}

void DownloadDestinationRegistry::push(std::string const& url, std::filesystem::path destination)
{
    std::lock_guard lock(m_mutex);
    // Requesting the same URL twice queues two destinations, even when both are equal, so each
    // finish has its own entry to take.
    m_queues[url].push_back(std::move(destination));
}

std::optional<std::filesystem::path> DownloadDestinationRegistry::pop(std::string const& url)
{
    std::lock_guard lock(m_mutex);
    auto found = m_queues.find(url);
    if (found == m_queues.end())
        return std::nullopt;
    // front() needs no emptiness check: push never leaves an empty queue behind, and the erase
    // below removes a queue along with its last entry.
    std::filesystem::path oldest = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty())
        m_queues.erase(found);
    return oldest;
}

size_t DownloadDestinationRegistry::pending(std::string const& url) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_queues.find(url);
    return found == m_queues.end() ? 0 : found->second.size();
}

// With downloads at "/home/u/Downloads", a proposal of "a/report.pdf" becomes
// "/home/u/Downloads/report.pdf", and "a/" has no final name and becomes
// "/home/u/Downloads/download". Nothing is returned only when the proposal is relative and the
// Downloads folder is unknown.
std::optional<std::filesystem::path> download_destination(
    std::filesystem::path const& proposed, std::filesystem::path const& downloads)
{
    if (proposed.is_absolute())
        return proposed;
    if (downloads.empty())
        return std::nullopt;
    std::filesystem::path name = proposed.filename();
    // The name comes from the page: "." or ".." would climb out of the Downloads folder.
    if (name.empty() || name == "." || name == "..")
        name = "download";
    return downloads / name;
}

bool handle_webview_download(shell::App& app, std::string const& label, shell::DownloadEvent& event)
{
    auto& registry = DownloadDestinationRegistry::process();
    if (event.kind == shell::DownloadEvent::Kind::Requested) {
        auto destination = download_destination(event.destination, paths::download_dir());
        if (!destination) {
            log::warn(LOG_TARGET, "refused a download of {}: no Downloads folder", mask_user_info(event.url));
            return false;
        }
        // The registry gets its copy first, since the next line moves the path out of
        // `destination`.
        registry.push(event.url, *destination);
        event.destination = std::move(*destination);
        return true;
    }

    // The entry is taken out even when the event brings its own path. Left behind, it would be
    // reported for a later download of the same URL.
    auto recorded = registry.pop(event.url);
    std::optional<std::filesystem::path> reported = event.path ? event.path : recorded;
    if (!event.success)
        log::warn(LOG_TARGET, "download of {} failed", mask_user_info(event.url));
    Json payload = Json::object();
    // The page receives null when neither the event nor the registry knows a path.
    payload["path"] = reported ? Json(reported->string()) : Json();
    payload["success"] = event.success;
    app.emit_to(label, "webview-download-finished", std::move(payload));
    return true;
}

void attach_webview_handlers(shell::App& app, std::string const& label)
{
    app.set_webview_handlers(label, open_new_window_in_browser, handle_webview_download);

    // The controls hold the application by reference, so they must not run once it is destroyed.
    app.add_control("new_window", [&app](Json const& line) -> ErrorOr<Json> {
        shell::NewWindowRequest request { TRY(text_field(line, "label")), TRY(text_field(line, "url")) };
        return Json(app.handle_new_window_request(request));
    });
    app.add_control("download", [&app](Json const& line) -> ErrorOr<Json> {
        std::string label = TRY(text_field(line, "label"));
        shell::DownloadEvent event;
        event.kind = shell::DownloadEvent::Kind::Requested;
        event.url = TRY(text_field(line, "url"));
        event.destination = TRY(text_field(line, "destination"));
        bool proceed = app.handle_download(label, event);
        Json answer = Json::object();
        answer["proceed"] = proceed;
        // Read after the handler has run, because a granted request has its destination rewritten
        // in the event.
        answer["destination"] = event.destination.string();
        return answer;
    });
    app.add_control("download_done", [&app](Json const& line) -> ErrorOr<Json> {
        std::string label = TRY(text_field(line, "label"));
        shell::DownloadEvent event;
        event.kind = shell::DownloadEvent::Kind::Finished;
        event.url = TRY(text_field(line, "url"));
        // A path that is absent or not a string is ignored rather than rejected; the handler then
        // falls back to the recorded destination.
        if (auto path = line.find("path"); path != line.end() && path->is_string())
            event.path = path->get<std::string>();
        auto success = line.find("success");
        if (success == line.end() || !success->is_boolean())
            return make_error("\"success\" must be a boolean");
        event.success = success->get<bool>();
        return Json(app.handle_download(label, event));
    });
    app.add_control("opened_urls", [](Json const&) -> ErrorOr<Json> {
        std::lock_guard lock(s_opened_mutex);
        return Json(s_opened);
    });
}

} // namespace zephrin::webview_handlers
