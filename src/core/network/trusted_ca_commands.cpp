/*
 * Answers the three trusted-certificate commands with JSON. Each bound lambda takes the app's
 * folders, and for the import the source path, from the call and hands them to the function that
 * does the work. Status and removal find the store through resolve_store() first, while the import
 * leaves that to import_trusted_ca(). Status and import both answer through status_value(), so
 * their objects have the same members.
 */
#include "core/network/trusted_ca_commands.h"

#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

#include "core/network/trusted_ca_import.h"
#include "core/network/trusted_ca_store.h"

#include "base/console.h"
#include "base/json/json_record.h"
#include "base/text/unicode.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace zephrin::network {

namespace {

    // The metadata lies in the application data folder and the bundle at a path of its own, so the
    // store's functions need both.
    struct StoreLocations {
        std::filesystem::path app_data_dir;
        std::filesystem::path bundle_path;
    };

    // Both commands resolve the application data folder first, then the installed bundle's path.
    ErrorOr<StoreLocations> resolve_store(paths::AppFolders const& folders)
    {
        auto app_dir = app_data_dir(folders);
        if (!app_dir)
            return make_error(app_dir.error().with_context("Impossibile trovare la cartella dell'app: "));
        // This error keeps its own text, without the prefix given to the one above.
        auto bundle_path = cli_trusted_ca_bundle_path();
        if (!bundle_path)
            return std::unexpected(std::move(bundle_path.error()));
        return StoreLocations { std::move(*app_dir), std::move(*bundle_path) };
    }

    // The members as the JSON writer would write them (texts that are not UTF-8 as
    // U+FFFD), built as a value directly instead of written and read back.
    void put(OrderedJson& out, std::string_view name, bool value) { out[std::string(name)] = value; }
    void put(OrderedJson& out, std::string_view name, uint64_t value) { out[std::string(name)] = value; }
    // The field's type picks the overload. An int would fit bool and uint64_t equally well and not
    // compile.
    void put(OrderedJson& out, std::string_view name, std::optional<std::string> const& value)
    {
        // Both branches are wrapped in OrderedJson because the conditional needs one common type.
        out[std::string(name)] = value ? OrderedJson(unicode::decode_utf8_lossy(*value)) : OrderedJson(nullptr);
    }

    OrderedJson status_value(TrustedCaStatus const& status)
    {
        static constexpr auto form = TrustedCaStatus::json_record();
        // put() writes null for an absent text; should the record's form change to another
        // treatment, the build stops here instead of the two drifting apart.
        static_assert(form.absent == json::Absent::Null, "every member is written, absent ones as null");
        OrderedJson out = OrderedJson::object();
        // The comma fold runs from left to right, so members are added in the order the record
        // lists its fields.
        std::apply([&](auto const&... field) { (put(out, field.name, status.*(field.member)), ...); }, form.fields);
        return out;
    }

} // namespace

ErrorOr<OrderedJson> get_trusted_ca_status(paths::AppFolders const& folders)
{
    auto store = resolve_store(folders);
    if (!store)
        return std::unexpected(std::move(store.error()));
    auto status = trusted_ca_status(store->app_data_dir, store->bundle_path);
    if (!status)
        return std::unexpected(std::move(status.error()));
    return status_value(*status);
}

ErrorOr<OrderedJson> remove_trusted_ca(paths::AppFolders const& folders)
{
    auto store = resolve_store(folders);
    if (!store)
        return std::unexpected(std::move(store.error()));
    if (auto removed = remove_trusted_ca_files(store->app_data_dir, store->bundle_path); !removed)
        return std::unexpected(std::move(removed.error()));
    // Reached only after a successful removal; a failure goes back to the caller without this
    // line.
    log::print_line(stderr, "trusted_ca removed");
    return Json(nullptr);
}

ErrorOr<OrderedJson> import_trusted_ca_command(paths::AppFolders const& folders, std::string const& source_path)
{
    // The status is the one trusted_ca_status() gives once both files are written, so no second
    // query is needed here.
    auto status = import_trusted_ca(folders, source_path);
    if (!status)
        return std::unexpected(std::move(status.error()));
    return status_value(*status);
}

void bind_trusted_ca_commands(shell::CommandSet& dispatcher)
{
    // The folders are asked for at each call, not once when binding.
    MUST(dispatcher.bind("get_trusted_ca_status", [](shell::Arguments& arguments) -> shell::CommandResult {
        return get_trusted_ca_status(arguments.app().folders());
    }));
    MUST(dispatcher.bind("remove_trusted_ca", [](shell::Arguments& arguments) -> shell::CommandResult {
        return remove_trusted_ca(arguments.app().folders());
    }));
    MUST(dispatcher.bind("import_trusted_ca", [](shell::Arguments& arguments) -> shell::CommandResult {
        return import_trusted_ca_command(arguments.app().folders(), arguments.text("sourcePath"));
    }));
}

} // namespace zephrin::network
