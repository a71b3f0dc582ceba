#pragma once

#include "base/error.h"
#include "shell/context.h"

namespace zephrin::app {

// Makes the generated application context: the configuration, the package
// information, the access-control data and the embedded interface. A failure is
// fatal to the program.
ErrorOr<shell::Context> build_generated_context();

} // namespace zephrin::app
