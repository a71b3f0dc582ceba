/*
 * Simulates the desktop around the windows in memory: monitors, pointer, foreground window,
 * shortcuts, pastes and screen capture. The application's calls and the harness's controls work on
 * the same members under m_mutex, so a control can set a state that the application then sees, or
 * read back what the application did. Methods on the record of an application window first ask
 * m_app whether the window exists, before they take the lock. Handlers are copied under the lock
 * and run after it is released. The foreground window comes from a separate set of numbered
 * desktop windows, which need not belong to the application.
 */
#include "shell/headless/headless_window_service.h"

#include "base/files/atomic_file.h"
#include "shell/app.h"

#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zephrin::shell {

namespace {

    // A 1 x 1 PNG picture, what the harness's screen looks like.
    constexpr unsigned char SCREEN_PICTURE[] = { 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
        0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f,
        0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x60, 0x60, 0xf8,
        0x0f, 0x00, 0x01, 0x04, 0x01, 0x00, 0x5f, 0xe5, 0xc3, 0x4b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44,
        0xae, 0x42, 0x60, 0x82 };

    // A missing key and an explicit null are treated alike: the fallback if there is one,
    // otherwise an error. A value of another type is an error even with a fallback, so {"scale":
    // "2"} is refused rather than read as 1.
    ErrorOr<double> number(Json const& object, char const* key, std::optional<double> fallback = std::nullopt)
    {
        auto found = object.find(key);
        if (found == object.end() || found->is_null()) {
            if (fallback)
                return *fallback;
            return make_error(fmt::format("\"{}\" must be a number", key));
        }
        if (!found->is_number())
            return make_error(fmt::format("\"{}\" must be a number", key));
        return found->get<double>();
    }

    // All four members are required. TRY returns the error of the first one that fails, in the
    // order x, y, width, height.
    ErrorOr<ScreenRect> rect_of(Json const& object)
    {
        if (!object.is_object())
            return make_error("a rectangle must be an object");
        return ScreenRect { TRY(number(object, "x")), TRY(number(object, "y")), TRY(number(object, "width")),
            TRY(number(object, "height")) };
    }

    Json rect_json(ScreenRect const& rect)
    {
        return Json { { "x", rect.x }, { "y", rect.y }, { "width", rect.width }, { "height", rect.height } };
    }

    // Writes the frame's x, y, width and height at the top level with the other keys beside them,
    // the same shape that monitor_of_json() reads, so an answer of "monitors" can be edited and
    // sent back.
    Json monitor_json(Monitor const& monitor)
    {
        Json value = rect_json(monitor.frame);
        value["work_area"] = rect_json(monitor.work_area);
        value["scale"] = monitor.scale;
        value["primary"] = monitor.primary;
        return value;
    }

    ErrorOr<Monitor> monitor_of_json(Json const& value)
    {
        Monitor monitor;
        // Comes first because rect_of() refuses anything but an object, so the lookups below work
        // on an object.
        monitor.frame = TRY(rect_of(value));
        auto area = value.find("work_area");
        // Without a work area the whole frame is usable, as on a monitor with no panel.
        monitor.work_area = area == value.end() || area->is_null() ? monitor.frame : TRY(rect_of(*area));
        monitor.scale = TRY(number(value, "scale", 1.0));
        // Written as a negated comparison so that NaN is refused too, since NaN > 0 is false.
        // Infinity passes that test and is caught by isfinite().
        if (!(monitor.scale > 0) || !std::isfinite(monitor.scale))
            return make_error("\"scale\" must be above 0");
        auto primary = value.find("primary");
        monitor.primary = primary != value.end() && primary->is_boolean() && primary->get<bool>();
        return monitor;
    }

    // The left and top edges belong to the rectangle, the right and bottom edges do not. With
    // monitors at 0 and 1920, each 1920 wide, x = 1920 lies on the second one only. A rectangle
    // without width or height contains nothing.
    bool contains(ScreenRect const& rect, double x, double y)
    {
        return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
    }

} // namespace

