#pragma once

#include "shell/clipboard.h"

#include <memory>

namespace zephrin::shell {

class App;

// The desktop's CLIPBOARD selection through GTK. Calls from any thread are carried out
// on the UI thread and waited for. Install it with install_clipboard() once the GTK
// backend runs.
std::shared_ptr<Clipboard> make_gtk_clipboard(App&);

} // namespace zephrin::shell
