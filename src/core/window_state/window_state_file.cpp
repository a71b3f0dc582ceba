#include "core/window_state/window_state_file.h"

#include "base/atomic_file.h"
#include "base/file_read.h"
#include "base/strict_json.h"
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
        if (!parsed || !parsed->is_object())
            return Json::object();
        return std::move(*parsed);
    }

} // namespace

bool is_denied(std::string_view label) { return std::ranges::find(DENIED_LABELS, label) != DENIED_LABELS.end(); }

std::filesystem::path state_file_path(shell::App const& app) { return app.folders().config() / STATE_FILE_NAME; }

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

ErrorOr<void> save_window_state(shell::App& app, uint32_t flags)
{
    std::filesystem::path path = state_file_path(app);
    Json saved = read_state_file(path);
    for (auto const& label : app.window_labels()) {
        if (is_denied(label))
            continue;
        auto state = app.window_state(label);
        if (!state)
            continue;
        Json entry = window_entry(*state, flags);
        // Parts not selected now keep what an earlier save recorded.
        if (auto old = saved.find(label); old != saved.end() && old->is_object()) {
            for (auto const& [key, value] : old->items()) {
                if (!entry.contains(key))
                    entry[key] = value;
            }
        }
        saved[label] = std::move(entry);
    }
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return make_error(Error::from_errno("Cannot create " + path.parent_path().string(), error.value()));
    return write_file_atomically(path, saved.dump(2));
}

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
    if (flags & SIZE) {
        auto width = number("width");
        auto height = number("height");
        if (width && height && *width > 0 && *height > 0)
            TRY(window->set_size(*width, *height));
    }
    if (flags & DECORATIONS) {
        if (auto decorated = boolean("decorated"))
            TRY(window->set_decorations(*decorated));
    }
    if (flags & VISIBLE) {
        if (auto visible = boolean("visible"))
            TRY(*visible ? window->show() : window->hide());
    }
    // FIXME: position, maximized and full screen are recorded but not applied until the
    // shell has window operations for them.
    return {};
}

} // namespace zephrin::window_state
