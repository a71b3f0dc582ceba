#pragma once

#include "shell/backend.h"

#include <memory>
#include <string>

namespace zephrin::shell {

// GTK's start comes in three steps so that the entry can open the display while it
// builds the application's context on another thread:
// 1. the web renderer and the locale chosen; they change the process's environment and
//    locale, so before any other thread runs;
void prepare_gtk_environment();
// 2. the display opened, on the main thread, which becomes the UI thread; false when no
//    display can be opened, which says nothing yet;
bool open_gtk_display(int* argc, char*** argv);
// 3. the desktop backend: GTK 3 windows, one WebKitGTK web view each, on that display.
//    Nothing (and a line on standard error) when the display could not be opened.
//    Given the application's identifier (whose folders hold the web views' data), it
//    also makes the windows' web context, so that the entry can make the backend while
//    the context is still being built and that work is off the way to the first page.
//    It starts no process: WebKit's inherit the environment the start-up sets later.
std::unique_ptr<Backend> make_gtk_backend(bool display_open, std::string const& identifier = {});

} // namespace zephrin::shell
