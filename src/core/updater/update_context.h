#pragma once

#include "base/async/task.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/updater/updater.h"
#include "shell/serve.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin::shell {
class App;
class Arguments;
}

namespace zephrin::webview_resources {
class WebviewResources;
}

namespace zephrin::updater {

// What the update commands and the updater plug-in work with. `for_app` gives the
// running program's; tests make their own. Copied into each call; its functions may be
// called from any thread.
struct UpdateContext {
    // The "updater" entry of the plug-in settings; none when the configuration has none.
    std::optional<Json> settings;
    std::string current_version;
    UpdatePlatform platform;
    InstallStep install_step;
    InstallOwner install_owner = InstallOwner::Updater;
    RefusalReport report_refusal;
    // Writes one line to standard output.
    std::function<void(std::string_view)> print;
    // Sends an application-wide event to every listener.
    std::function<void(std::string const& event, OrderedJson payload)> emit;
    std::shared_ptr<webview_resources::WebviewResources> resources;
    std::function<int64_t()> seconds_since_epoch;

    static UpdateContext for_app(shell::App&);

    UpdaterEnvironment environment() const
    {
        return { current_version, platform, install_step, install_owner, report_refusal };
    }
};

// The "updater" settings entry of the running program: the configuration's, unless the
// harness replaced it (control "updater_settings" {settings}: null removes the entry).
std::optional<Json> updater_settings(shell::App&);
// Adds that control; once per application. Settings put in by the control name the
// install folder as well, so a failure the installer left there is reported then.
void add_updater_settings_control(shell::App&);

// Removes what a killed install left beside the install folder named by these settings
// (the executable's folder when they name none), then writes to the log, once, why the
// installer's last run left that folder as it was.
void report_install_failure(std::optional<Json> const& settings);

// The production install step: the installer (install_beside) puts the package in the
// place of `install_dir` (the executable's folder when none is given); the process then
// ends at once with exit code 0, without the ordered shutdown.
InstallStep process_install_step(std::optional<std::string> install_dir);

// Keeps a refusal's reason in that folder for the next start.
RefusalReport refusal_report(std::optional<std::string> install_dir);

// The system's package manager owns an install it made (the packaging's stamp says
// "deb") or one in a folder (or beside one) this user cannot write; the updater owns
// the rest.
InstallOwner install_owner_of(std::filesystem::path const& install_dir, std::optional<std::string> const& kind);

} // namespace zephrin::updater
