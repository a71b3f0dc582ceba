#pragma once

#include "shell/backend.h"

#include <memory>

namespace zephrin::shell {

// The desktop backend: GTK 3 windows, one WebKitGTK web view each, on the display the
// process was started on. Nothing (and a line on standard error) when no display can be
// opened. Call on the main thread, which becomes the UI thread.
std::unique_ptr<Backend> make_gtk_backend(int argc, char** argv);

} // namespace zephrin::shell
