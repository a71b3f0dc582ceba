#include "bridge/command_table.h"

#include <array>

namespace zephrin::bridge {

namespace {

constexpr Param GREET[] = { { "name", Kind::Text } };

constexpr CommandSpec COMMANDS[] = {
    { "greet", GREET, Mode::Sync, 3 },
};

} // namespace

std::span<CommandSpec const> command_table() { return COMMANDS; }

} // namespace zephrin::bridge
