/*
 * Runs parse_accelerator over two tables: texts it must read, compared through the canonical text
 * that to_string gives back, and texts it must refuse, compared by the exact message. Success or
 * failure is asserted before the value or error is read, so a row that goes the wrong way ends its
 * test and names its text.
 */
#include "shell/accelerator.h"

#include <gtest/gtest.h>

using namespace zephrin::shell;

TEST(Accelerator, reads_modifiers_and_keys_in_any_case)
{
    struct Case {
        char const* text;
        char const* canonical;
    };
    // Canonical text has its own modifier order and key names: `ctrl+shift+b` comes back as
    // `Shift+Control+KeyB`, with Shift first and the bare letter turned into a key code.
    Case const cases[] = {
        { "Control+KeyB", "Control+KeyB" },
        { "Alt+Space", "Alt+Space" },
        { "ctrl+shift+b", "Shift+Control+KeyB" },
        { "CmdOrCtrl+F12", "Control+F12" },
        { "Super+Digit3", "Super+Digit3" },
        { "Alt+ArrowUp", "Alt+ArrowUp" },
        { "Escape", "Escape" },
    };
    for (auto const& [text, canonical] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->to_string(), canonical) << text;
    }
}

TEST(Accelerator, refuses_texts_that_name_no_single_key)
{
    struct Case {
        char const* text;
        char const* error;
    };
    Case const cases[] = {
        { "", "the accelerator is empty" },
        { "Ctrl+Nope", "unknown key `Nope`" },
        { "Control+", "empty part in the accelerator `Control+`" },
        { "Control+Alt", "the accelerator `Control+Alt` has no key after its modifiers" },
        { "KeyA+KeyB", "the key `KeyA` must come last" },
        { "F25", "unknown key `F25`" },
    };
    for (auto const& [text, error] : cases) {
        auto parsed = parse_accelerator(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message, error) << text;
    }
}
