#pragma once

#include "base/json/json.h"
#include "shell/context.h"
#include "shell/plugin.h"

#include <expected>
#include <string>

namespace zephrin::shell::core_plugins {

// The core "window" group, as far as the shell's windows go on every backend: showing,
// hiding, focusing, minimising, resizing and closing a window, making one, and what the
// shell knows of each. A command acts on the window its "label" names, or on the
// calling page's own window. Window commands the shell has no operation for are not
// served (the call is rejected as an unknown command of the plug-in).
class WindowPlugin final : public Plugin {
public:
    WindowPlugin();
    std::string_view name() const override { return "window"; }
    CommandSet const& commands() const override { return m_commands; }

private:
    CommandSet m_commands;
};

// The core "webview" group: a window with its web view is made from the page, and each
// window's single web view is reported with the window's label and size.
class WebviewPlugin final : public Plugin {
public:
    WebviewPlugin();
    std::string_view name() const override { return "webview"; }
    CommandSet const& commands() const override { return m_commands; }

private:
    CommandSet m_commands;
};

// A window definition from the options a page passes ("label", "url", "title", "width",
// "height", "visible", "focus", "decorations", "transparent", "shadow", "resizable").
// The label may hold only letters, digits, "-", "/", ":" and "_".
ErrorOr<WindowDefinition> window_definition_from(Json const& options);

} // namespace zephrin::shell::core_plugins
