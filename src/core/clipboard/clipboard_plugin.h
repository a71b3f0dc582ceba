#pragma once

#include "shell/plugin.h"

namespace zephrin::clipboard_plugin {

// The "clipboard-manager" plug-in over the shell's clipboard:
//   read_text -> the text, rejected when the clipboard holds none;
//   write_text {text, label?};
//   write_image {image}: encoded picture bytes, or {rgba, width, height}.
class ClipboardPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "clipboard-manager"; }
    bool invoke(std::string_view command, shell::InvokeCall&) override;
};

} // namespace zephrin::clipboard_plugin
