/*
 * Saves the size, place and display state of windows to one JSON file and puts them back on
 * request. The file is an object keyed by window label, and a set of flags selects which parts a
 * save or restore touches. Saving merges into what the file already holds, while restoring checks
 * the saved place against the present monitors before using it. The keys written by window_entry()
 * must stay the same as those restore_window_state() reads.
 */
#include "core/window_state/window_state_file.h"

#include "base/files/atomic_file.h"
#include "base/files/file_read.h"
#include "base/json/strict_json.h"
#include "shell/app.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

namespace zephrin::window_state {

namespace {

    // A few numbers per window; a file far larger is not ours.
    constexpr uint64_t STATE_FILE_LIMIT = 1024 * 1024;

    // Anything that cannot be read as a JSON object (a FIFO, a huge file, nesting past
    // the reader's limit) counts as no saved state.
    Json read_state_file(std::filesystem::path const& path)
    {
        auto text = read_file_at_most(path, STATE_FILE_LIMIT);
        if (!text)
            return Json::object();
        auto parsed = json::parse_text(*text);
        // Valid JSON with another root, such as an array, is refused too, because callers look up
        // labels in an object.
        if (!parsed || !parsed->is_object())
            return Json::object();
        // The explicit move avoids copying the whole document, since a dereferenced result is not
        // moved on return by itself.
        return std::move(*parsed);
    }

} // namespace

// Returns the saved rectangle if enough of it shows on one monitor, a moved one if not, and
// nothing when no monitor is known.
std::optional<shell::ScreenRect> place_on_monitors(
    shell::ScreenRect const& saved, std::vector<shell::Monitor> const& monitors)
{
    if (monitors.empty())
        return std::nullopt;
    // Enough of the window to take hold of it: its top-left corner area, or the whole
    // window when it is smaller.
    double need_width = std::min(saved.width, REACHABLE_PIXELS);
    double need_height = std::min(saved.height, REACHABLE_PIXELS);
    for (auto const& monitor : monitors) {
        auto const& frame = monitor.frame;
        // Negative when the two do not meet. A window at x 1900, 800 wide, on a monitor spanning 0
        // to 1920 overlaps by 1920 - 1900 = 20. Monitors are tested singly, so pieces on two of
        // them do not add up.
        double overlap_width = std::min(saved.x + saved.width, frame.x + frame.width) - std::max(saved.x, frame.x);
        double overlap_height = std::min(saved.y + saved.height, frame.y + frame.height) - std::max(saved.y, frame.y);
        if (overlap_width >= need_width && overlap_height >= need_height)
            return saved;
    }
    // The monitor it was on is gone: the same size at the first monitor's work area.
    auto const& first = monitors.front();
    // A work area without width is taken as unknown, and the monitor's full frame stands in for
    // it.
    shell::ScreenRect area = first.work_area.width > 0 ? first.work_area : first.frame;
    return shell::ScreenRect { area.x, area.y, saved.width, saved.height };
}

// Saving and restoring both ask this, so a denied window is neither recorded nor changed.
bool is_denied(std::string_view label) { return std::ranges::find(DENIED_LABELS, label) != DENIED_LABELS.end(); }

std::filesystem::path state_file_path(shell::App const& app) { return app.folders().config() / STATE_FILE_NAME; }

// Holds just the keys the flags select. An absent key means not recorded, which lets a save fill
// it from the older entry.
Json window_entry(shell::WindowState const& state, uint32_t flags)
{
    Json entry = Json::object();
    if (flags & SIZE) {
        entry["width"] = state.width;
        entry["height"] = state.height;
    }
    if (flags & POSITION) {
        entry["x"] = state.x;
        entry["y"] = state.y;
    }
    if (flags & MAXIMIZED)
        entry["maximized"] = state.maximized;
    if (flags & VISIBLE)
        entry["visible"] = state.visible;
    if (flags & DECORATIONS)
        entry["decorated"] = state.decorations;
    if (flags & FULLSCREEN)
        entry["fullscreen"] = state.fullscreen;
    return entry;
}

// Starts from the file's present content, so windows that are not open now keep their entries. A
// file that could not be read starts again as an empty object.
ErrorOr<void> save_window_state(shell::App& app, uint32_t flags)
{
    std::filesystem::path path = state_file_path(app);
    Json saved = read_state_file(path);
    for (auto const& label : app.window_labels()) {
        if (is_denied(label))
            continue;
        auto state = app.window_state(label);
        // A window may have closed since the labels were listed; its older entry then stays.
        if (!state)
            continue;
        Json entry = window_entry(*state, flags);
        // Parts not selected now keep what an earlier save recorded.
        if (auto old = saved.find(label); old != saved.end() && old->is_object()) {
            for (auto const& [key, value] : old->items()) {
                // New values win and missing ones are carried over: a save with POSITION alone
                // replaces x and y and keeps the earlier width and height.
                if (!entry.contains(key))
                    entry[key] = value;
            }
        }
        saved[label] = std::move(entry);
    }
    // An existing folder is not an error here.
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return make_error(Error::from_errno("Cannot create " + path.parent_path().string(), error.value()));
    return write_file_atomically(path, saved.dump(2));
}

// Applies the saved parts the flags select. A denied label, no saved entry or no such window
// counts as success with nothing to do. A step that fails ends the restore, and the steps before
// it stay applied.
ErrorOr<void> restore_window_state(shell::App& app, std::string_view label, uint32_t flags)
{
    if (is_denied(label))
        return {};
    Json saved = read_state_file(state_file_path(app));
    auto entry = saved.find(label);
    if (entry == saved.end() || !entry->is_object())
        return {};
    auto window = app.window(label);
    if (!window)
        return {};
    // A missing key and one of the wrong type are treated alike, so a damaged value skips its own
    // part and leaves the others usable.
    auto number = [&](char const* key) -> std::optional<double> {
        auto found = entry->find(key);
        if (found == entry->end() || !found->is_number())
            return std::nullopt;
        return found->get<double>();
    };
    auto boolean = [&](char const* key) -> std::optional<bool> {
        auto found = entry->find(key);
        if (found == entry->end() || !found->is_boolean())
            return std::nullopt;
        return found->get<bool>();
    };
    auto saved_width = number("width");
    auto saved_height = number("height");
    // The size is used as a pair: one missing or non-positive side discards both.
    bool has_size = saved_width && saved_height && *saved_width > 0 && *saved_height > 0;
    if ((flags & SIZE) && has_size)
        TRY(window->set_size(*saved_width, *saved_height));
    if (flags & POSITION) {
        auto x = number("x");
        auto y = number("y");
        if (x && y) {
            auto state = TRY(window->state());
            // The reach test needs a full rectangle, so the window's current size fills in when
            // none was saved.
            shell::ScreenRect saved_rect { *x, *y, has_size ? *saved_width : state.width,
                has_size ? *saved_height : state.height };
            // The monitors are asked for on the UI thread. The lambda borrows local variables,
            // which works because the call returns its result here.
            auto monitors = app.run_on_ui([&] { return shell::window_service(app).monitors(); });
            // With no monitor known, the window stays where it is.
            if (auto place = place_on_monitors(saved_rect, monitors))
                TRY(window->set_position(place->x, place->y));
        }
    }
    if (flags & DECORATIONS) {
        if (auto decorated = boolean("decorated"))
            TRY(window->set_decorations(*decorated));
    }
    // Maximised and full screen over the size and place restored above, which stay the
    // window's own for when it leaves them.
    if (flags & MAXIMIZED) {
        if (auto maximized = boolean("maximized"))
            TRY(window->set_maximized(*maximized));
    }
    if (flags & FULLSCREEN) {
        if (auto fullscreen = boolean("fullscreen"))
            TRY(window->set_fullscreen(*fullscreen));
    }
    // Comes last, so a window that was hidden appears with its size, place and state already set.
    if (flags & VISIBLE) {
        if (auto visible = boolean("visible"))
            TRY(*visible ? window->show() : window->hide());
    }
    return {};
}

} // namespace zephrin::window_state
