#pragma once

#include "shell/context.h"

namespace zephrin::app {

// Makes the generated application context: the configuration, the package
// information, the access-control data and the embedded interface. Throws on a
// failure, which is fatal to the program.
shell::Context build_generated_context();

} // namespace zephrin::app
