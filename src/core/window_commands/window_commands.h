#pragma once

namespace zephrin::shell {
struct ScreenGeometry;
}

namespace zephrin::bridge {
class Dispatcher;
}

namespace zephrin::window_commands {

// How many pixels of the window's client area, counted up from its bottom edge, lie
// below the monitor's work area or under an auto-hiding panel at the bottom. Never
// negative; 0 when the client area could not be measured.
int bottom_obstruction(shell::ScreenGeometry const&);

// Binds the window and app-icon commands.
void bind_window_commands(bridge::Dispatcher&);

} // namespace zephrin::window_commands
