#include "core/sql/sql_plugin.h"

#include "core/sql/database.h"
#include "shell/acl.h"
#include "shell/acl_fs_scope.h"
#include "shell/acl_scope.h"
#include "shell/app.h"
#include "shell/arguments.h"

#include <algorithm>
#include <fmt/format.h>
#include <sys/stat.h>

namespace zephrin::sql {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view SCHEME = "sqlite:";

    bool is_below(fs::path const& path, fs::path const& folder)
    {
        auto [folder_end, path_at] = std::ranges::mismatch(folder, path);
        return folder_end == folder.end() && path_at != path.end();
    }

    // "sqlite:NAME": NAME below the configuration folder, or an absolute path the scope
    // admits. The value is the file the name really reaches, links resolved, which is
    // what is judged and what is opened: a relative name may not climb out of the
    // configuration folder, by ".." or by a link (into the web view's own data, say),
    // and a link whose target is missing may not make SQLite create that target.
    ErrorOr<fs::path> database_path(
        std::string const& db, fs::path const& config_folder, SqlPlugin::PathCheck const& absolute_allowed)
    {
        if (!db.starts_with(SCHEME))
            return make_error(fmt::format("unsupported database address `{}`: only sqlite: databases are served", db),
                ErrorKind::Unsupported);
        std::string_view text = std::string_view(db).substr(SCHEME.size());
        if (text.find('\0') != std::string_view::npos)
            return make_error("the database name contains a NUL character", ErrorKind::InvalidInput);
        fs::path name(text);
        if (name.empty())
            return make_error("the database has no name", ErrorKind::InvalidInput);
        auto forbidden
            = [&] { return make_error(fmt::format("forbidden path: {}", name.string()), ErrorKind::PermissionDenied); };
        fs::path normal = name.lexically_normal();
        if (name.is_absolute()) {
            if (!absolute_allowed || !absolute_allowed(normal))
                return forbidden();
            auto real = shell::real_path(normal);
            if (!real)
                return forbidden();
            return *real;
        }
        if (normal.empty() || *normal.begin() == "..")
            return forbidden();
        auto real = shell::real_path(config_folder / normal);
        auto real_folder = shell::real_path(config_folder);
        if (!real || !real_folder || !is_below(*real, *real_folder))
            return forbidden();
        return *real;
    }

    // The statement's database, text and values, read the same way for both commands.
    struct StatementCall {
        std::shared_ptr<Database> database;
        std::string const& query;
        Json const& values;
    };

    ErrorOr<StatementCall> statement_of(Databases& databases, shell::Arguments const& arguments)
    {
        std::string const& db = arguments.text("db");
        auto database = databases.find(db);
        if (!database)
            return make_error(fmt::format("database {} not loaded", db));
        return StatementCall { std::move(database), arguments.text("query"), arguments.json("values") };
    }

    // The using-directive stays in here: the module's files share unity batches.
    namespace sql_table {
        using namespace shell::params;

        constexpr shell::Param CLOSE[] = { optional_text("db") };
        constexpr shell::Param LOAD[] = { text("db") };
        constexpr shell::Param STATEMENT[] = { text("db"), text("query"), optional_any_json("values") };
        constexpr shell::CommandSpec SQL_COMMANDS[] = {
            { "close", CLOSE, shell::Mode::Blocking, shell::Owner::AppShell },
            { "execute", STATEMENT, shell::Mode::Blocking, shell::Owner::AppShell },
            { "load", LOAD, shell::Mode::Blocking, shell::Owner::AppShell },
            { "select", STATEMENT, shell::Mode::Blocking, shell::Owner::AppShell },
        };
    } // namespace sql_table

} // namespace

SqlPlugin::SqlPlugin(PathCheck absolute_path_allowed)
    : m_commands(sql_table::SQL_COMMANDS)
    , m_absolute_path_allowed(std::move(absolute_path_allowed))
    , m_databases(std::make_shared<Databases>())
{
    MUST(m_commands.bind("close", [databases = m_databases](shell::Arguments& arguments) -> shell::CommandResult {
        return OrderedJson(databases->close(arguments.optional_text("db").value_or("")));
    }));
    MUST(m_commands.bind("load", [this](shell::Arguments& arguments) -> shell::CommandResult {
        fs::path config_folder = arguments.app().folders().config();
        std::string const& db = arguments.text("db");
        auto path = TRY(database_path(db, config_folder, m_absolute_path_allowed));
        std::error_code error;
        if (fs::create_directories(path.parent_path(), error);
            !error && path.parent_path() == shell::real_path(config_folder))
            ::chmod(path.parent_path().c_str(), 0700);
        TRY(m_databases->load(db, path));
        return OrderedJson(db);
    }));
    MUST(m_commands.bind("execute", [databases = m_databases](shell::Arguments& arguments) -> shell::CommandResult {
        auto run = TRY(statement_of(*databases, arguments));
        return OrderedJson(TRY(run.database->execute(run.query, run.values)));
    }));
    // The rows go to the page as the text they were written in, however many there are.
    MUST(m_commands.bind("select", [databases = m_databases](shell::Arguments& arguments) -> shell::TextResult {
        auto run = TRY(statement_of(*databases, arguments));
        return shell::JsonText { TRY(run.database->select(run.query, run.values)) };
    }));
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

} // namespace zephrin::sql
