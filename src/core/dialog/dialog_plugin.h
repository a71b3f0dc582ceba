#pragma once

#include "shell/plugin.h"

namespace zephrin::dialog_plugin {

// The "dialog" plug-in: message boxes and file pickers of the shell's dialog host (the
// GTK file chooser on the desktop, scripted answers in the harness). Every path the
// user picks in an open or save dialog joins the file-system plug-in's run-time allow
// list, so the interface may then read or write exactly what the user chose.
//   message {title?, message, kind?, buttons?}  -> the chosen button's label, or null;
//   open {options}  -> a path, a list of paths (multiple) or null when cancelled;
//   save {options}  -> a path or null.
class DialogPlugin final : public shell::Plugin {
public:
    DialogPlugin();
    std::string_view name() const override { return "dialog"; }
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
};

} // namespace zephrin::dialog_plugin
