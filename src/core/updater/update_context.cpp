#include "core/updater/update_context.h"

#include "base/console.h"
#include "base/files/paths.h"
#include "base/log.h"
#include "core/updater/installer.h"
#include "core/updater/package_stamp.h"
#include "core/webview_resources/webview_resources.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/serve.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace zephrin::updater {

namespace {

    // The settings entry the harness put in place of the configuration's.
    struct SettingsOverride {
        std::mutex mutex;
        bool active = false;
        std::optional<Json> settings;
    };

    void print_line(std::string_view line) { log::print_line(stdout, line); }

    ErrorOr<std::filesystem::path> install_folder(std::optional<std::string> const& install_dir);

    // Linux packages may name the folder they replace in the settings ("linux":
    // {"installDir": ...}); the default is the executable's folder.
    std::optional<std::string> install_dir_of(std::optional<Json> const& settings)
    {
        if (!settings || !settings->is_object())
            return std::nullopt;
        auto linux_settings = settings->find("linux");
        if (linux_settings == settings->end() || !linux_settings->is_object())
            return std::nullopt;
        auto dir = linux_settings->find("installDir");
        if (dir == linux_settings->end() || !dir->is_string())
            return std::nullopt;
        return dir->get<std::string>();
    }

} // namespace

std::optional<Json> updater_settings(shell::App& app)
{
    if (auto state = app.state<SettingsOverride>()) {
        std::lock_guard lock(state->mutex);
        if (state->active)
            return state->settings;
    }
    if (Json const* settings = app.config().plugin_settings("updater"))
        return *settings;
    return std::nullopt;
}

void add_updater_settings_control(shell::App& app)
{
    if (!app.manage(std::make_shared<SettingsOverride>()))
        return;
    std::weak_ptr<SettingsOverride> weak = app.state<SettingsOverride>();
    app.add_control("updater_settings", [weak](Json const& arguments) -> ErrorOr<Json> {
        auto state = weak.lock();
        if (!state)
            return make_error("the updater is gone");
        std::optional<Json> settings;
        {
            std::lock_guard lock(state->mutex);
            state->active = true;
            auto given = arguments.find("settings");
            if (given == arguments.end() || given->is_null())
                state->settings.reset();
            else
                state->settings = *given;
            settings = state->settings;
        }
        report_install_failure(settings);
        return Json(nullptr);
    });
}

void report_install_failure(std::optional<Json> const& settings)
{
    auto folder = install_folder(install_dir_of(settings));
    if (!folder)
        return;
    // What a killed install left beside the folder goes first, so the folder is the one
    // version it holds whole.
    finish_interrupted_install(*folder);
    if (auto reason = take_install_failure(*folder))
        log::warn("updater", "the last update was not installed, the program was left as it was: {}", *reason);
}

namespace {

    ErrorOr<std::filesystem::path> install_folder(std::optional<std::string> const& install_dir)
    {
        if (install_dir)
            return std::filesystem::path(*install_dir);
        return executable_folder();
    }

    Task<ErrorOr<void>> install_and_end(
        Runtime& runtime, std::optional<std::string> install_dir, Package package, InstallOffer offer)
    {
        auto folder = CO_TRY(install_folder(install_dir));
        // Made apart from the co_await (see completion_of).
        InstallerOptions options { std::move(folder), std::move(offer.version) };
        CO_TRY(co_await install_beside(runtime, package->path(), std::move(options)));
        // The new version is in place: this process, the old version, ends at once, and
        // the ending below runs no destructor that would remove the download.
        package->discard();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }

} // namespace

InstallStep process_install_step(std::optional<std::string> install_dir)
{
    return [install_dir = std::move(install_dir)](Runtime& runtime, Package package, InstallOffer offer) {
        return install_and_end(runtime, install_dir, std::move(package), std::move(offer));
    };
}

RefusalReport refusal_report(std::optional<std::string> install_dir)
{
    return [install_dir = std::move(install_dir)](std::string const& reason) {
        if (auto folder = install_folder(install_dir))
            report_install_refusal(*folder, reason);
    };
}

InstallOwner install_owner_of(std::filesystem::path const& install_dir, std::optional<std::string> const& kind)
{
    if (kind == "deb")
        return InstallOwner::SystemPackageManager;
    // The effective ids decide, as they do for the installer that would write there. A
    // folder that is not there is the installer's to report.
    if (::faccessat(AT_FDCWD, install_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return InstallOwner::SystemPackageManager;
    // The new version is unpacked beside the folder and traded with it, in its parent.
    auto parent = install_dir.parent_path();
    if (!parent.empty() && ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0 && errno != ENOENT)
        return InstallOwner::SystemPackageManager;
    return InstallOwner::Updater;
}

UpdateContext UpdateContext::for_app(shell::App& app)
{
    UpdateContext context;
    context.settings = updater_settings(app);
    context.current_version = app.config().version;
    context.platform = UpdatePlatform::current();
    auto const& stamp = PackageStamp::of_this_program();
    context.platform.installer_kind = stamp.kind;
    auto install_dir = install_dir_of(context.settings);
    std::filesystem::path folder = install_dir ? std::filesystem::path(*install_dir) : paths::executable_dir();
    context.install_owner = install_owner_of(folder, stamp.kind);
    context.install_step = process_install_step(install_dir);
    context.report_refusal = refusal_report(std::move(install_dir));
    context.print = print_line;
    context.emit = [&app](std::string const& event, OrderedJson payload) { app.emit(event, std::move(payload)); };
    context.resources = webview_resources::WebviewResources::of(app);
    context.seconds_since_epoch = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    return context;
}

} // namespace zephrin::updater
