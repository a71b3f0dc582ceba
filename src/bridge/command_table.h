#pragma once

#include "bridge/command.h"

#include <span>

namespace zephrin::bridge {

// Every command the interface can call, with its arguments in decoding order.
std::span<CommandSpec const> command_table();

} // namespace zephrin::bridge
