#pragma once

#include "shell/plugin.h"

namespace zephrin::shell::core_plugins {

// The core "path" group: the shell's standard folders (by the numbers or names of
// BaseDirectory) and operations on path texts. Pure: nothing here touches a file, and
// a resolved path says nothing about whether a page may use it (the file-system scope
// decides that).
class PathPlugin final : public Plugin {
public:
    PathPlugin();
    std::string_view name() const override { return "path"; }
    CommandSet const& commands() const override { return m_commands; }

private:
    CommandSet m_commands;
};

} // namespace zephrin::shell::core_plugins
