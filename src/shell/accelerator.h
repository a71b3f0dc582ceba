#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace zephrin::shell {

// A key combination of a system-wide shortcut, written as modifier names and one key
// joined by "+": "Control+KeyB", "Alt+Space", "CmdOrCtrl+Shift+F5". Names are matched
// without regard to case. Keys are named by their physical place (KeyA to KeyZ,
// Digit0 to Digit9, F1 to F24, Space, Enter, the arrows, ...); a single letter or digit
// stands for its key.
struct Accelerator {
    enum Modifier : uint8_t {
        Shift = 1,
        Control = 2,
        Alt = 4,
        Super = 8,
    };
    uint8_t modifiers = 0;
    // The key's canonical name: "KeyB", "Digit1", "Space", "F5", "ArrowUp".
    std::string key;

    bool operator==(Accelerator const&) const = default;
    // The canonical text: modifiers in the order Shift, Control, Alt, Super, then the key.
    std::string to_string() const;
};

// The error's text says what is wrong with the text ("unknown key `Foo`").
ErrorOr<Accelerator> parse_accelerator(std::string_view);

} // namespace zephrin::shell
