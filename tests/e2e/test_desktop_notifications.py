"""Notifications on the desktop backend when the notification server takes the call and
never answers: the program waits for it on no thread, so every other command and the UI
loop keep answering, and the notification fails after a time-out of its own."""

import json
import os
import shutil
import tempfile
import time
import unittest

from desktop_session import DesktopProgram, DesktopSession, system_python_has_gi
from upload_fixture import UploadServer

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

# Shows what it is asked to show when the summary begins with "Shown" (ids from 1) and
# keeps every other Notify and every CloseNotification unanswered, printing "held METHOD"
# for each. It answers GetServerInformation until "silent" comes on its standard input,
# and holds it too from then on.
HOLDING_SERVER = r'''
import sys, threading
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
held = []
shown = [0]
silent = threading.Event()
def call(conn, sender, path, iface, method, params, invocation):
    if method == "Notify" and params.unpack()[3].startswith("Shown"):
        shown[0] += 1
        invocation.return_value(GLib.Variant("(u)", (shown[0],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
    elif method == "GetServerInformation" and not silent.is_set():
        invocation.return_value(GLib.Variant("(ssss)", ("holding", "zephrin-tests", "1", "1.2")))
    else:
        held.append(invocation)
        print("held", method, flush=True)
bus.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0],
                    call, None, None)
def listen():
    for line in sys.stdin:
        if line.strip() == "silent":
            silent.set()
            print("silent", flush=True)
threading.Thread(target=listen, daemon=True).start()
def acquired(*_):
    print("serving", flush=True)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.MainLoop().run()
'''

# The notifier's own time-out, well under the bus's 25 s, and a margin for a loaded machine.
ANSWER_BOUND = 5.0 + 5.0


def arrivals(program, ids, timeout):
    """When the answer of each call came (time.monotonic()), waiting up to `timeout` for them all."""
    seen = {}
    deadline = time.monotonic() + timeout
    with program._condition:
        while True:
            for call_id in ids:
                if call_id not in seen and program._answers.get(json.dumps(call_id)):
                    seen[call_id] = time.monotonic()
            remaining = deadline - time.monotonic()
            if len(seen) == len(ids) or remaining <= 0:
                return seen
            program._condition.wait(remaining)


def start_desktop_with_notification_server(test, script):
    """Xvfb and a private session bus for `test` (skipped where they cannot run), with the
    notification server `script` serving on it: sets test.session and test.server."""
    missing = [tool for tool in ("Xvfb", "dbus-daemon") if shutil.which(tool) is None]
    if missing:
        test.skipTest("missing: " + ", ".join(missing))
    if not system_python_has_gi():
        test.skipTest("the system Python has no GObject introspection")
    test.session = DesktopSession("1280x800x24")
    test.addCleanup(test.session.stop)
    test.session.start_bus()
    test.server = test.session.start_service(script, "notification server", "serving")


class SilentNotificationServer(unittest.TestCase):
    def setUp(self):
        start_desktop_with_notification_server(self, SILENT_SERVER)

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


class HoldingNotificationServer(unittest.TestCase):
    """The notification plug-in's commands and the upload notices against a server that
    takes the calls and never answers them."""

    def setUp(self):
        start_desktop_with_notification_server(self, HOLDING_SERVER)
        self.uploads = UploadServer().start()
        self.addCleanup(self.uploads.server_close)
        self.addCleanup(self.uploads.shutdown)
        self.files = tempfile.TemporaryDirectory(prefix="zephrin-notice-files-")
        self.addCleanup(self.files.cleanup)

    def test_held_commands_and_notices_leave_other_commands_and_the_ui_free_and_end_by_their_bound(self):
        each = 5
        with DesktopProgram(self.session) as program:
            self.assertTrue(program.ctl("window", label="main", timeout=30)["exists"])
            config = os.path.join(program.home, ".config", IDENTIFIER)
            os.makedirs(config, exist_ok=True)
            # Notifications the server shows, for the cancels to close.
            for number in range(1, 2 * each + 1):
                self.assertIsNone(program.call("plugin:notification|notify",
                                               {"options": {"id": number, "title": f"Shown {number}"}}))
            self.server.send("silent")
            self.server.wait_line("silent", 10)

            calls = []  # (id, what, expected answer line)

            def send(what, cmd, args, expected):
                call_id = program._new_id()
                program.send({"id": call_id, "cmd": cmd, "args": args})
                calls.append((call_id, what, expected))

            timed_out = {"err": "could not show the notification: Timeout was reached"}
            sent = time.monotonic()
            for index in range(each):
                send("is_permission_granted", "plugin:notification|is_permission_granted", {}, {"ok": False})
                for question in ("request_permission", "permission_state", "check_permissions"):
                    send(question, "plugin:notification|" + question, {}, {"ok": "denied"})
                send("notify", "plugin:notification|notify", {"options": {"title": f"Held {index}"}}, timed_out)
                send("show", "plugin:notification|show", {"title": f"Held bare {index}"}, timed_out)
                send("batch", "plugin:notification|batch",
                     {"notifications": [{"title": f"Held {index} a"}, {"title": f"Held {index} b"}]}, timed_out)
                send("cancel", "plugin:notification|cancel", {"notifications": [1 + 2 * index]}, {"ok": None})
                send("remove_active", "plugin:notification|remove_active", {"notifications": [2 + 2 * index]},
                     {"ok": None})
                path = os.path.join(self.files.name, f"notice-{index}.txt")
                with open(path, "w") as handle:
                    handle.write("x" * 10)
                program.send({"id": program._new_id(), "cmd": "batch_upload_files", "args": {
                    "files": [path], "serverUrl": self.uploads.base, "collection": "notices",
                    "authHeaders": {}, "cleanupAfterUpload": False}})

            self.server.wait_line("held", 10)
            for _ in range(3):
                started = time.monotonic()
                program.call_raw("plugin:fs|exists", {"path": config}, timeout=10)
                self.assertLess(time.monotonic() - started, 1.0, "a file command waited")
                started = time.monotonic()
                program.ctl("window", label="main", timeout=10)
                self.assertLess(time.monotonic() - started, 1.0, "the UI loop waited")
            # Every command has asked the server (a batch its first entry), and every upload
            # has finished and sent its notice.
            self.server.wait_line("held", 10, after=10 * each + 1)
            # An upload's notice holds up nothing of the upload: it ends and says so.
            program._wait_for(lambda: True if sum("✅ Upload session" in line for line in program.stdout_lines) >= each
                              else None, 5, "every upload's end")

            came = arrivals(program, [call_id for call_id, _, _ in calls], ANSWER_BOUND + 5)
            for call_id, what, expected in calls:
                self.assertIn(call_id, came, f"{what} had no answer")
                self.assertLess(came[call_id] - sent, ANSWER_BOUND, f"{what} answered late")
                answer = dict(program._answers[json.dumps(call_id)])
                answer.pop("id")
                self.assertEqual(answer, expected, what)
            self.assertEqual(program.call("plugin:notification|get_active"), [])


if __name__ == "__main__":
    unittest.main()