// Starts with one primary monitor whose work area is 40 units shorter than its frame at the
// bottom, so code that mixes up the two gets different numbers. The "monitors" control can replace
// it.
HeadlessWindowService::HeadlessWindowService(App& app)
    : m_app(app)
{
    Monitor monitor;
    monitor.frame = { 0, 0, 1920, 1080 };
    monitor.work_area = { 0, 0, 1920, 1040 };
    monitor.primary = true;
    m_monitors.push_back(monitor);
}

std::vector<Monitor> HeadlessWindowService::monitors()
{
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

// Picks the monitor that holds the centre of the window, not its corner. A window at x = 1900 with
// width 200 has its centre at 2000, so with monitors at 0 and 1920 it is on the second one. An
// unknown window has no monitor.
std::optional<Monitor> HeadlessWindowService::monitor_of(std::string_view label)
{
    if (!m_app.window_state(label))
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found != m_windows.end() && found->second.placed) {
        ScreenRect const& rect = found->second.rect;
        double x = rect.x + rect.width / 2;
        double y = rect.y + rect.height / 2;
        for (auto const& monitor : m_monitors) {
            if (contains(monitor.frame, x, y))
                return monitor;
        }
    }
    // A window not yet placed opens on the primary monitor.
    for (auto const& monitor : m_monitors) {
        // Also reached by a placed window whose centre lies on no monitor.
        if (monitor.primary)
            return monitor;
    }
    // The harness may set an empty list, and then there is no monitor to give. With monitors but
    // no primary one, the first in the list is used.
    if (m_monitors.empty())
        return std::nullopt;
    return m_monitors.front();
}

// Shared path of the setters: checks the window, then runs `change` on its record under m_mutex.
// The [] lookup makes the record on the first change. As the lock is held, `change` should do no
// more than edit the record it is given.
template<typename Change> ErrorOr<void> HeadlessWindowService::change_record(std::string_view label, Change change)
{
    if (!m_app.window_state(label))
        return make_error("window not found");
    std::lock_guard lock(m_mutex);
    change(m_windows[std::string(label)]);
    return {};
}

ErrorOr<void> HeadlessWindowService::set_floating_style(std::string_view label, FloatingStyle style)
{
    return change_record(label, [&](WindowRecord& record) { record.style = style; });
}

ErrorOr<void> HeadlessWindowService::set_window_size(std::string_view label, uint32_t width, uint32_t height)
{
    return change_record(label, [&](WindowRecord& record) {
        record.rect.width = width;
        record.rect.height = height;
        // Either a size or a position is enough to make the window placed; the part not given
        // keeps what the record held. From then on window_rect() and monitor_of() use the
        // rectangle.
        record.placed = true;
    });
}

ErrorOr<void> HeadlessWindowService::set_window_position(std::string_view label, int32_t x, int32_t y)
{
    return change_record(label, [&](WindowRecord& record) {
        record.rect.x = x;
        record.rect.y = y;
        record.placed = true;
    });
}

// Gives nothing both for an unknown window and for one that has had neither size nor position set,
// so a caller cannot tell the two apart here.
std::optional<ScreenRect> HeadlessWindowService::window_rect(std::string_view label)
{
    if (!m_app.window_state(label))
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    auto found = m_windows.find(label);
    if (found == m_windows.end() || !found->second.placed)
        return std::nullopt;
    return found->second.rect;
}

ErrorOr<void> HeadlessWindowService::set_ignore_cursor_events(std::string_view label, bool ignore)
{
    return change_record(label, [&](WindowRecord& record) { record.ignore_cursor_events = ignore; });
}

ErrorOr<void> HeadlessWindowService::watch_window(std::string_view label, WindowWatch watch)
{
    if (!m_app.window_state(label))
        return make_error("window not found");
    std::lock_guard lock(m_mutex);
    // One watch per label: a second call replaces the handlers of the first. They run when the
    // "window_event" control names this label.
    m_watches.insert_or_assign(std::string(label), std::move(watch));
    return {};
}

