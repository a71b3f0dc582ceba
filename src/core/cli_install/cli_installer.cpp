/*
 * Installs, removes and reports on two terminal commands, each in its own folder under the user's
 * data folder. An install checks the sign-in values, finds the bundled executable, writes the
 * shared configuration, copies the file into place and puts its folder on the user's PATH. The
 * steps common to both commands take an InstallTarget, a table with the name used in errors, the
 * path functions and the hooks run after a copy or a removal. Nearly every step can fail, and TRY
 * hands the first error straight back to the caller.
 */
#include "core/cli_install/cli_installer.h"

#include "base/files/atomic_file.h"
#include "base/files/paths.h"
#include "base/json/json_text.h"
#include "base/process/process.h"
#include "base/text/unicode.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/cli_config.h"
#include "core/cli_install/user_path.h"

#include <fmt/format.h>

namespace zephrin::cli_install {

namespace {

    namespace fs = std::filesystem;

    constexpr char const CLI_MESSAGE[] = "Done. Open a new terminal and run `veltrix`.";

    // An unknown data folder is an error here; joined as an empty path, it would give folders
    // relative to the working directory.
    ErrorOr<fs::path> local_data_dir()
    {
        auto folder = paths::data_dir();
        if (folder.empty())
            return make_error(NO_LOCAL_DATA_TEXT, ErrorKind::NotFound);
        return folder;
    }

    bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

    // File names on Linux need not be valid UTF-8, but JSON text must be. The result is for
    // messages and records; file access keeps using the path itself.
    std::string path_text(fs::path const& path) { return unicode::decode_utf8_lossy(path.native()); }

    // Whether anything is at the path, a dangling link included.
    bool entry_exists(fs::path const& path)
    {
        std::error_code error;
        // Does not follow a final link, so a dangling one still counts as present; a path that
        // cannot be examined counts as absent.
        auto status = fs::symlink_status(path, error);
        return !error && fs::exists(status);
    }

    // Removes a TAVO_COMMAND file from the CLI's folder after the new copy is in place. This is
    // best effort: an unknown folder or a failed removal does not fail the install.
    ErrorOr<void> tavo_remove_legacy_copy(fs::path const& installed)
    {
        auto old_folder = cli_bin_dir();
        if (!old_folder)
            return {};
        auto old_path = *old_folder / TAVO_COMMAND;
        // If both folders were ever the same, the removal below would delete the file just
        // installed.
        if (old_path.lexically_normal() == installed.lexically_normal())
            return {};
        std::error_code ignored;
        fs::remove(old_path, ignored);
        return {};
    }

    // Undoes write_app_selector at uninstall; a missing home folder or file is ignored.
    void tavo_remove_app_selector()
    {
        auto home = agent_host::user_home_dir();
        if (!home)
            return;
        std::error_code ignored;
        fs::remove(*home / ".tavo" / "active.json", ignored);
    }

    // These fill the hook slots of a target with nothing extra to do, so the shared steps can call
    // the hooks without a null check.
    ErrorOr<void> nothing_after_copy(fs::path const&) { return {}; }
    void nothing_after_uninstall() { }

    std::optional<std::string> running_program()
    {
        std::error_code error;
        auto self = fs::read_symlink("/proc/self/exe", error);
        if (error)
            return std::nullopt;
        return path_text(self);
    }

    // The app selector, ~/.tavo/active.json: which desktop program the assistant belongs
    // to and where the configuration is.
    ErrorOr<void> write_app_selector(fs::path const& config_dir)
    {
        fs::path home = TRY(agent_host::user_home_dir());
        fs::path folder = home / ".tavo";
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return make_error(Error::from_errno("Cannot create the Tavo state directory", error.value()));

        Json executable = nullptr;
        // Inside an AppImage, /proc/self/exe points into a mount that goes away when the program
        // exits, while APPIMAGE names the lasting file, so it is asked first. If neither is known,
        // the field stays null.
        if (auto appimage = process::environment_variable("APPIMAGE"))
            executable = unicode::decode_utf8_lossy(*appimage);
        else if (auto self = running_program())
            executable = *self;
        Json flatpak = nullptr;
        // An unset, blank or badly encoded id is written as null.
        if (auto id = process::environment_variable("FLATPAK_ID"); id && unicode::is_valid_utf8(*id) && !blank(*id))
            flatpak = *id;
        Json selector = {
            { "appExecutable", executable },
            { "appName", "Veltrix" },
            { "appUrl", "veltrix://cli-login" },
            { "configDir", path_text(config_dir) },
            { "flatpakAppId", flatpak },
            { "version", 1 },
        };
        auto written = write_file_atomically(folder / "active.json", agent_host::cli_json_text(selector));
        if (!written) {
            // With an OS error code the message uses the system's text for it, otherwise the
            // writer's own message; kind and code are kept in both cases.
            int code = written.error().os_error;
            return make_error(Error {
                "Cannot write the Tavo app selector: " + (code != 0 ? os_error_text(code) : written.error().message),
                written.error().kind, code });
        }
        return {};
    }

