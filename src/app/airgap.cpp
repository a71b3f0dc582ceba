#include "app/airgap.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/text/unicode.h"
#include "core/process_flags/process_flags.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include <cerrno>
#include <system_error>

namespace zephrin::app {

namespace {

    // The file holds "1" or "0"; anything longer is not ours.
    constexpr uint64_t AIRGAP_FILE_LIMIT = 4096;

} // namespace

bool airgap_contents_enable(std::string_view contents)
{
    if (!unicode::is_valid_utf8(contents))
        return false;
    return unicode::trim_white_space(contents) == "1";
}

void load_airgap_flag_from(std::filesystem::path const& config_folder)
{
    bool enabled = false;
    // Anything but a small regular file (a FIFO, a device, a huge file) reads as off.
    if (auto contents = read_file_at_most(config_folder / AIRGAP_FILE_NAME, AIRGAP_FILE_LIMIT))
        enabled = airgap_contents_enable(*contents);
    airgap_enabled().store(enabled);
}

void load_airgap_flag(std::string_view identifier) { load_airgap_flag_from(paths::config_dir() / identifier); }

ErrorOr<void> persist_airgap_flag_to(std::filesystem::path const& config_folder, bool enabled)
{
    airgap_enabled().store(enabled);
    std::error_code error;
    std::filesystem::create_directories(config_folder, error);
    if (error)
        return make_error(Error::from_errno("Failed to create config dir", error.value()));
    // Written whole through a temporary file: a torn write cannot leave an empty or
    // partial file, which the next start would read as air-gap off.
    if (auto written = write_file_atomically(config_folder / AIRGAP_FILE_NAME, enabled ? "1" : "0"); !written)
        return make_error(written.error().with_context("Failed to persist air-gap flag: "));
    return {};
}

ErrorOr<void> persist_airgap_flag(shell::App& app, bool enabled)
{
    airgap_enabled().store(enabled);
    std::filesystem::path folder = app.folders().config();
    if (folder.empty() || app.config().identifier.empty())
        return make_error("Failed to resolve config dir: no application configuration folder");
    return persist_airgap_flag_to(folder, enabled);
}

void bind_airgap_commands(shell::CommandSet& dispatcher)
{
    MUST(dispatcher.bind("set_airgap_cached", [](shell::Arguments& arguments) -> shell::CommandResult {
        if (auto result = persist_airgap_flag(arguments.app(), arguments.boolean("enabled")); !result)
            return std::unexpected(std::move(result.error()));
        return Json();
    }));
}

} // namespace zephrin::app
