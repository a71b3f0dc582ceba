"""A private desktop for the tests of the GTK backend: an X server on a free display, a
session bus of its own, stand-in desktop services run by the system Python (which has
GObject introspection and D-Bus) that print one line per thing they saw, and the program
started on that desktop and driven like the harness."""

import os
import select
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import CallRejected, Harness, wait_until

SYSTEM_PYTHON = "/usr/bin/python3"

# The D-Bus interfaces of a panel's tray watcher and of a notification server, as the
# stand-in services register them; a service script finds them as WATCHER_XML and
# NOTIFICATIONS_XML, and the tray watcher itself as serve_watcher(bus).
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""
NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>"""
# A panel's tray watcher, reduced to what an item needs to register: serve_watcher(bus)
# serves it on the bus (the script owns the name when it is ready) and returns the list
# of registered items as (service, path); each registration prints
# "registered SERVICE PATH". menu_layout(bus, service, path) reads an item's menu as a
# panel does, and serve_commands(commands) runs the script's main loop, taking the
# test's commands from standard input.
WATCHER_SERVICE = r'''
def serve_watcher(bus):
    from gi.repository import Gio, GLib
    items = []
    def call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            target = params.unpack()[0]
            service, path = (sender, target) if target.startswith("/") else (target, "/StatusNotifierItem")
            items.append((service, path))
            print("registered", service, path, flush=True)
        invocation.return_value(None)
    def prop(conn, sender, path, iface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [s + p for s, p in items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]
    bus.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0],
                        call, prop, None)
    return items

def menu_layout(bus, service, path):
    """The object path of the item's menu and its layout: (id, properties, children)."""
    from gi.repository import GLib
    menu = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")),
                         GLib.VariantType("(v)"), 0, 5000, None).unpack()[0]
    layout = bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None).unpack()[1]
    return menu, layout

def serve_commands(commands):
    """Runs the main loop until standard input ends. A line "NAME REST" runs
    commands[NAME](REST) on the loop, REST stripped ("" when the line has none)."""
    import sys, threading
    from gi.repository import GLib
    loop = GLib.MainLoop()
    def read():
        for line in sys.stdin:
            words = line.split(None, 1)
            if words and words[0] in commands:
                GLib.idle_add(commands[words[0]], words[1].strip() if len(words) == 2 else "")
        GLib.idle_add(loop.quit)
    threading.Thread(target=read, daemon=True).start()
    loop.run()