    // The store the context names, or the login profile's line.
    template<typename F> auto with_user_path(InstallContext const& context, F&& body)
    {
        if (context.user_path)
            return body(*context.user_path);
        // The store lives only for this call, so the body must not keep a reference to it.
        auto profile = ProfileLineStore::for_user();
        return body(profile);
    }

    // Puts the installed command's folder on the user PATH when it is not there yet; the
    // answer of a finished install.
    ErrorOr<records::InstallResult> finish_install(InstallContext const& context, CopiedExecutable const& copied,
        std::string command, fs::path const& config_dir, std::string message)
    {
        // When this process's PATH already lists the folder, the user's stored path is not
        // touched. A failed update returns from here, so on_path can be set to true below.
        if (!copied.on_path) {
            TRY(with_user_path(context, [&](UserPathStore& store) {
                return update_user_path(copied.installed.parent_path(), PathChange::Add, store);
            }));
        }
        return records::InstallResult {
            .ok = true,
            .command = std::move(command),
            .installed_path = path_text(copied.installed),
            .config_dir = path_text(config_dir),
            .on_path = true,
            .message = std::move(message),
        };
    }

} // namespace

// The entries are positional: name, folder, installed path, hook after the copy, hook after the
// removal. The name appears in errors such as "Cannot copy tavo executable".
InstallTarget const TAVO_INSTALL_TARGET {
    "tavo",
    tavo_bin_dir,
    tavo_installed_exe,
    tavo_remove_legacy_copy,
    tavo_remove_app_selector,
};

InstallTarget const CLI_INSTALL_TARGET {
    "the CLI",
    cli_bin_dir,
    cli_installed_exe,
    nothing_after_copy,
    nothing_after_uninstall,
};

// With a data folder of /d, the two commands go to /d/Tavo/bin and /d/veltrix/bin. Separate
// folders mean that removing one command's PATH entry leaves the other's alone.
ErrorOr<fs::path> tavo_bin_dir() { return TRY(local_data_dir()) / "Tavo" / "bin"; }
ErrorOr<fs::path> cli_bin_dir() { return TRY(local_data_dir()) / "veltrix" / "bin"; }
ErrorOr<fs::path> tavo_installed_exe() { return TRY(tavo_bin_dir()) / TAVO_COMMAND; }
ErrorOr<fs::path> cli_installed_exe() { return TRY(cli_bin_dir()) / CLI_COMMAND; }

ErrorOr<fs::path> locate_bundled_cli(std::optional<fs::path> const& resource_folder)
{
    if (!resource_folder || resource_folder->empty())
        return make_error(
            "Cannot resolve the app resource directory: the program's folder is unknown", ErrorKind::NotFound);
    // Tried in this order, and the first usable one wins.
    fs::path const candidates[] = {
        *resource_folder / "resources" / "cli" / CLI_COMMAND,
        *resource_folder / "cli" / CLI_COMMAND,
        *resource_folder / CLI_COMMAND,
    };
    std::error_code error;
    std::optional<fs::path> running;
    // Stays empty if the link cannot be resolved; the check against the running program is then
    // skipped.
    if (auto self = fs::canonical("/proc/self/exe", error); !error)
        running = self;
    for (auto const& candidate : candidates) {
        if (!fs::exists(candidate, error) || error)
            continue;
        // A build whose own program is named like the terminal command must not
        // install itself.
        auto canonical = fs::canonical(candidate, error);
        if (!error && running && canonical == *running)
            continue;
        // Returns the path as it was built, not its resolved form; a candidate that exists but
        // cannot be resolved is accepted too.
        return candidate;
    }
    return make_error(
        fmt::format(
            "The terminal command is not included in this build (looked for `{}` in the app resources).", CLI_COMMAND),
        ErrorKind::NotFound);
}

ErrorOr<CopiedExecutable> cli_install_copy_executable(InstallTarget const& target, fs::path const& source)
{
    fs::path folder = TRY(target.bin_dir());
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return make_error(Error::from_errno("Cannot create " + path_text(folder), error.value()));
    fs::path installed = TRY(target.installed_exe());

    // A copy beside the target renamed over it: a running older copy keeps its file and
    // nobody ever starts a half-written one; nothing planted in the folder is written
    // through.
    if (auto copied = copy_file_atomically(
            source, installed, AtomicWriteOptions { .mode = 0755, .existing = ExistingMode::Replace });
        !copied) {
        // A failure with an OS code is reported with that code's text; one without keeps its own
        // message behind the same prefix.
        int code = copied.error().os_error;
        return make_error(code != 0
                ? Error::from_errno(fmt::format("Cannot copy {} executable", target.name), code)
                : std::move(copied).error().with_context(fmt::format("Cannot copy {} executable: ", target.name)));
    }
    // Runs only once the new file is in place, so an older copy is never removed before its
    // replacement exists.
    TRY(target.after_copy(installed));
    // The second value is on_path, which tells finish_install whether the user's PATH needs a
    // change.
    return CopiedExecutable { installed, process_path_lists(folder) };
}

ErrorOr<bool> cli_install_remove_executable(InstallTarget const& target, UserPathStore& user_path)
{
    fs::path installed = TRY(target.installed_exe());
    // Nothing installed is answered with false, and neither the hook nor the PATH change runs.
    if (!entry_exists(installed))
        return false;
    std::error_code error;
    fs::remove(installed, error);
    // A failed removal returns before the PATH is changed, so a command that is still there stays
    // reachable.
    if (error)
        return make_error(Error::from_errno("Cannot remove " + path_text(installed), error.value()));
    target.after_uninstall();
    fs::path folder = TRY(target.bin_dir());
    TRY(update_user_path(folder, PathChange::Remove, user_path));
    return true;
}

ErrorOr<records::InstallResult> install_tavo_files(InstallContext const& context, std::string_view box_address,
    std::string_view token, std::optional<std::string> const& organization_id)
{
    // The token only proves a sign-in; it is written nowhere.
    if (blank(box_address) || blank(token))
        return make_error(MISSING_SIGN_IN_TEXT, ErrorKind::InvalidInput);
    // The source is found before anything is written, so a build without the executable leaves the
    // configuration untouched.
    fs::path source = TRY(agent_host::locate_agent_executable(context.resource_folder));
    fs::path config_dir = TRY(agent_host::write_cli_config(box_address, organization_id));
    auto copied = TRY(cli_install_copy_executable(TAVO_INSTALL_TARGET, source));
    // The copied command is taken away again if the selector cannot be written, so a failed
    // install does not leave it behind without one; the selector's error is the one reported.
    if (auto selector = write_app_selector(config_dir); !selector) {
        std::error_code ignored;
        fs::remove(copied.installed, ignored);
        return make_error(std::move(selector).error());
    }
    return finish_install(context, copied, std::string(TAVO_COMMAND), config_dir,
        fmt::format("Fatto. Apri un nuovo terminale, esegui `{0} login`, poi `{0}`.", TAVO_COMMAND));
}

ErrorOr<records::InstallResult> install_cli(InstallContext const& context, std::string_view box_address,
    std::string_view token, std::optional<std::string> const& organization_id)
{
    // The token is only tested for being blank and is not used after that.
    if (blank(box_address) || blank(token))
        return make_error(MISSING_SIGN_IN_TEXT, ErrorKind::InvalidInput);
    fs::path source = TRY(locate_bundled_cli(context.resource_folder));
    fs::path config_dir = TRY(agent_host::write_cli_config(box_address, organization_id));
    auto copied = TRY(cli_install_copy_executable(CLI_INSTALL_TARGET, source));
    return finish_install(context, copied, std::string(CLI_COMMAND), config_dir, std::string(CLI_MESSAGE));
}

records::InstallStatus cli_config_status(std::string_view command, ErrorOr<fs::path> (*locator)(), bool available)
{
    // Asking for the status is more than a read: the scrub runs each time, before the files are
    // looked at.
    agent_host::scrub_models_json_api_key();
    records::InstallStatus status;
    status.command = command;
    status.available = available;
    if (auto installed = locator()) {
        status.installed_path = path_text(*installed);
        // The same test as in cli_install_remove_executable, so whatever is shown as installed is
        // also what an uninstall would try to remove.
        status.installed = entry_exists(*installed);
    }
    if (auto folder = agent_host::cli_config_dir())
        status.config_exists = entry_exists(*folder / "models.json");
    return status;
}

records::InstallStatus cli_install_status(InstallContext const& context)
{
    // "Available" means that the bundled source can be found now, whether or not the command is
    // installed.
    return cli_config_status(CLI_COMMAND, cli_installed_exe, locate_bundled_cli(context.resource_folder).has_value());
}

records::InstallStatus tavo_install_status(InstallContext const& context)
{
    return cli_config_status(
        TAVO_COMMAND, tavo_installed_exe, agent_host::locate_agent_executable(context.resource_folder).has_value());
}

ErrorOr<bool> uninstall_cli(InstallContext const& context)
{
    // The answer is true after a removal and false when nothing was installed.
    return with_user_path(
        context, [](UserPathStore& store) { return cli_install_remove_executable(CLI_INSTALL_TARGET, store); });
}

ErrorOr<bool> uninstall_tavo(InstallContext const& context)
{
    return with_user_path(
        context, [](UserPathStore& store) { return cli_install_remove_executable(TAVO_INSTALL_TARGET, store); });
}

} // namespace zephrin::cli_install
