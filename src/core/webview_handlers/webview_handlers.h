#pragma once

#include "base/error.h"

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
struct DownloadEvent;
struct NewWindowRequest;
}

namespace zephrin::webview_handlers {

// An http or https address (scheme compared after parsing) without a user name or a
// password.
bool is_plain_web_address(std::string_view url);

// The address with its user name and password replaced by "***", for log lines.
std::string mask_user_info(std::string_view url);

// Opens the address with the desktop's default handler (xdg-open), without waiting for
// it. On the headless backend nothing is started: the address is recorded, and the
// harness control "opened_urls" lists what was recorded.
ErrorOr<void> open_external_url(shell::App&, std::string const& url);

// The new-window handler: plain web addresses go to the system browser, everything
// else is refused; the new window is always denied (false).
bool open_new_window_in_browser(shell::App&, shell::NewWindowRequest const&);

// Destinations of running downloads by URL, first in first out. Any thread.
class DownloadDestinationRegistry {
public:
    static DownloadDestinationRegistry& process();

    void push(std::string const& url, std::filesystem::path destination);
    // The oldest destination of the URL; the entry goes when its queue empties.
    std::optional<std::filesystem::path> pop(std::string const& url);
    size_t pending(std::string const& url) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::deque<std::filesystem::path>> m_queues;
};

// Where a download goes: an absolute proposal stays; anything else goes to the
// Downloads folder under its final name ("download" when it has none).
std::optional<std::filesystem::path> download_destination(
    std::filesystem::path const& proposed, std::filesystem::path const& downloads);

// The download handler: places requested downloads and reports finished ones to the
// window as "webview-download-finished" {path, success}.
bool handle_webview_download(shell::App&, std::string const& label, shell::DownloadEvent&);

// Gives the web view of `label` both handlers, and registers the harness controls
// "new_window" {label, url}, "download" {label, url, destination} and "download_done"
// {label, url, path?, success} that raise the platform's events.
void attach_webview_handlers(shell::App&, std::string const& label);

} // namespace zephrin::webview_handlers
