#pragma once

#include "base/error.h"

namespace zephrin::shell {
class App;
}

namespace zephrin::app {

// The set-up hook: runs once on the UI thread when the event loop is ready.
ErrorOr<void> setup_app(shell::App&);

} // namespace zephrin::app
