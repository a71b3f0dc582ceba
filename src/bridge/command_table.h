#pragma once

#include "shell/command.h"

#include <span>

namespace zephrin::bridge {

// Every command the interface can call, with its arguments in decoding order.
std::span<shell::CommandSpec const> command_table();

} // namespace zephrin::bridge
