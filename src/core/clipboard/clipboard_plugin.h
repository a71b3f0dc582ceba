#pragma once

#include "shell/plugin.h"

namespace zephrin::clipboard_plugin {

// The "clipboard-manager" plug-in over the shell's clipboard:
//   read_text -> the text, rejected when the clipboard holds none;
//   write_text {text, label?};
//   write_image {image}: encoded picture bytes, or {rgba, width, height}.
class ClipboardPlugin final : public shell::Plugin {
public:
    ClipboardPlugin();
    std::string_view name() const override { return "clipboard-manager"; }
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
};

} // namespace zephrin::clipboard_plugin
