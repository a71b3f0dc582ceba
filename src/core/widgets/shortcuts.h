#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace zephrin::shell {
class App;
}

namespace zephrin::widgets {

enum class ShortcutKind {
    // Opens and closes the assistant panel.
    Panel,
    // Asks the open panel, or else the widget, to toggle dictation.
    Dictation,
};

inline constexpr std::string_view PANEL_SHORTCUT_DEFAULT = "Control+KeyB";
inline constexpr std::string_view DICTATION_SHORTCUT_DEFAULT = "Alt+Space";

// Whether this edition has the two shortcuts; set once by the start-up (editions
// without them answer the shortcut commands with success and change nothing).
void set_edition_has_shortcuts(shell::App&, bool);

// Registers the shortcut anew (enabled) or removes it. Fails with the interface's text: "invalid <id> shortcut
// '<text>': <reason>" when the text does not parse (nothing changes), "failed to register <id> shortcut '<text>':
// <reason>" when the desktop refuses it; the shortcut registered before is then registered again, so a refused change
// never leaves the user without the shortcut they had. UI thread.
ErrorOr<void> register_shortcut(shell::App&, ShortcutKind, bool enabled, std::string const& accelerator);

// The command's body: the edition check, the registration, then
// "tavini-shortcut-changed" to every window.
ErrorOr<void> update_shortcut(shell::App&, ShortcutKind, bool enabled, std::string const& accelerator);

} // namespace zephrin::widgets