PointerSample HeadlessWindowService::pointer()
{
    std::lock_guard lock(m_mutex);
    return m_pointer;
}

// Finds the number of a label, or gives it the next one. Numbers start at 1, which leaves 0 free
// for "no foreground window": the first label gets 1, a second one 2, and the first asked for
// again is still 1. Takes no lock, so the caller must hold m_mutex.
DesktopWindow HeadlessWindowService::window_id(std::string const& label)
{
    for (auto const& [id, name] : m_desktop_windows) {
        if (name == label)
            return id;
    }
    DesktopWindow id = m_desktop_windows.size() + 1;
    m_desktop_windows.emplace(id, label);
    return id;
}

DesktopWindow HeadlessWindowService::foreground_window()
{
    std::lock_guard lock(m_mutex);
    return m_foreground;
}

bool HeadlessWindowService::window_exists(DesktopWindow id)
{
    std::lock_guard lock(m_mutex);
    return m_desktop_windows.contains(id);
}

// Accepts only numbers that window_id() has handed out, so 0 is refused and the foreground cannot
// be cleared this way; the "foreground" control does that with a null label.
bool HeadlessWindowService::set_foreground_window(DesktopWindow id)
{
    std::lock_guard lock(m_mutex);
    if (!m_desktop_windows.contains(id))
        return false;
    m_foreground = id;
    return true;
}

// Counts the paste instead of sending keys; the "pastes" control reads the count. With no
// foreground window nothing is counted and the caller learns of the failure.
bool HeadlessWindowService::paste_into_focus()
{
    std::lock_guard lock(m_mutex);
    if (m_foreground == 0)
        return false;
    ++m_pastes;
    return true;
}

// Tests the refused combinations first, so one that is both refused and registered reports the
// other program. Refusals are compared in the text form of to_string(), the same form that
// "refuse_shortcut" stores. Ids come from a counter, so the id of a removed shortcut is not given
// to a later one.
ErrorOr<uint64_t> HeadlessWindowService::register_shortcut(
    Accelerator const& accelerator, std::function<void(KeyState)> handler)
{
    std::lock_guard lock(m_mutex);
    if (m_refused.contains(accelerator.to_string()))
        return make_error("the key combination is held by another program");
    for (auto const& [id, shortcut] : m_shortcuts) {
        if (shortcut.accelerator == accelerator)
            return make_error("the key combination is registered already");
    }
    uint64_t id = m_next_shortcut++;
    m_shortcuts.emplace(id, Shortcut { accelerator, std::move(handler) });
    return id;
}

void HeadlessWindowService::unregister_shortcut(uint64_t id)
{
    std::lock_guard lock(m_mutex);
    // An id that is not registered, or was removed before, is ignored.
    m_shortcuts.erase(id);
}

ErrorOr<void> HeadlessWindowService::capture_primary_screen(std::filesystem::path const& path)
{
    std::optional<std::string> failure;
    {
        std::lock_guard lock(m_mutex);
        // Copied out so that the file is written without holding the lock.
        failure = m_capture_failure;
    }
    if (failure)
        return make_error(*failure);
    // The length is given explicitly because the picture contains zero bytes, at which a view
    // built from the pointer alone would end. A failed write is returned to the caller.
    return write_file_atomically(
        path, std::string_view(reinterpret_cast<char const*>(SCREEN_PICTURE), sizeof SCREEN_PICTURE));
}

// The controls registered here capture `this` as a plain pointer, so the service must live for as
// long as they can be called.
void HeadlessWindowService::register_controls()
{
    register_desktop_controls();
    register_shortcut_controls();
    register_window_event_controls();
}

