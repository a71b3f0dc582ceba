/*
 * Carries out window requests by turning labels into GTK windows, and native window ids into Xlib
 * calls on the connection GDK already has open. Sizes and positions pass through the integer scale
 * factor both ways: multiplied when reported, divided when set. A shortcut goes from key name to
 * keysym to keycode, is grabbed on the root window and stored; later key events reach it through a
 * GDK filter, which posts the handler to the backend. Xlib requests that may fail on a foreign
 * window or a taken key are wrapped in GDK error traps, since X reports such errors later and not
 * through the return value.
 */
#include "shell/gtk/x11_window_service.h"

#include "base/process/shared_library.h"
#include "shell/gtk/gtk_backend_impl.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace zephrin::shell::gtk {

namespace {

    // Lock and Num Lock are left out of the match: a shortcut works whatever they are.
    constexpr std::array<unsigned, 4> IGNORED_MODIFIERS { 0, LockMask, Mod2Mask, LockMask | Mod2Mask };
    // The modifier bits that tell one shortcut from another: 1 + 4 + 8 + 64 = 77. Lock bits and
    // mouse button bits in an event's state fall outside it.
    constexpr unsigned MATCHED_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

    // GDK's own connection, borrowed: it must not be closed here, and errors on it go to GDK's
    // handler, which ends the program unless a trap is set.
    Display* ui_display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

    // XTest is opened for the first paste rather than linked: only the paste keystroke
    // needs it, and a linked library is one more that every symbol look-up of every
    // other library passes before main, some three million instructions of a start.
    struct XTestFunctions {
        // decltype takes only the type from the header, so naming the function here leaves no
        // reference for the linker to resolve.
        decltype(&XTestFakeKeyEvent) fake_key_event;
    };

    // A missing library and a missing symbol both come back as an error; paste_into_focus then
    // sees a null table and answers false.
    ErrorOr<XTestFunctions> open_xtest()
    {
        auto library = TRY(SharedLibrary::open("libXtst.so.6"));
        return XTestFunctions { .fake_key_event
            = TRY(library.function<decltype(XTestFakeKeyEvent)>("XTestFakeKeyEvent")) };
    }

