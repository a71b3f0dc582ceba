/*
 * Parses shortcut text such as "ctrl+shift+a" into modifier bits and one key name, and writes it
 * back in a fixed form. parse_accelerator cuts the text at each '+', trims the part and offers it
 * first to modifier_of, then to key_of; a part that neither knows is an error. Modifiers come
 * first and exactly one key comes last. What to_string writes for a parsed accelerator can be
 * parsed again with the same result.
 */
#include "shell/accelerator.h"

#include "base/text/ascii.h"

#include <array>
#include <fmt/format.h>
#include <optional>
#include <utility>

namespace zephrin::shell {

namespace {

    // Changes A to Z only and leaves other bytes alone, so matching does not depend on the locale.
    std::string lower(std::string_view text)
    {
        std::string result(text);
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        return result;
    }

    std::optional<uint8_t> modifier_of(std::string_view token)
    {
        static constexpr std::array<std::pair<std::string_view, uint8_t>, 14> NAMES { {
            { "shift", Accelerator::Shift },
            { "control", Accelerator::Control },
            { "ctrl", Accelerator::Control },
            { "alt", Accelerator::Alt },
            { "option", Accelerator::Alt },
            { "super", Accelerator::Super },
            { "meta", Accelerator::Super },
            { "command", Accelerator::Super },
            { "cmd", Accelerator::Super },
            // On this desktop "command or control" is always Control.
            { "commandorcontrol", Accelerator::Control },
            { "commandorctrl", Accelerator::Control },
            { "cmdorctrl", Accelerator::Control },
            { "cmdorcontrol", Accelerator::Control },
            { "controlorcommand", Accelerator::Control },
        } };
        std::string name = lower(token);
        for (auto const& [text, value] : NAMES) {
            if (text == name)
                return value;
        }
        return std::nullopt;
    }

    // Gives one spelling per key: "a" and "keya" both become "KeyA", "5" and "digit5" both become
    // "Digit5". The long forms must stay accepted because to_string writes them.
    std::optional<std::string> key_of(std::string_view token)
    {
        std::string name = lower(token);
        if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z')
            return fmt::format("Key{}", static_cast<char>(name[0] - 'a' + 'A'));
        if (name.size() == 1 && name[0] >= '0' && name[0] <= '9')
            return fmt::format("Digit{}", name[0]);
        if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
            return fmt::format("Key{}", static_cast<char>(name[3] - 'a' + 'A'));
        if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9')
            return fmt::format("Digit{}", name[5]);
        // A lone "f" was already taken as KeyF above. "f12" gives 1, then 1 * 10 + 2 = 12, hence
        // "F12"; "f0", "f05" and "f25" are refused. Other names of two or three characters
        // starting with 'f' end here too and would never reach the table below.
        if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
            int number = 0;
            for (char c : name.substr(1)) {
                if (c < '0' || c > '9')
                    return std::nullopt;
                number = number * 10 + (c - '0');
            }
            if (number >= 1 && number <= 24 && name[1] != '0')
                return fmt::format("F{}", number);
            return std::nullopt;
        }
        // Left is the lower-case input, right the stored name. Each stored name also appears in
        // lower case on the left, which lets to_string's output be parsed again; a new key needs
        // that row as well as any short form.
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> NAMES { {
            { "space", "Space" },
            { "enter", "Enter" },
            { "return", "Enter" },
            { "tab", "Tab" },
            { "escape", "Escape" },
            { "esc", "Escape" },
            { "backspace", "Backspace" },
            { "delete", "Delete" },
            { "insert", "Insert" },
            { "home", "Home" },
            { "end", "End" },
            { "pageup", "PageUp" },
            { "pagedown", "PageDown" },
            { "arrowup", "ArrowUp" },
            { "up", "ArrowUp" },
            { "arrowdown", "ArrowDown" },
            { "down", "ArrowDown" },
            { "arrowleft", "ArrowLeft" },
            { "left", "ArrowLeft" },
            { "arrowright", "ArrowRight" },
            { "right", "ArrowRight" },
            { "minus", "Minus" },
            { "equal", "Equal" },
            { "comma", "Comma" },
            { "period", "Period" },
            { "slash", "Slash" },
            { "backslash", "Backslash" },
            { "semicolon", "Semicolon" },
            { "quote", "Quote" },
            { "backquote", "Backquote" },
            { "bracketleft", "BracketLeft" },
            { "bracketright", "BracketRight" },
            { "printscreen", "PrintScreen" },
            { "pause", "Pause" },
        } };
        for (auto const& [text, value] : NAMES) {
            if (text == name)
                return std::string(value);
        }
        return std::nullopt;
    }

} // namespace

std::string Accelerator::to_string() const
{
    std::string text;
    // This order, not the typed one, decides the text: "alt+shift+a" comes out as
    // "Shift+Alt+KeyA", so different spellings of one shortcut give equal strings.
    static constexpr std::array<std::pair<uint8_t, std::string_view>, 4> ORDER { {
        { Shift, "Shift" },
        { Control, "Control" },
        { Alt, "Alt" },
        { Super, "Super" },
    } };
    for (auto const& [bit, name] : ORDER) {
        if (modifiers & bit) {
            text += name;
            text += '+';
        }
    }
    return text + key;
}

ErrorOr<Accelerator> parse_accelerator(std::string_view text)
{
    if (text.empty())
        return make_error("the accelerator is empty");
    Accelerator accelerator;
    bool have_key = false;
    size_t start = 0;
    // The "<=" catches a trailing '+': for "Ctrl+" the second round starts at 5, the text's size,
    // and finds an empty part. With "<" the loop would end there and return an accelerator without
    // a key.
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        if (end == std::string_view::npos)
            end = text.size();
        // Trimming allows "Ctrl + A". A space typed as the key is trimmed away and refused as
        // empty, so that key is written "Space"; likewise '+' itself can't be given as a key.
        std::string_view token = ascii::trim(text.substr(start, end - start));
        bool last = end == text.size();
        if (token.empty())
            return make_error(fmt::format("empty part in the accelerator `{}`", text));
        // Refuses both "A+Ctrl" and "A+B". The message shows the stored name, here `KeyA`, not the
        // typed one.
        if (have_key)
            return make_error(fmt::format("the key `{}` must come last", accelerator.key));
        if (auto modifier = modifier_of(token)) {
            // Together with the checks above, this ensures that a returned accelerator has a key.
            // A key without modifiers, such as "F5", is accepted.
            if (last)
                return make_error(fmt::format("the accelerator `{}` has no key after its modifiers", text));
            // Setting a bit twice changes nothing, so "Ctrl+Control+A" equals "Ctrl+A".
            accelerator.modifiers |= *modifier;
        } else if (auto key = key_of(token)) {
            accelerator.key = *key;
            have_key = true;
        } else {
            return make_error(fmt::format("unknown key `{}`", token));
        }
        start = end + 1;
    }
    return accelerator;
}

} // namespace zephrin::shell
