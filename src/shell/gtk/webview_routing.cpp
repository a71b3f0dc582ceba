#include "shell/gtk/webview_routing.h"

#include "base/files/paths.h"
#include "shell/app.h"

namespace zephrin::shell::gtk {

void route_new_window(App& app, std::string const& label, std::string const& url)
{
    // The application's answer is not asked again: this backend never opens a second
    // web view for a page, whatever a handler would allow.
    (void)app.handle_new_window_request({ label, url });
}

std::optional<std::filesystem::path> route_download_requested(
    App& app, std::string const& label, std::string const& url, std::string const& suggested)
{
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Requested;
    event.url = url;
    event.destination = suggested;
    if (!app.handle_download(label, event))
        return std::nullopt;
    if (event.destination.is_absolute())
        return event.destination;
    // A window without a download handler keeps the web view's own habit: the
    // Downloads folder, under the proposed name.
    std::filesystem::path name = event.destination.filename();
    return paths::download_dir() / (name.empty() ? std::filesystem::path("download") : name);
}

void route_download_finished(App& app, std::string const& label, std::string const& url,
    std::optional<std::filesystem::path> const& path, bool success)
{
    DownloadEvent event;
    event.kind = DownloadEvent::Kind::Finished;
    event.url = url;
    event.path = path;
    event.success = success;
    (void)app.handle_download(label, event);
}

} // namespace zephrin::shell::gtk
