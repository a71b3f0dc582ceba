"""The widgets' desktop services on the real backend: the GTK backend under Xvfb on a
private session bus, with a stand-in tray watcher and notification server, and keys
pressed with xdotool as a user would."""

import base64
import json
import os
import unittest

from desktop_session import DesktopProgram, DesktopSession, DesktopTestCase, missing_for_desktop, run

TOOLS = ("Xvfb", "xdotool", "dbus-daemon", "xwininfo")
IDENTIFIER = "com.kestrelia.veltrix.zephrin"
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360606060f80f00010401005fe5c34b0000000049454e44ae426082")

# A StatusNotifierWatcher and an org.freedesktop.Notifications server on the private
# bus. "menu" on standard input prints the registered item's menu as JSON; each
# notification is printed as JSON.
SERVICES = r'''
import json
from gi.repository import Gio, GLib
NOTIFICATIONS = NOTIFICATIONS_XML
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
items = serve_watcher(bus)
count = [0]
def notifications(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        count[0] += 1
        print("notified", json.dumps({"summary": summary, "body": body, "icon": icon, "actions": actions}), flush=True)
        invocation.return_value(GLib.Variant("(u)", (count[0],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "zephrin-tests", "1", "1.2")))
    else:
        invocation.return_value(None)
bus.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS).interfaces[0],
                    notifications, None, None)
owned = []
def acquired(*_):
    owned.append(1)
    if len(owned) == 2:
        print("serving", flush=True)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, acquired, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired, None)
def menu(_):
    try:
        _, layout = menu_layout(bus, *items[-1])
        entries = []
        for item_id, props, children in layout[2]:
            if not props.get("visible", True):
                continue
            if props.get("type") == "separator":
                entries.append("-")
            else:
                entries.append(props.get("label", "").replace("_", ""))
        print("menu", json.dumps(entries), flush=True)
    except Exception as error:
        print("error", error, flush=True)
serve_commands({"menu": menu})
'''


def siphash13(data):
    """SipHash-1-3 with a zero key, as the cache names use it."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736f6d6570736575, 0x646f72616e646f6d, 0x6c7967656e657261, 0x7465646279746573

    def round_(v0, v1, v2, v3):
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
        return v0, v1, v2, v3

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        v0, v1, v2, v3 = round_(v0, v1, v2, v3)
        v0 ^= m
    b = (len(data) & 0xff) << 56 | int.from_bytes(data[len(data) - tail:], "little")
    v3 ^= b
    v0, v1, v2, v3 = round_(v0, v1, v2, v3)
    v0 ^= b
    v2 ^= 0xff
    for _ in range(3):
        v0, v1, v2, v3 = round_(v0, v1, v2, v3)
    return v0 ^ v1 ^ v2 ^ v3


def cache_name(image, extension):
    key = siphash13(image.encode() + bytes([0xFF]))
    return f"{key:x}.{extension}"


def missing():
    return missing_for_desktop(TOOLS)


class Desktop(DesktopSession):
    """A private X server and session bus with the stand-in services."""

    def __init__(self):
        super().__init__("1280x1024x24")
        self.start_bus()
        self.services = self.start_service(SERVICES, "the services", "serving")

    @property
    def lines(self):
        return self.services.lines

    def wait_line(self, prefix, timeout, after=0):
        """What follows the prefix on its line."""
        return self.services.wait_line(prefix, timeout, after)[len(prefix):].strip()

    def menu(self):
        seen = len(self.lines)
        self.services.send("menu")
        return json.loads(self.wait_line("menu", 20, after=seen))

    def key(self, keys):
        result = run("xdotool", "key", keys, display=self.display)
        if result.returncode != 0:
            raise AssertionError(f"xdotool failed: {result.stderr}")


@unittest.skipIf(missing(), f"missing for the desktop widget test: {missing()}")
class WidgetsOnTheDesktop(DesktopTestCase):
    desktop_class = Desktop

    def start(self, edition):
        seen = len(self.desktop.lines)
        program = DesktopProgram(self.desktop, edition=edition)
        self.addCleanup(program.__exit__, None, None, None)
        self.desktop.wait_line("registered", 30, after=seen)
        return program

    def test_pasting_with_no_focused_window_answers_false(self):
        program = self.start("tavo")
        self.assertFalse(program.call("paste_into_focused_field"))

    def test_pasting_types_the_keystroke_into_a_focused_window(self):
        program = self.start("tavo")
        shown = run("xdotool", "search", "--sync", "--onlyvisible", "--pid", str(program.process.pid),
                    display=self.desktop.display)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        focused = run("xdotool", "windowfocus", "--sync", shown.stdout.split()[0], display=self.desktop.display)
        self.assertEqual(focused.returncode, 0, focused.stderr)
        self.assertTrue(program.call("paste_into_focused_field"))

    def test_a_capture_is_a_png_of_the_screen_and_leaves_nothing_in_the_temporary_folder(self):
        program = self.start("tavo")
        picture = base64.b64decode(program.call("capture_screenshot"))
        self.assertEqual(picture[:8], b"\x89PNG\r\n\x1a\n")
        # The picture's width and height: the 1280 x 1024 screen of the X server.
        self.assertEqual((int.from_bytes(picture[16:20], "big"), int.from_bytes(picture[20:24], "big")), (1280, 1024))
        self.assertEqual(os.listdir(os.path.join(program.home, "tmp")), [])

    def test_the_global_shortcuts_fire_from_the_keyboard(self):
        program = self.start("tavo")
        self.desktop.key("alt+space")
        self.assertEqual(program.wait_event("tavini-dictation-toggle")["window"], "menubar-widget")

        # The panel shortcut is off until the interface turns it on.
        self.desktop.key("ctrl+b")
        self.assertIsNone(program.call("set_tavini_shortcut", {"enabled": True, "accelerator": "Control+KeyB"}))
        self.assertEqual(program.events("widget-did-expand"), [])
        self.desktop.key("ctrl+b")
        program.wait_event("widget-did-expand", window="tavini-panel")
        self.assertTrue(program.call("is_panel_expanded"))

    def test_the_tray_menu_of_the_zephrin_edition(self):
        self.start("zephrin")
        self.assertEqual(self.desktop.menu(),
                         ["Apri Zephrin", "-", "-", "Controlla aggiornamenti", "-", "Esci"])

    def test_a_notification_carries_the_cached_sender_picture_to_the_notification_server(self):
        program = self.start("all")
        folder = os.path.join(program.home, ".cache", IDENTIFIER, "notification-avatars")
        os.makedirs(folder)
        with open(os.path.join(folder, "88859d8d34cc9f98.png"), "wb") as file:
            file.write(PNG)
        image = "data:image/png;base64," + base64.b64encode(PNG).decode()

        seen = len(self.desktop.lines)
        program.call("send_notification", {"title": "Anna", "body": "Ciao", "route": "/m", "image": image})
        shown = json.loads(self.desktop.wait_line("notified", 20, after=seen))
        self.assertEqual(shown["icon"], os.path.join(folder, cache_name(image, "png")))
        with open(shown["icon"], "rb") as file:
            self.assertEqual(file.read(), PNG)
        self.assertIn("default", shown["actions"])

        seen = len(self.desktop.lines)
        program.call("send_notification",
                     {"title": "Bea", "body": "Hi", "route": "/m", "image": "https://example.com/a.png"})
        shown = json.loads(self.desktop.wait_line("notified", 20, after=seen))
        self.assertEqual(os.path.basename(shown["icon"]), "88859d8d34cc9f98.png")


if __name__ == "__main__":
    unittest.main()
