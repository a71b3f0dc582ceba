// The functions of Xlib the GTK shell calls itself (the window service's focus,
// raising, pointer and hot keys; the tray's look for a status area), opened on the
// first call instead of the program linking Xlib. GDK's X11 backend has brought Xlib into
// the process before main, so opening it only finds it; linked by the program itself,
// it stood ahead of WebKit's dependencies in the loader's order, and every look-up of
// theirs at start checked it too.

#include "base/process/shared_library.h"

#include <X11/Xlib.h>
#include <utility>

namespace zephrin {

namespace {

    constexpr char const* XLIB_LIBRARY = "libX11.so.6";

#define XLIB_FUNCTIONS(F)                                                                                              \
    F(XOpenDisplay)                                                                                                    \
    F(XCloseDisplay)                                                                                                   \
    F(XFlush)                                                                                                          \
    F(XSync)                                                                                                           \
    F(XInternAtom)                                                                                                     \
    F(XGetSelectionOwner)                                                                                              \
    F(XGetInputFocus)                                                                                                  \
    F(XSetInputFocus)                                                                                                  \
    F(XGetWindowAttributes)                                                                                            \
    F(XRaiseWindow)                                                                                                    \
    F(XQueryPointer)                                                                                                   \
    F(XKeysymToKeycode)                                                                                                \
    F(XGrabKey)                                                                                                        \
    F(XUngrabKey)
    ZEPHRIN_LIBRARY_FUNCTIONS(XlibFunctions, XLIB_FUNCTIONS);
#undef XLIB_FUNCTIONS

    ErrorOr<XlibFunctions> open_xlib() { return XlibFunctions::open(XLIB_LIBRARY); }

    XlibFunctions const* loaded_xlib()
    {
        return opened_when_needed<open_xlib>("the X11 window functions are unavailable");
    }

    // Calls Xlib's function, or answers as it does when it finds nothing (no display, no
    // window, no atom, a failed status: all zero) while the library cannot be opened.
    template<auto Function, typename... Arguments> auto call_xlib(Arguments... arguments)
    {
        using Result = decltype((std::declval<XlibFunctions>().*Function)(arguments...));
        auto const* xlib = loaded_xlib();
        return xlib ? (xlib->*Function)(arguments...) : Result {};
    }

} // namespace

} // namespace zephrin

extern "C" {

// Hidden, so they stay out of the program's dynamic symbols: GDK calls Xlib itself, and
// exported, its calls would bind to these forwarders rather than to the library.
#define ZEPHRIN_FORWARDER __attribute__((visibility("hidden")))

// While the library cannot be opened each answers as Xlib does when it finds nothing,
// and the callers treat that as no display, focus, window or key.
ZEPHRIN_FORWARDER Display* XOpenDisplay(char const* display_name)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XOpenDisplay>(display_name);
}

ZEPHRIN_FORWARDER int XCloseDisplay(Display* display)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XCloseDisplay>(display);
}

ZEPHRIN_FORWARDER int XFlush(Display* display) { return zephrin::call_xlib<&zephrin::XlibFunctions::XFlush>(display); }

ZEPHRIN_FORWARDER int XSync(Display* display, Bool discard)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XSync>(display, discard);
}

ZEPHRIN_FORWARDER Atom XInternAtom(Display* display, char const* atom_name, Bool only_if_exists)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XInternAtom>(display, atom_name, only_if_exists);
}

ZEPHRIN_FORWARDER Window XGetSelectionOwner(Display* display, Atom selection)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XGetSelectionOwner>(display, selection);
}

ZEPHRIN_FORWARDER int XGetInputFocus(Display* display, Window* focus_return, int* revert_to_return)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XGetInputFocus>(display, focus_return, revert_to_return);
}

ZEPHRIN_FORWARDER int XSetInputFocus(Display* display, Window focus, int revert_to, Time time)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XSetInputFocus>(display, focus, revert_to, time);
}

ZEPHRIN_FORWARDER Status XGetWindowAttributes(Display* display, Window window, XWindowAttributes* attributes)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XGetWindowAttributes>(display, window, attributes);
}

ZEPHRIN_FORWARDER int XRaiseWindow(Display* display, Window window)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XRaiseWindow>(display, window);
}

ZEPHRIN_FORWARDER Bool XQueryPointer(Display* display, Window window, Window* root_return, Window* child_return,
    int* root_x_return, int* root_y_return, int* win_x_return, int* win_y_return, unsigned int* mask_return)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XQueryPointer>(display, window, root_return, child_return,
        root_x_return, root_y_return, win_x_return, win_y_return, mask_return);
}

ZEPHRIN_FORWARDER KeyCode XKeysymToKeycode(Display* display, KeySym keysym)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XKeysymToKeycode>(display, keysym);
}

ZEPHRIN_FORWARDER int XGrabKey(Display* display, int keycode, unsigned int modifiers, Window grab_window,
    Bool owner_events, int pointer_mode, int keyboard_mode)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XGrabKey>(
        display, keycode, modifiers, grab_window, owner_events, pointer_mode, keyboard_mode);
}

ZEPHRIN_FORWARDER int XUngrabKey(Display* display, int keycode, unsigned int modifiers, Window grab_window)
{
    return zephrin::call_xlib<&zephrin::XlibFunctions::XUngrabKey>(display, keycode, modifiers, grab_window);
}

#undef ZEPHRIN_FORWARDER

} // extern "C"
