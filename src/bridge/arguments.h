#pragma once

#include "bridge/command.h"
#include "shell/arguments.h"

namespace zephrin::bridge {

using shell::Arguments;

} // namespace zephrin::bridge