    // Turns a key name into a keysym by arithmetic for the regular families and by table for the
    // rest; an unknown name gives nullopt. Letters, digits and function keys have consecutive
    // keysyms, so an offset is enough.
    std::optional<KeySym> keysym_of(std::string const& key)
    {
        // "KeyC" gives XK_a + 2, which is XK_c. The lower-case keysym is used because Shift
        // travels separately as a modifier.
        if (key.size() == 4 && key.starts_with("Key"))
            return XK_a + (key[3] - 'A');
        if (key.size() == 6 && key.starts_with("Digit"))
            return XK_0 + (key[5] - '0');
        // "F12" gives XK_F1 + 11, which is XK_F12. The digit test comes first, so std::stoi has a
        // number to read; "F0" falls through to the table and is not found.
        if (key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9')
            return XK_F1 + (std::stoi(key.substr(1)) - 1);
        static std::map<std::string, KeySym, std::less<>> const NAMES {
            { "Space", XK_space },
            { "Enter", XK_Return },
            { "Tab", XK_Tab },
            { "Escape", XK_Escape },
            { "Backspace", XK_BackSpace },
            { "Delete", XK_Delete },
            { "Insert", XK_Insert },
            { "Home", XK_Home },
            { "End", XK_End },
            { "PageUp", XK_Page_Up },
            { "PageDown", XK_Page_Down },
            { "ArrowUp", XK_Up },
            { "ArrowDown", XK_Down },
            { "ArrowLeft", XK_Left },
            { "ArrowRight", XK_Right },
            { "Minus", XK_minus },
            { "Equal", XK_equal },
            { "Comma", XK_comma },
            { "Period", XK_period },
            { "Slash", XK_slash },
            { "Backslash", XK_backslash },
            { "Semicolon", XK_semicolon },
            { "Quote", XK_apostrophe },
            { "Backquote", XK_grave },
            { "BracketLeft", XK_bracketleft },
            { "BracketRight", XK_bracketright },
            { "PrintScreen", XK_Print },
            { "Pause", XK_Pause },
        };
        auto found = NAMES.find(key);
        if (found == NAMES.end())
            return std::nullopt;
        return found->second;
    }

    // The result never holds Lock or Num Lock, so it can be compared directly with the masked
    // state in handle_key. Control with Alt gives 4 | 8 = 12.
    unsigned x11_modifiers(uint8_t modifiers)
    {
        unsigned mask = 0;
        if (modifiers & Accelerator::Shift)
            mask |= ShiftMask;
        if (modifiers & Accelerator::Control)
            mask |= ControlMask;
        if (modifiers & Accelerator::Alt)
            mask |= Mod1Mask;
        if (modifiers & Accelerator::Super)
            mask |= Mod4Mask;
        return mask;
    }

    // GDK measures in scaled units: a 1920 by 1080 monitor at scale 2 becomes 3840 by 2160
    // physical pixels. The origin is multiplied too.
    ScreenRect physical(GdkRectangle const& rect, int scale)
    {
        return { static_cast<double>(rect.x) * scale, static_cast<double>(rect.y) * scale,
            static_cast<double>(rect.width) * scale, static_cast<double>(rect.height) * scale };
    }

    Monitor monitor_from(GdkMonitor* monitor)
    {
        GdkRectangle frame;
        GdkRectangle work_area;
        gdk_monitor_get_geometry(monitor, &frame);
        gdk_monitor_get_workarea(monitor, &work_area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        return { physical(frame, scale), physical(work_area, scale), static_cast<double>(scale),
            static_cast<bool>(gdk_monitor_is_primary(monitor)) };
    }

    // Our window of that label, or the answer every change gives for an unknown one.
    ErrorOr<GtkWidget*> window_or_error(GtkBackend& backend, std::string_view label)
    {
        if (GtkWidget* window = backend.native_window(label))
            return window;
        return make_error("window not found");
    }

    // Both pointers are borrowed from GTK and are not kept beyond the call that looked them up.
    struct RealizedWindow {
        GtkWidget* widget = nullptr;
        GdkWindow* native = nullptr;
    };

    // Our window of that label with its GDK window, once it has one.
    std::optional<RealizedWindow> realized_window(GtkBackend& backend, std::string_view label)
    {
        GtkWidget* window = backend.native_window(label);
        // A GTK window has no GDK window until it is realized, so a known label can still give
        // nothing here.
        GdkWindow* native = window ? gtk_widget_get_window(window) : nullptr;
        if (!native)
            return std::nullopt;
        return RealizedWindow { window, native };
    }

    // Never below 1, because the setters divide by it.
    int scale_of(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

    // Installed without a window, so it sees the events of the whole application before GDK
    // translates them. Removing a matched event keeps the shortcut from also arriving as ordinary
    // typing.
    GdkFilterReturn key_filter(GdkXEvent* native, GdkEvent*, gpointer data)
    {
        auto* event = static_cast<XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease)
            return GDK_FILTER_CONTINUE;
        bool ours = static_cast<X11WindowService*>(data)->handle_key(
            event->xkey.keycode, event->xkey.state, event->type == KeyPress);
        return ours ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
    }

} // namespace

X11WindowService::X11WindowService(GtkBackend& backend)
    : m_backend(backend)
{
}

X11WindowService::~X11WindowService()
{
    // The filter holds a raw pointer to this service, so it must go before the object does.
    // Function and data have to match those given when it was added.
    if (m_filter_installed)
        gdk_window_remove_filter(nullptr, key_filter, this);
    if (m_pointer_display)
        XCloseDisplay(m_pointer_display);
}

std::vector<Monitor> X11WindowService::monitors()
{
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> result;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        // A monitor may be gone between the count and the look-up; a null entry is skipped.
        if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
            result.push_back(monitor_from(monitor));
    }
    return result;
}

std::optional<Monitor> X11WindowService::monitor_of(std::string_view label)
{
    auto window = realized_window(m_backend, label);
    if (!window)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(), window->native);
    if (!monitor)
        return std::nullopt;
    return monitor_from(monitor);
}

