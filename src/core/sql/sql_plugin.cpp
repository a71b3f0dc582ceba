#include "core/sql/sql_plugin.h"

#include "core/sql/database.h"
#include "shell/acl.h"
#include "shell/acl_fs_scope.h"
#include "shell/acl_scope.h"
#include "shell/app.h"
#include "shell/plugin_arguments.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace zephrin::sql {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view SCHEME = "sqlite:";

    using Result = std::expected<Json, std::string>;

    // "sqlite:NAME": NAME below the configuration folder, or an absolute path the scope
    // admits. A relative name may not climb out of the configuration folder.
    std::expected<fs::path, std::string> database_path(
        std::string const& db, fs::path const& config_folder, SqlPlugin::PathCheck const& absolute_allowed)
    {
        if (!db.starts_with(SCHEME))
            return std::unexpected(
                fmt::format("unsupported database address `{}`: only sqlite: databases are served", db));
        fs::path name(db.substr(SCHEME.size()));
        if (name.empty())
            return std::unexpected("the database has no name");
        if (name.is_absolute()) {
            fs::path normal = name.lexically_normal();
            if (!absolute_allowed || !absolute_allowed(normal))
                return std::unexpected(fmt::format("forbidden path: {}", name.string()));
            return normal;
        }
        fs::path normal = name.lexically_normal();
        if (normal.empty() || *normal.begin() == "..")
            return std::unexpected(fmt::format("forbidden path: {}", name.string()));
        return config_folder / normal;
    }

} // namespace

SqlPlugin::SqlPlugin(PathCheck absolute_path_allowed)
    : m_absolute_path_allowed(std::move(absolute_path_allowed))
    , m_databases(std::make_shared<Databases>())
{
}

SqlPlugin::~SqlPlugin() = default;

void SqlPlugin::setup(shell::App& app)
{
    if (m_absolute_path_allowed)
        return;
    // An absolute database path is judged as the file-system plug-in judges a path: by
    // its global scope and the run-time allow list (files the user picked).
    std::shared_ptr<shell::CallScopes const> fs_scopes;
    if (auto acl = std::dynamic_pointer_cast<shell::Acl const>(app.context().access)) {
        auto const& globals = acl->tables().global_scopes;
        if (auto found = globals.find("fs"); found != globals.end()) {
            if (auto compiled = shell::CallScopes::compile({}, found->second))
                fs_scopes = std::make_shared<shell::CallScopes const>(std::move(*compiled));
        }
    }
    m_absolute_path_allowed = [scope = shell::FsScope::of(app), fs_scopes](
                                  fs::path const& path) { return scope->is_allowed(path.string(), fs_scopes.get()); };
}

bool SqlPlugin::invoke(std::string_view command, shell::InvokeCall& call)
{
    enum class Command { Load, Execute, Select, Close };
    Command which;
    if (command == "load")
        which = Command::Load;
    else if (command == "execute")
        which = Command::Execute;
    else if (command == "select")
        which = Command::Select;
    else if (command == "close")
        which = Command::Close;
    else
        return false;

    auto owned = std::make_shared<shell::InvokeCall>(std::move(call));
    fs::path config_folder = owned->app->folders().config();
    auto work = [which, owned, config_folder, databases = m_databases, allowed = m_absolute_path_allowed] {
        shell::PluginArguments arguments(owned->command, *owned);
        auto run = [&]() -> Result {
            if (which == Command::Close) {
                auto db = arguments.optional_text("db");
                if (!db)
                    return std::unexpected(db.error());
                return Json(databases->close(db->value_or("")));
            }
            auto db = arguments.text("db");
            if (!db)
                return std::unexpected(db.error());
            if (which == Command::Load) {
                auto path = database_path(*db, config_folder, allowed);
                if (!path)
                    return std::unexpected(path.error());
                std::error_code error;
                if (fs::create_directories(path->parent_path(), error); !error && path->parent_path() == config_folder)
                    ::chmod(config_folder.c_str(), 0700);
                if (auto loaded = databases->load(*db, *path); !loaded)
                    return std::unexpected(loaded.error().message);
                return Json(*db);
            }
            auto database = databases->find(*db);
            if (!database)
                return std::unexpected(fmt::format("database {} not loaded", *db));
            auto query = arguments.text("query");
            if (!query)
                return std::unexpected(query.error());
            Json const& values = arguments.json("values");
            auto result
                = which == Command::Execute ? database->execute(*query, values) : database->select(*query, values);
            if (!result)
                return std::unexpected(result.error().message);
            return std::move(*result);
        };
        Result result = run();
        if (result)
            std::move(owned->responder).resolve(std::move(*result));
        else
            std::move(owned->responder).reject(Json(std::move(result.error())));
    };
    (void)owned->app->runtime().spawn_blocking(std::move(work));
    return true;
}

} // namespace zephrin::sql
