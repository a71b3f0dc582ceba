#include "core/network/trusted_ca_commands.h"

#include "core/network/trusted_ca_import.h"
#include "core/network/trusted_ca_store.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace zephrin::network {

namespace {

struct StoreLocations {
    std::filesystem::path app_data_dir;
    std::filesystem::path bundle_path;
};

// Both commands resolve the application data folder first, then the installed bundle's path.
std::expected<StoreLocations, std::string> resolve_store(paths::AppFolders const& folders)
{
    auto app_dir = app_data_dir(folders);
    if (!app_dir)
        return std::unexpected("Impossibile trovare la cartella dell'app: " + app_dir.error().message);
    auto bundle_path = cli_trusted_ca_bundle_path();
    if (!bundle_path)
        return std::unexpected(bundle_path.error().message);
    return StoreLocations { std::move(*app_dir), std::move(*bundle_path) };
}

} // namespace

std::expected<Json, std::string> get_trusted_ca_status(paths::AppFolders const& folders)
{
    auto store = resolve_store(folders);
    if (!store)
        return std::unexpected(store.error());
    auto status = trusted_ca_status(store->app_data_dir, store->bundle_path);
    if (!status)
        return std::unexpected(status.error().message);
    return Json::parse(serialize_trusted_ca_status(*status));
}

std::expected<Json, std::string> remove_trusted_ca(paths::AppFolders const& folders)
{
    auto store = resolve_store(folders);
    if (!store)
        return std::unexpected(store.error());
    if (auto removed = remove_trusted_ca_files(store->app_data_dir, store->bundle_path); !removed)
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
