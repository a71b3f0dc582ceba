#pragma once

#include "shell/assets.h"
#include "shell/context.h"

#include <memory>

namespace zephrin::app {

// The program's own origin: the embedded interface served from the asset table in
// the program image, with the configured security policy and each page's hashes.
std::shared_ptr<shell::AssetSource const> embedded_interface(shell::SecurityConfig const&);

} // namespace zephrin::app
