#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zephrin::shell {
class App;
}

namespace zephrin::shell::gtk {

// The web view's new-window requests and downloads, handed to the handlers the
// application set for the window, through the entry points the harness controls use
// too, so both backends run one code path. UI thread.

// A page asked for a new window; the backend never opens one.
void route_new_window(App&, std::string const& label, std::string const& url);

// A download asks for its destination; `suggested` is the file name the server or the
// page proposes. Nothing cancels the download.
std::optional<std::filesystem::path> route_download_requested(
    App&, std::string const& label, std::string const& url, std::string const& suggested);

void route_download_finished(App&, std::string const& label, std::string const& url,
    std::optional<std::filesystem::path> const& path, bool success);

} // namespace zephrin::shell::gtk
