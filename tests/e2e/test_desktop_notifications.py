"""Notifications on the desktop backend when the notification server takes the call and
never answers: the program waits for it on no thread, so every other command and the UI
loop keep answering, and the notification fails after a time-out of its own."""

import os
import shutil
import time
import unittest

from desktop_session import DesktopProgram, DesktopSession, system_python_has_gi

IDENTIFIER = "com.kestrelia.veltrix.zephrin"

# Owns org.freedesktop.Notifications and keeps every Notify call unanswered, printing
# "held N" for each.
SILENT_SERVER = r'''
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
held = []
def call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        held.append(invocation)
        print("held", len(held), flush=True)
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("silent", "zephrin-tests", "1", "1.2")))
    else:
        invocation.return_value(None)
bus.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0],
                    call, None, None)
def acquired(*_):
    print("serving", flush=True)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
'''


class SilentNotificationServer(unittest.TestCase):
    def setUp(self):
        missing = [tool for tool in ("Xvfb", "dbus-daemon") if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing: " + ", ".join(missing))
        if not system_python_has_gi():
            self.skipTest("the system Python has no GObject introspection")
        self.session = DesktopSession("1280x800x24")
        self.addCleanup(self.session.stop)
        self.session.start_bus()
        self.server = self.session.start_service(SILENT_SERVER, "notification server", "serving")

    def answers_within(self, program, limit, send):
        started = time.monotonic()
        value = send()
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, limit, f"the answer took {elapsed:.1f} s")
        return value

    def test_unanswered_notifications_leave_other_commands_and_the_ui_free_and_then_fail(self):
        with DesktopProgram(self.session) as program:
            self.assertTrue(program.ctl("window", label="main", timeout=30)["exists"])
            config = os.path.join(program.home, ".config", IDENTIFIER)
            os.makedirs(config, exist_ok=True)
            calls = []
            for index in range(20):
                call_id = program._new_id()
                calls.append(call_id)
                arguments = {"title": f"T{index}", "body": "B"}
                if index % 2:
                    arguments["route"] = "/m"
                program.send({"id": call_id, "cmd": "send_notification", "args": arguments})
            self.server.wait_line("held", 10)

            self.answers_within(program, 1.0, lambda: program.call_raw("plugin:fs|exists", {"path": config},
                                                                       timeout=10))
            self.answers_within(program, 1.0, lambda: program.ctl("window", label="main", timeout=10))
            self.answers_within(program, 1.0, lambda: program.call_raw("plugin:fs|exists", {"path": config},
                                                                       timeout=10))

            # Each call ends in its own time-out rather than the bus's 25 s one.
            first = program._wait_for(lambda: program._answers.get(str(calls[0])), 20, "the first notification")
            self.assertIn("could not show the notification", first.get("err", ""), first)


if __name__ == "__main__":
    unittest.main()