// The desktop the windows live on: its monitors, the pointer, the foreground window and
// each window's frame.
void HeadlessWindowService::register_desktop_controls()
{
    m_app.add_control("monitors", [this](Json const& line) -> ErrorOr<Json> {
        if (auto given = line.find("monitors"); given != line.end()) {
            if (!given->is_array())
                return make_error("\"monitors\" must be an array");
            std::vector<Monitor> monitors;
            // Parsed into a local list first: if one entry is bad, TRY returns and the old
            // monitors stay. The lock taken below ends with this block, before the next one is
            // taken.
            for (auto const& value : *given)
                monitors.push_back(TRY(monitor_of_json(value)));
            std::lock_guard lock(m_mutex);
            m_monitors = std::move(monitors);
        }
        std::lock_guard lock(m_mutex);
        Json answer = Json::array();
        for (auto const& monitor : m_monitors)
            answer.push_back(monitor_json(monitor));
        return answer;
    });
    m_app.add_control("cursor", [this](Json const& line) -> ErrorOr<Json> {
        std::lock_guard lock(m_mutex);
        // The current value is the fallback, so a line changes only what it names: {"x": 50} moves
        // the pointer sideways and keeps y and the button. A line with none of the keys just reads
        // the state.
        m_pointer.x = TRY(number(line, "x", m_pointer.x));
        m_pointer.y = TRY(number(line, "y", m_pointer.y));
        if (auto button = line.find("button"); button != line.end() && button->is_boolean())
            m_pointer.left_button_down = button->get<bool>();
        return Json { { "x", m_pointer.x }, { "y", m_pointer.y }, { "button", m_pointer.left_button_down } };
    });
    m_app.add_control("foreground", [this](Json const& line) -> ErrorOr<Json> {
        std::lock_guard lock(m_mutex);
        // Leaving out the label only reads the foreground window, while a null label clears it. A
        // new text is numbered on the spot, without asking the application, so it can name a
        // window of another program.
        if (auto label = line.find("label"); label != line.end()) {
            if (label->is_null())
                m_foreground = 0;
            else if (label->is_string() && !label->get<std::string>().empty())
                m_foreground = window_id(label->get<std::string>());
            else
                return make_error("\"label\" must be a non-empty text or null");
        }
        return Json { { "label", m_foreground ? Json(m_desktop_windows[m_foreground]) : Json() } };
    });
    m_app.add_control("window_frame", [this](Json const& line) -> ErrorOr<Json> {
        auto label = line.find("label");
        if (label == line.end() || !label->is_string())
            return make_error("\"label\" must be a text");
        std::string name = label->get<std::string>();
        if (!m_app.window_state(name))
            return make_error("window not found");
        std::lock_guard lock(m_mutex);
        auto& record = m_windows[name];
        // Only the keys present in the line change, and any one of them makes the window placed.
        // number() gets no fallback here, so a key given as null is an error, not a key left out.
        for (auto [key, member] : { std::pair { "x", &ScreenRect::x }, std::pair { "y", &ScreenRect::y },
                 std::pair { "width", &ScreenRect::width }, std::pair { "height", &ScreenRect::height } }) {
            if (line.contains(key)) {
                record.rect.*member = TRY(number(line, key));
                record.placed = true;
            }
        }
        Json answer = Json::object();
        answer["rect"] = record.placed ? rect_json(record.rect) : Json();
        answer["ignore_cursor_events"] = record.ignore_cursor_events;
        // The style is null until set_floating_style() has been called, which lets a test tell
        // "never set" from a style with every flag off.
        if (record.style) {
            answer["style"] = Json { { "always_on_top", record.style->always_on_top },
                { "skip_taskbar", record.style->skip_taskbar }, { "resizable", record.style->resizable },
                { "focusable", record.style->focusable } };
        } else {
            answer["style"] = nullptr;
        }
        return answer;
    });
}

