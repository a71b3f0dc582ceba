#pragma once

namespace zephrin::shell {
class CommandSet;
struct ScreenGeometry;
}

namespace zephrin::window_commands {

// How many pixels of the window's client area, counted up from its bottom edge, lie
// below the monitor's work area or under an auto-hiding panel at the bottom. Never
// negative; 0 when the client area could not be measured.
int bottom_obstruction(shell::ScreenGeometry const&);

// Binds the window and app-icon commands.
void bind_window_commands(shell::CommandSet&);

} // namespace zephrin::window_commands
