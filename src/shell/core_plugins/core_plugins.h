#pragma once

namespace zephrin::shell {
class Builder;
}

namespace zephrin::shell::core_plugins {

// Adds the plug-ins of the shell's core command groups that pages call: "app",
// "event", "path", "window" and "webview".
void add_core_plugins(Builder&);

} // namespace zephrin::shell::core_plugins