// Global shortcuts: a key press, the registered accelerators and those the desktop
// refuses to grant.
void HeadlessWindowService::register_shortcut_controls()
{
    m_app.add_control("shortcut", [this](Json const& line) -> ErrorOr<Json> {
        auto text = line.find("accelerator");
        if (text == line.end() || !text->is_string())
            return make_error("\"accelerator\" must be a text");
        Accelerator accelerator = TRY(parse_accelerator(text->get<std::string>()));
        // Only "released" means a release; any other text counts as a press, as does a line
        // without `state`.
        KeyState state = line.value("state", "pressed") == "released" ? KeyState::Released : KeyState::Pressed;
        std::vector<std::function<void(KeyState)>> handlers;
        {
            std::lock_guard lock(m_mutex);
            for (auto const& [id, shortcut] : m_shortcuts) {
                if (shortcut.accelerator == accelerator)
                    handlers.push_back(shortcut.handler);
            }
        }
        // Runs after the lock has ended, on copies, so a handler may register or unregister
        // shortcuts, its own included. register_shortcut() refuses duplicates, so at most one
        // handler fires.
        for (auto const& handler : handlers)
            handler(state);
        return Json { { "fired", !handlers.empty() } };
    });
    m_app.add_control("shortcuts", [this](Json const&) -> ErrorOr<Json> {
        std::lock_guard lock(m_mutex);
        Json answer = Json::array();
        for (auto const& [id, shortcut] : m_shortcuts)
            answer.push_back(shortcut.accelerator.to_string());
        return answer;
    });
    m_app.add_control("refuse_shortcut", [this](Json const& line) -> ErrorOr<Json> {
        auto text = line.find("accelerator");
        if (text == line.end() || !text->is_string())
            return make_error("\"accelerator\" must be a text");
        Accelerator accelerator = TRY(parse_accelerator(text->get<std::string>()));
        std::lock_guard lock(m_mutex);
        // {"refuse": false} lifts a refusal; without the key the combination is refused. This
        // affects later registrations only: a shortcut already registered stays and still fires.
        if (line.value("refuse", true))
            m_refused.insert(accelerator.to_string());
        else
            m_refused.erase(accelerator.to_string());
        return Json();
    });
}

// What the desktop does to a window or reports of it: focus and scale changes, the
// pastes sent to it, and whether a screen capture fails.
void HeadlessWindowService::register_window_event_controls()
{
    m_app.add_control("window_event", [this](Json const& line) -> ErrorOr<Json> {
        std::string label = line.value("label", "");
        std::string event = line.value("event", "");
        std::function<void()> handler;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_watches.find(label);
            // The event name is checked only when the label has a watch. For a label without one
            // the answer is false, whatever the event.
            if (found != m_watches.end()) {
                if (event == "focus_lost")
                    handler = found->second.on_focus_lost;
                else if (event == "scale_changed")
                    handler = found->second.on_scale_changed;
                else
                    return make_error("unknown window event " + event);
            }
        }
        // Called without the lock, so the handler can use the service. The answer tells whether a
        // handler ran: a watch that left this one empty gives false.
        if (handler)
            handler();
        return Json(static_cast<bool>(handler));
    });
    m_app.add_control("pastes", [this](Json const&) -> ErrorOr<Json> {
        std::lock_guard lock(m_mutex);
        return Json(m_pastes);
    });
    m_app.add_control("capture", [this](Json const& line) -> ErrorOr<Json> {
        std::lock_guard lock(m_mutex);
        auto fail = line.find("fail");
        // A text makes every later capture fail with that message; a line without one makes
        // captures work again.
        if (fail != line.end() && fail->is_string())
            m_capture_failure = fail->get<std::string>();
        else
            m_capture_failure.reset();
        return Json();
    });
}

HeadlessWindowService& headless_window_service(App& app)
{
    if (auto existing = app.state<HeadlessWindowService>())
        return *existing;
    auto made = std::make_shared<HeadlessWindowService>(app);
    // Only the managed instance may register, since its controls keep `this`: an instance that
    // manage() turned down is destroyed when this function returns.
    if (app.manage(made))
        made->register_controls();
    return *app.state<HeadlessWindowService>();
}

} // namespace zephrin::shell
