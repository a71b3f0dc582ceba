#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "shell/window_service.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
struct WindowState;
}

namespace zephrin::window_state {

// Which parts of a window's state are saved and restored.
enum StateFlags : uint32_t {
    SIZE = 1 << 0,
    POSITION = 1 << 1,
    MAXIMIZED = 1 << 2,
    VISIBLE = 1 << 3,
    DECORATIONS = 1 << 4,
    FULLSCREEN = 1 << 5,
    ALL = 63,
};

inline constexpr std::string_view STATE_FILE_NAME = ".window-state.json";

// Windows whose state is never saved nor restored: the widgets place themselves.
inline constexpr std::array<std::string_view, 4> DENIED_LABELS
    = { "menubar-widget", "tavini-panel", "widget", "huddle" };

bool is_denied(std::string_view label);

// How much of a restored window must lie on one monitor, in each direction, for it to
// stay where it was saved.
inline constexpr double REACHABLE_PIXELS = 50;

// Where a window saved at `saved` goes among the monitors there are now: where it was,
// when at least REACHABLE_PIXELS of it in each direction (or all of it, when smaller)
// lie on one monitor; otherwise at the top-left of the first monitor's work area.
// Nothing without monitors.
std::optional<shell::ScreenRect> place_on_monitors(
    shell::ScreenRect const& saved, std::vector<shell::Monitor> const& monitors);

// The state file in the application configuration folder.
std::filesystem::path state_file_path(shell::App const&);

// One window's entry of the state file, with the parts that `flags` selects.
Json window_entry(shell::WindowState const&, uint32_t flags);

// Records every open window that is not denied into the state file, keeping the
// entries of windows that are not open. The file is replaced atomically.
ErrorOr<void> save_window_state(shell::App&, uint32_t flags);

// Applies the saved state of one window, when the file has an entry for it and the
// label is not denied. A missing or unreadable file restores nothing.
ErrorOr<void> restore_window_state(shell::App&, std::string_view label, uint32_t flags);

} // namespace zephrin::window_state