ErrorOr<void> X11WindowService::set_floating_style(std::string_view label, FloatingStyle style)
{
    GtkWidget* window = TRY(window_or_error(m_backend, label));
    GtkWindow* native = GTK_WINDOW(window);
    gtk_window_set_keep_above(native, style.always_on_top);
    gtk_window_set_skip_taskbar_hint(native, style.skip_taskbar);
    // The one skip_taskbar setting covers the pager as well, just as focusable below decides both
    // whether the window takes focus and whether it does so when mapped.
    gtk_window_set_skip_pager_hint(native, style.skip_taskbar);
    gtk_window_set_resizable(native, style.resizable);
    gtk_window_set_accept_focus(native, style.focusable);
    gtk_window_set_focus_on_map(native, style.focusable);
    return {};
}

ErrorOr<void> X11WindowService::set_window_size(std::string_view label, uint32_t width, uint32_t height)
{
    GtkWidget* window = TRY(window_or_error(m_backend, label));
    int scale = scale_of(window);
    // The division rounds down and the result is held at 1 or more, as GTK refuses a resize to
    // zero: at scale 2, 801 becomes 400 and 1 becomes 1 instead of 0.
    int logical_width = std::max(1, static_cast<int>(width / static_cast<uint32_t>(scale)));
    int logical_height = std::max(1, static_cast<int>(height / static_cast<uint32_t>(scale)));
    // A window that the user may not resize keeps the size it is asked for.
    gtk_widget_set_size_request(window, logical_width, logical_height);
    gtk_window_resize(GTK_WINDOW(window), logical_width, logical_height);
    return {};
}

ErrorOr<void> X11WindowService::set_window_position(std::string_view label, int32_t x, int32_t y)
{
    GtkWidget* window = TRY(window_or_error(m_backend, label));
    int scale = scale_of(window);
    // Integer division drops the fraction towards zero: at scale 2, 101 becomes 50 and -101
    // becomes -50.
    gtk_window_move(GTK_WINDOW(window), x / scale, y / scale);
    return {};
}

std::optional<ScreenRect> X11WindowService::window_rect(std::string_view label)
{
    auto window = realized_window(m_backend, label);
    if (!window)
        return std::nullopt;
    GdkRectangle rect;
    // The frame extents include the window manager's decorations, so the rectangle can be larger
    // than the size given to set_window_size.
    gdk_window_get_frame_extents(window->native, &rect);
    return physical(rect, scale_of(window->widget));
}

ErrorOr<void> X11WindowService::set_ignore_cursor_events(std::string_view label, bool ignore)
{
    GtkWidget* window = TRY(window_or_error(m_backend, label));
    GdkWindow* native = gtk_widget_get_window(window);
    if (!native)
        return make_error("the window has no native window yet");
    // An empty input shape lets every click through to what lies below.
    if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(native, empty, 0, 0);
        cairo_region_destroy(empty);
    } else {
        // A null region removes the shape, so the whole window takes clicks again; it is the
        // opposite of an empty region.
        gdk_window_input_shape_combine_region(native, nullptr, 0, 0);
    }
    return {};
}

ErrorOr<void> X11WindowService::watch_window(std::string_view label, WindowWatch watch)
{
    GtkWidget* window = TRY(window_or_error(m_backend, label));
    // Looked up only after the window is found, so an unknown label leaves no empty entry. A null
    // slot means this label has not been watched before.
    auto& slot = m_watches[std::string(label)];
    if (slot) {
        // The handlers change in place; the signals stay connected to the same record.
        *slot = std::move(watch);
        return {};
    }
    // The signals below keep the record's raw address. It lives on the heap and is never replaced,
    // only assigned to, so that address stays valid while the map grows.
    slot = std::make_unique<WindowWatch>(std::move(watch));
    g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        if (auto const& handler = static_cast<WindowWatch*>(data)->on_focus_lost)
            handler();
        // FALSE lets GTK go on with its own handling of the lost focus.
        return FALSE;
    }),
        slot.get());
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
        if (auto const& handler = static_cast<WindowWatch*>(data)->on_scale_changed)
            handler();
    }),
        slot.get());
    return {};
}

