#pragma once

#include "shell/plugin.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace zephrin::sql {

class Databases;

// The "sql" plug-in: the interface's local SQLite databases. Each database is named
// "sqlite:NAME", NAME relative to the application configuration folder or an absolute
// path that the file-system scope admits. Every statement is prepared once and its
// parameters are always bound, never spliced into the SQL text. Statements run on the
// runtime's blocking pool.
class SqlPlugin final : public shell::Plugin {
public:
    // Whether an absolute database path may be opened (the file-system scope decides).
    using PathCheck = std::function<bool(std::filesystem::path const&)>;

    explicit SqlPlugin(PathCheck absolute_path_allowed = {});
    ~SqlPlugin() override;

    std::string_view name() const override { return "sql"; }
    void setup(shell::App&) override;
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
    PathCheck m_absolute_path_allowed;
    std::shared_ptr<Databases> m_databases;
};

} // namespace zephrin::sql
