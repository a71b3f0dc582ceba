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
    std::string_view name() const override { return "window-state"; }
    bool invoke(std::string_view command, shell::InvokeCall&) override;
    void on_window_created(shell::App&, std::string_view label) override;
};

} // namespace zephrin::window_state
