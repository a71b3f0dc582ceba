#include "core/network/trusted_ca_commands.h"

#include "core/network/trusted_ca_import.h"
#include "core/network/trusted_ca_store.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace zephrin::network {

namespace {

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(paths::AppFolders const& folders)
{
    auto folder = app_data_dir(folders);
    if (!folder)
        return std::unexpected("Impossibile trovare la cartella dell'app: " + folder.error().message);
    return *folder;
}

} // namespace

std::expected<Json, std::string> get_trusted_ca_status(paths::AppFolders const& folders)
{
    auto app_dir = resolve_app_data_dir(folders);
    if (!app_dir)
        return std::unexpected(app_dir.error());
    auto bundle_path = cli_trusted_ca_bundle_path();
    if (!bundle_path)
        return std::unexpected(bundle_path.error().message);
    auto status = trusted_ca_status(*app_dir, *bundle_path);
    if (!status)
        return std::unexpected(status.error().message);
    return Json::parse(serialize_trusted_ca_status(*status));
}

std::expected<Json, std::string> remove_trusted_ca(paths::AppFolders const& folders)
{
    auto app_dir = resolve_app_data_dir(folders);
    if (!app_dir)
        return std::unexpected(app_dir.error());
    auto bundle_path = cli_trusted_ca_bundle_path();
    if (!bundle_path)
        return std::unexpected(bundle_path.error().message);
    if (auto removed = remove_trusted_ca_files(*app_dir, *bundle_path); !removed)
        return std::unexpected(removed.error().message);
    std::fputs("trusted_ca removed\n", stderr);
    std::fflush(stderr);
    return Json(nullptr);
}

std::expected<Json, std::string> import_trusted_ca_command(paths::AppFolders const& folders,
    std::string const& source_path)
{
    auto status = import_trusted_ca(folders, source_path);
    if (!status)
        return std::unexpected(status.error().message);
    return Json::parse(serialize_trusted_ca_status(*status));
}

} // namespace zephrin::network