PointerSample X11WindowService::pointer()
{
    // The lock covers both opening the connection and the query, so two callers cannot open it
    // twice or mix their requests on it. A failed opening leaves the pointer null, and the next
    // call tries again.
    std::lock_guard lock(m_pointer_mutex);
    if (!m_pointer_display)
        m_pointer_display = XOpenDisplay(nullptr);
    if (!m_pointer_display)
        return {};
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    // False means the pointer is on another X screen, where the coordinates would not relate to
    // this root; the default sample is returned instead.
    if (!XQueryPointer(m_pointer_display, DefaultRootWindow(m_pointer_display), &root_return, &child, &root_x, &root_y,
            &x, &y, &mask))
        return {};
    return { static_cast<double>(root_x), static_cast<double>(root_y), (mask & Button1Mask) != 0 };
}

DesktopWindow X11WindowService::foreground_window()
{
    // Starts at 0, which is None, so a call that fills nothing in reads as no focused window.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(ui_display(), &focus, &revert);
    // None and PointerRoot: no window holds the keyboard.
    if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(ui_display()))
        return 0;
    return focus;
}

bool X11WindowService::window_exists(DesktopWindow window)
{
    // The id may belong to another program and its window may close at any time. Asking about a
    // dead window raises an X error, which the trap turns into false.
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes;
    Status status = XGetWindowAttributes(ui_display(), static_cast<Window>(window), &attributes);
    return gdk_x11_display_error_trap_pop(display) == 0 && status != 0;
}

bool X11WindowService::set_foreground_window(DesktopWindow window)
{
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    XRaiseWindow(ui_display(), static_cast<Window>(window));
    XSetInputFocus(ui_display(), static_cast<Window>(window), RevertToParent, CurrentTime);
    // The two requests above have no reply. The sync makes the server handle them before the trap
    // is popped, so a vanished or unviewable window is reported as false.
    XSync(ui_display(), False);
    return gdk_x11_display_error_trap_pop(display) == 0;
}

// Types Control+V into whichever window has the keyboard. True means the four key events were
// accepted for sending, not that the other program pasted anything.
bool X11WindowService::paste_into_focus()
{
    if (foreground_window() == 0)
        return false;
    Display* display = ui_display();
    // The events carry keycodes, so both keys are looked up in the current layout; 0 means the
    // layout lacks the key, and nothing is sent.
    KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    KeyCode v = XKeysymToKeycode(display, XK_v);
    if (control == 0 || v == 0)
        return false;
    auto const* xtest = opened_when_needed<open_xtest>("the paste keystroke is unavailable");
    if (!xtest)
        return false;
    int accepted = 0;
    // The order is that of a hand on the keyboard: Control goes down first and up last, so V is
    // seen with Control held. The last argument is a delay, and CurrentTime is 0, meaning at once.
    accepted += xtest->fake_key_event(display, control, True, CurrentTime) ? 1 : 0;
    accepted += xtest->fake_key_event(display, v, True, CurrentTime) ? 1 : 0;
    accepted += xtest->fake_key_event(display, v, False, CurrentTime) ? 1 : 0;
    accepted += xtest->fake_key_event(display, control, False, CurrentTime) ? 1 : 0;
    XFlush(display);
    return accepted == 4;
}

