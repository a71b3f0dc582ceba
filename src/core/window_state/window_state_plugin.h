#pragma once

#include "shell/plugin.h"

namespace zephrin::window_state {

// The "window-state" plug-in over the state file that shutdown writes:
//   filename                      -> ".window-state.json";
//   restore_state {label, flags}  applies the saved state of a window;
//   save_window_state {flags}     records every open window.
// Every window is restored when it is made, with every part. Windows of the deny list
// are neither saved nor restored.
class WindowStatePlugin final : public shell::Plugin {
public:
    WindowStatePlugin();
    std::string_view name() const override { return "window-state"; }
    shell::CommandSet const& commands() const override { return m_commands; }
    void on_window_created(shell::App&, std::string_view label) override;

private:
    shell::CommandSet m_commands;
};

} // namespace zephrin::window_state
