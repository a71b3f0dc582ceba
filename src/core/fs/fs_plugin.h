#pragma once

#include "shell/plugin.h"

namespace zephrin::fs_plugin {

// The "fs" plug-in: the interface's file commands. Every path a call names is judged
// by the file-system scope (the call's scopes and the run-time allow list) before
// anything touches it; a refused path answers "forbidden path: " and the path. A path
// is absolute, or relative to the folder that `options.baseDir` names. Open files and
// line readers are resources of the calling web view, released when its page starts
// loading again or its window goes. Work runs on the runtime's blocking pool.
class FsPlugin final : public shell::Plugin {
public:
    FsPlugin();
    std::string_view name() const override { return "fs"; }
    void setup(shell::App&) override;
    shell::CommandSet const& commands() const override { return m_commands; }
    void on_page_load(shell::App&, shell::PageLoadEvent const&) override;
    void on_window_destroyed(shell::App&, std::string_view label) override;

private:
    shell::CommandSet m_commands;
};

// Name prefix of the plug-in's resources.
inline constexpr std::string_view RESOURCE_PREFIX = "plugin-fs:";

} // namespace zephrin::fs_plugin
