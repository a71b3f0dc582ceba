#pragma once

#include "shell/command.h"

namespace zephrin::bridge {

// The program's own commands are declared as plug-in commands are (shell/command.h);
// the bridge adds the table and its dispatcher.
using shell::Arguments;
using shell::Body;
using shell::CommandResult;
using shell::CommandSpec;
using shell::is_injected;
using shell::is_optional;
using shell::Kind;
using shell::kind_name;
using shell::Mode;
using shell::mode_name;
using shell::Owner;
using shell::Param;
using shell::TaskBody;

} // namespace zephrin::bridge