'''
# WebKit's answer to a script whose page was replaced before it finished.
NAVIGATED_AWAY = "Completion handler for function call is no longer reachable"
SERVICE_PRELUDE = f"WATCHER_XML = {WATCHER_XML!r}\nNOTIFICATIONS_XML = {NOTIFICATIONS_XML!r}\n" + WATCHER_SERVICE


def run(*command, display=None, timeout=20):
    environment = dict(os.environ)
    if display:
        environment["DISPLAY"] = display
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=timeout)


def system_python_has_gi():
    return os.path.exists(SYSTEM_PYTHON) and run(SYSTEM_PYTHON, "-c", "import gi").returncode == 0


def missing_for_desktop(tools):
    """What a desktop test lacks on this machine: the tools not found, and GObject
    introspection for the system Python that runs the stand-in services."""
    found = [tool for tool in tools if shutil.which(tool) is None]
    if not system_python_has_gi():
        found.append("python3-gi for /usr/bin/python3")
    return found


class Service:
    """A Python script on the session bus; its output lines are kept as they arrive and
    commands go to its standard input one a line."""

    def __init__(self, script, bus_address, name):
        self.name = name
        self.lines = []
        self._condition = threading.Condition()
        self.process = subprocess.Popen([SYSTEM_PYTHON, "-c", SERVICE_PRELUDE + script], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True,
                                        env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self._condition:
                self.lines.append(line.strip())
                self._condition.notify_all()

    def wait_line(self, prefix, timeout, after=0):
        """The first line from index `after` on that starts with prefix."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                for line in self.lines[after:]:
                    if line.startswith(prefix):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"{self.name} said no {prefix!r}; it said {self.lines}")
                self._condition.wait(remaining)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()


def desktop_backend_built():
    """Whether the program was built with the GTK backend."""
    with tempfile.TemporaryDirectory(prefix="zephrin-probe-") as home:
        environment = {k: v for k, v in os.environ.items() if k != "DISPLAY" and not k.startswith("XDG_")}
        environment["HOME"] = home
        result = subprocess.run([os.path.abspath(harness.BINARY)], env=environment, capture_output=True, text=True,
                                timeout=60)
    return "has no desktop backend" not in result.stderr


def skip_without_desktop_backend():
    if not desktop_backend_built():
        raise unittest.SkipTest("the program was built without the GTK backend (ZEPHRIN_GTK=OFF)")


class DesktopTestCase(unittest.TestCase):
    """Tests that share one desktop, an instance of the class's `desktop_class` made
    once for all of them; skipped when the program has no desktop backend."""

    desktop_class = None

    @classmethod
    def setUpClass(cls):
        skip_without_desktop_backend()
        cls.desktop = cls.desktop_class()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()


class DesktopSession:
    """An Xvfb screen on a free display; start_bus and start_service add the rest. stop()
    ends everything in the reverse order of its start."""

    def __init__(self, screen):
        self.processes = []
        self.bus_address = None
        # Xvfb picks the display number itself and writes it back once it listens. A number
        # chosen here by looking for a free one could be taken by a test starting beside
        # this one, whose server would then answer for both and mix their windows.
        # -noreset: by default the server resets whenever its last client leaves, and closes
        # the connections that arrived meanwhile. A desktop always has a client (its window
        # manager, its panel); here a test's X tool leaving as the program starts would make
        # the program's display fail to open.
        read_end, write_end = os.pipe()
        try:
            self.processes.append(subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,)))
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as announced:
            if not select.select([announced], [], [], 20)[0]:
                self.stop()
                raise RuntimeError("the X server did not start within 20 s")
            number = announced.readline().strip()
        if not number.isdigit():
            self.stop()
            raise RuntimeError("the X server ended before it listened")
        self.display = f":{number}"

    def start_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.processes.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        return self.bus_address

    def start_service(self, script, name, ready):
        """Starts the script on the bus and waits for its line starting with `ready`."""
        service = Service(script, self.bus_address, name)
        self.processes.append(service.process)
        service.wait_line(ready, 20)
        return service

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()


class DesktopProgram(Harness):
    """The program on the desktop backend of a session, driven like the harness."""

    def __init__(self, session, **harness_arguments):
        binary = os.path.abspath(harness.BINARY)
        self._wrapper_dir = tempfile.TemporaryDirectory(prefix="zephrin-desktop-")
        wrapper = os.path.join(self._wrapper_dir.name, "zephrin-desktop")
        # harness.py starts the program with --headless; the desktop backend is the
        # program without it.
        with open(wrapper, "w") as file:
            file.write(f'#!/bin/sh\n[ "$1" = "--headless" ] && shift\nexec "{binary}" "$@"\n')
        os.chmod(wrapper, 0o755)
        environment = {
            "DISPLAY": session.display,
            "ZEPHRIN_TEST_PROTOCOL": "1",
            "NO_AT_BRIDGE": "1",
            "DBUS_SESSION_BUS_ADDRESS": session.bus_address or "unix:path=/nonexistent",
        }
        saved = harness.BINARY
        harness.BINARY = wrapper
        try:
            super().__init__(env=environment, **harness_arguments)
        finally:
            harness.BINARY = saved

    def eval(self, script, timeout=20):
        return self.ctl("eval", script=script, timeout=timeout)

    def wait_page_loaded(self, timeout=60):
        """Waits for the start page. The web view opens on an empty page and the start page
        replaces it later, on a loaded machine well after the window is on screen; a script
        run on the empty page is cut off by that replacement."""
        def loaded():
            try:
                return self.eval("return location.protocol + ' ' + document.readyState") == "zephrin: complete"
            except CallRejected as refused:
                if str(refused) != NAVIGATED_AWAY:
                    raise
                return False
        wait_until(loaded, timeout, "the start page loaded")

    def __exit__(self, *exc):
        result = super().__exit__(*exc)
        self._wrapper_dir.cleanup()
        return result
