#pragma once

#include "bridge/command.h"
#include "shell/arguments.h"
#include "shell/command_set.h"

namespace zephrin::bridge {

// The program's own commands: the command table, served as every plug-in's commands
// are. Its bodies are bound once at start-up by the feature modules; thread-safe after.
class Dispatcher final : public shell::CommandSet {
public:
    explicit Dispatcher(std::span<CommandSpec const> table)
        : CommandSet(table)
    {
    }
};

} // namespace zephrin::bridge