ErrorOr<uint64_t> X11WindowService::register_shortcut(
    Accelerator const& accelerator, std::function<void(KeyState)> handler)
{
    auto keysym = keysym_of(accelerator.key);
    if (!keysym)
        return make_error(fmt::format("the key {} has no place on this keyboard", accelerator.key));
    Display* display = ui_display();
    KeyCode keycode = XKeysymToKeycode(display, *keysym);
    if (keycode == 0)
        return make_error(fmt::format("the key {} has no place on this keyboard", accelerator.key));
    unsigned modifiers = x11_modifiers(accelerator.modifiers);
    // X lets one client grab the same key again without an error, so a duplicate has to be found
    // here. It also keeps the clean-up below from releasing a grab that an earlier shortcut still
    // uses.
    for (auto const& [id, grab] : m_grabs) {
        if (grab.keycode == keycode && grab.modifiers == modifiers)
            return make_error("the key combination is registered already");
    }

    GdkDisplay* gdk_display = gdk_display_get_default();
    Window root = DefaultRootWindow(display);
    gdk_x11_display_error_trap_push(gdk_display);
    // A grab matches the modifier state exactly, so the lock keys need grabs of their own: for
    // Control these are 4, 6, 20 and 22. A refusal arrives later as an X error, hence the sync
    // before the trap is read.
    for (unsigned extra : IGNORED_MODIFIERS)
        XGrabKey(display, keycode, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Another program holds the combination; what was grabbed is given back.
        gdk_x11_display_error_trap_push(gdk_display);
        for (unsigned extra : IGNORED_MODIFIERS)
            XUngrabKey(display, keycode, modifiers | extra, root);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return make_error("the key combination is held by another program");
    }
    // One filter serves all shortcuts. It is added with the first successful grab and stays until
    // the service is destroyed.
    if (!m_filter_installed) {
        gdk_window_add_filter(nullptr, key_filter, this);
        m_filter_installed = true;
    }
    // Ids start at 1 and are not reused after a shortcut is removed, so an old id cannot reach a
    // newer shortcut.
    uint64_t id = m_next_grab++;
    m_grabs.emplace(id, Grab { keycode, modifiers, std::move(handler) });
    return id;
}

void X11WindowService::unregister_shortcut(uint64_t id)
{
    // An unknown or already removed id is ignored, so a second call does no harm.
    auto found = m_grabs.find(id);
    if (found == m_grabs.end())
        return;
    Display* display = ui_display();
    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    // The same four combinations as at registration; leaving one out would keep that key from
    // other programs while a lock is on.
    for (unsigned extra : IGNORED_MODIFIERS)
        XUngrabKey(display, found->second.keycode, found->second.modifiers | extra, DefaultRootWindow(display));
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    m_grabs.erase(found);
}

bool X11WindowService::handle_key(unsigned keycode, unsigned state, bool pressed)
{
    // Control with Num Lock on arrives as 4 | 16 = 20, and 20 & 77 leaves 4, the value stored for
    // plain Control.
    unsigned modifiers = state & MATCHED_MODIFIERS;
    std::vector<std::function<void(KeyState)>> handlers;
    for (auto const& [id, grab] : m_grabs) {
        if (grab.keycode == keycode && grab.modifiers == modifiers)
            handlers.push_back(grab.handler);
    }
    // Run outside GDK's event filter, where a handler may register shortcuts again.
    for (auto& handler : handlers) {
        m_backend.post(
            [handler = std::move(handler), pressed] { handler(pressed ? KeyState::Pressed : KeyState::Released); });
    }
    // True tells key_filter to swallow the event, though the handler itself has only been queued.
    return !handlers.empty();
}

ErrorOr<void> X11WindowService::capture_primary_screen(std::filesystem::path const& path)
{
    GdkDisplay* display = gdk_display_get_default();
    // A display need not name a primary monitor; the first one then stands in.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return make_error("no monitor to capture");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    GdkPixbuf* picture
        = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
    if (!picture)
        return make_error("the screen could not be copied");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", &error, nullptr);
    // Released before the result is checked, so the failed path frees the picture too.
    g_object_unref(picture);
    if (!saved) {
        // The message is copied because clearing the error frees it.
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return make_error(text);
    }
    return {};
}

} // namespace zephrin::shell::gtk
