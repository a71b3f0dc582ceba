"""The GTK backend's own features on a private desktop: Xvfb with a window manager
(openbox, for maximising and placing windows as a desktop would), a private session bus
with a stand-in tray watcher, the program driven through the test protocol, and the
user's part played with xdotool. Covers the local-file protocol in a real web view, the
window-state restore, the tray's picture per edition and the dialogs."""

import base64
import io
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import unittest
import urllib.parse
import wave
import zlib

from desktop_session import (SYSTEM_PYTHON, DesktopProgram, DesktopSession, DesktopTestCase, missing_for_desktop,
                             run)
from harness import CallRejected, wait_until

TOOLS = ("Xvfb", "xdotool", "dbus-daemon", "xwininfo", "xprop", "openbox")
IDENTIFIER = "com.kestrelia.veltrix.zephrin"

# A StatusNotifierWatcher that prints "registered" per item and, on "props" on its
# standard input, the last item's icon properties as JSON.
WATCHER = r'''
import json
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
items = serve_watcher(bus)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                               lambda *_: print("watching", flush=True), None)
def props(_):
    try:
        service, path = items[-1]
        values = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                               GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), GLib.VariantType("(a{sv})"),
                               0, 5000, None).unpack()[0]
        print("props", json.dumps({k: v for k, v in values.items() if isinstance(v, (str, bool, int))}), flush=True)
    except Exception as error:
        print("props", json.dumps({"error": str(error)}), flush=True)
serve_commands({"props": props})
'''

# Asks the window manager to maximise (or restore) a window of another client, as a
# desktop's own controls do, through GDK's foreign-window support.
MAXIMIZE = r'''
import sys, gi
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11
display = Gdk.Display.open(sys.argv[1])
window = GdkX11.X11Window.foreign_new_for_display(display, int(sys.argv[2]))
window.maximize() if sys.argv[3] == "on" else window.unmaximize()
display.flush()
'''


def png(width, height):
    """A picture of that size, all black."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\0\0\0" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


PNG = png(2, 3)


def wav(seconds, rate=8000):
    """A recording of that length, silent: 16-bit mono samples."""
    out = io.BytesIO()
    with wave.open(out, "wb") as file:
        file.setnchannels(1)
        file.setsampwidth(2)
        file.setframerate(rate)
        file.writeframes(b"\0\0" * int(seconds * rate))
    return out.getvalue()


def asset_url(path):
    return "asset://localhost" + urllib.parse.quote(path)


def missing():
    return missing_for_desktop(TOOLS)


class Desktop(DesktopSession):
    def __init__(self):
        super().__init__("1280x1024x24")
        self.start_bus()
        # Its output is kept, so a window manager that ends or never comes up says why
        # instead of leaving only a time-out.
        self.openbox_output = tempfile.TemporaryFile()
        openbox = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.display),
                                   stdout=self.openbox_output, stderr=subprocess.STDOUT)
        self.processes.append(openbox)

        def managing_or_ended():
            return openbox.poll() is not None or "_NET_SUPPORTING_WM_CHECK(WINDOW)" in run(
                "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", display=self.display).stdout

        try:
            wait_until(managing_or_ended, 20, "openbox")
            if openbox.poll() is not None:
                raise AssertionError(f"openbox ended with {openbox.returncode} before it managed the screen")
        except AssertionError as error:
            self.stop()
            raise AssertionError(f"{error}; openbox said: {self.openbox_said()}") from None
        self.watcher = self.start_service(WATCHER, "the tray watcher", "watching")

    def openbox_said(self):
        self.openbox_output.seek(0)
        return self.openbox_output.read().decode(errors="replace").strip() or "nothing"

    def xdotool(self, *arguments):
        result = run("xdotool", *arguments, display=self.display)
        if result.returncode != 0:
            raise AssertionError(f"xdotool {arguments} failed: {result.stderr}")
        return result.stdout

    def visible_windows(self, name):
        return run("xdotool", "search", "--onlyvisible", "--name", name, display=self.display).stdout.split()

    def find_window(self, name, timeout=20, besides=()):
        """A visible window of that name, other than those in `besides`."""
        found = []

        def search():
            found[:] = [window for window in self.visible_windows(name) if window not in besides]
            return bool(found)
        wait_until(search, timeout, f"a window named {name}")
        return found[-1]

    def type_into(self, window, *keys):
        """Focuses the window as a click would, then types: ("key", k), ("type", text) or
        ("settle", seconds)."""
        self.xdotool("windowactivate", "--sync", window)
        self.xdotool("windowfocus", "--sync", window)
        for kind, value in keys:
            if kind == "key":
                self.xdotool("key", "--delay", "50", value)
            elif kind == "settle":
                # Nothing on the display says when a widget the keys revealed takes
                # input; xdotool waits as a user would.
                self.xdotool("sleep", value)
            else:
                self.xdotool("type", "--delay", "20", value)

    def place(self, window):
        """The window's outer top-left on the screen and its size, as X says."""
        text = run("xwininfo", "-id", window, display=self.display).stdout
        fields = {"x": "Absolute upper-left X", "y": "Absolute upper-left Y", "width": "Width", "height": "Height"}
        return {key: int(re.search(rf"{label}:\s+(-?\d+)", text).group(1)) for key, label in fields.items()}

    def net_wm_state(self, window):
        return run("xprop", "-id", window, "_NET_WM_STATE", display=self.display).stdout

    def maximize(self, window, on=True):
        result = run(SYSTEM_PYTHON, "-c", MAXIMIZE, self.display, window, "on" if on else "off",
                     display=self.display)
        if result.returncode != 0:
            raise AssertionError(f"maximising failed: {result.stderr}")

    def tray_props(self):
        seen = len(self.watcher.lines)
        self.watcher.send("props")
        return json.loads(self.watcher.wait_line("props", 20, after=seen)[len("props"):])


@unittest.skipIf(missing(), f"missing for the desktop shell test: {missing()}")
class DesktopShellFeatures(DesktopTestCase):
    desktop_class = Desktop

    def start(self, edition="zephrin", home=None):
        seen = len(self.desktop.watcher.lines)
        program = DesktopProgram(self.desktop, edition=edition, home=home)
        self.addCleanup(program.__exit__, None, None, None)
        self.desktop.watcher.wait_line("registered", 30, after=seen)
        return program

    def main_window(self, program):
        wait_until(lambda: program.ctl("window", label="main").get("mapped"), 30, "the main window on screen")
        return self.desktop.find_window("^Zephrin$")

    def stop(self, program):
        program.ctl("exit")
        program.process.wait(30)

    def start_with_vault(self, files, audio_path):
        """A started program with its page loaded, its recordings folder holding `files`
        (a name for each file's bytes) and a manifest take.json whose audio path is
        `audio_path`. Gives the program and the folder."""
        program = self.start()
        self.main_window(program)
        program.wait_page_loaded()
        vault = program.call("recording_vault_prepare", {"dir": None})["dir"]
        for name, data in files.items():
            with open(os.path.join(vault, name), "wb") as file:
                file.write(data)
        with open(os.path.join(vault, "take.json"), "w") as file:
            json.dump({"audioPath": audio_path}, file)
        return program, vault

    # The local-file protocol -------------------------------------------------

    def test_a_page_loads_a_granted_file_and_nothing_else(self):
        # A recording's manifest may name any file of its folder; a picture shows in the
        # page what the web view received.
        program, vault = self.start_with_vault({"cover 1.png": PNG, "other.png": PNG}, "cover 1.png")
        granted = os.path.join(vault, "cover 1.png")
        other = os.path.join(vault, "other.png")
        load = """
            const image = new Image();
            image.src = %s;
            return await new Promise(done => {
                image.onload = () => done([image.naturalWidth, image.naturalHeight]);
                image.onerror = () => done("error");
            });"""
        self.assertEqual(program.eval(load % json.dumps(asset_url(granted))), "error")
        program.call("recording_vault_allow_playback",
                     {"manifestPath": os.path.join(vault, "take.json"), "filePath": granted})
        self.assertEqual(program.eval(load % json.dumps(asset_url(granted) + "?again")), [2, 3])
        http_form = "http://asset.localhost" + urllib.parse.quote(granted)
        self.assertEqual(program.eval(load % json.dumps(http_form)), [2, 3])
        self.assertEqual(program.eval(load % json.dumps(asset_url(other))), "error")

        # What the protocol answers the web view: 403 with no body for the other file,
        # the exact bytes of a range of the granted one.
        refused = program.ctl("serve", path=asset_url(other))
        self.assertEqual((refused["status"], refused["body_base64"]), (403, ""))
        part = program.ctl("serve", path=asset_url(granted), range="bytes=8-23")
        self.assertEqual(part["status"], 206)
        self.assertEqual(base64.b64decode(part["body_base64"]), PNG[8:24])
        self.assertEqual(part["headers"]["Content-Range"], f"bytes 8-23/{len(PNG)}")

    def test_a_page_plays_a_granted_recording_and_reads_its_duration(self):
        program, vault = self.start_with_vault({"take 1.wav": wav(1.5), "other.wav": wav(1.5)}, "take 1.wav")
        take = os.path.join(vault, "take 1.wav")
        other = os.path.join(vault, "other.wav")
        # The media element's own loading, as a player in the page starts it.
        play = """
            const audio = %s;
            return await new Promise(done => {
                audio.onloadedmetadata = () => done(audio.duration);
                audio.onerror = () => done("error " + audio.error.code);
            });"""
        by_property = "(() => { const a = document.createElement('audio'); a.preload = 'metadata'; a.src = %s; return a; })()"
        by_constructor = "new Audio(%s)"
        self.assertEqual(program.eval(play % (by_property % json.dumps(asset_url(take)))), "error 4")
        program.call("recording_vault_allow_playback",
                     {"manifestPath": os.path.join(vault, "take.json"), "filePath": take})
        self.assertAlmostEqual(program.eval(play % (by_property % json.dumps(asset_url(take)))), 1.5, places=2)
        http_form = "http://asset.localhost" + urllib.parse.quote(take)
        self.assertAlmostEqual(program.eval(play % (by_constructor % json.dumps(http_form))), 1.5, places=2)
        self.assertEqual(program.eval(play % (by_property % json.dumps(asset_url(other)))), "error 4")

        # Markup the page adds is carried too.
        markup = """
            const holder = document.createElement('div');
            holder.innerHTML = '<audio preload="metadata" src=' + JSON.stringify(%s) + '></audio>';
            document.body.appendChild(holder);
            const audio = holder.firstChild;
            return await new Promise(done => {
                audio.onloadedmetadata = () => done(audio.duration);
                audio.onerror = () => done("error " + audio.error.code);
            });"""
        self.assertAlmostEqual(program.eval(markup % json.dumps(asset_url(take))), 1.5, places=2)

    def test_idle_connections_to_the_media_server_do_not_stop_a_granted_recording(self):
        program, vault = self.start_with_vault({"take 1.wav": wav(1.5)}, "take 1.wav")
        take = os.path.join(vault, "take 1.wav")
        program.call("recording_vault_allow_playback",
                     {"manifestPath": os.path.join(vault, "take.json"), "filePath": take})
        # The server's address, read back from an element that loads nothing.
        address = program.eval("""
            const audio = document.createElement('audio');
            audio.preload = 'none';
            audio.src = %s;
            return audio.src;""" % json.dumps(asset_url(take)))
        port = urllib.parse.urlsplit(address).port
        self.assertTrue(address.startswith("http://127.0.0.1:"), address)
        # Another local program's connections, idle, more than the server keeps, before
        # the page's player connects at all.
        strangers = []
        for _ in range(40):
            connection = socket.create_connection(("127.0.0.1", port))
            self.addCleanup(connection.close)
            strangers.append(connection)
        play = """
            const audio = new Audio(%s);
            return await new Promise(done => {
                audio.onloadedmetadata = () => done(audio.duration);
                audio.onerror = () => done("error " + audio.error.code);
            });"""
        played = program.eval(play % json.dumps(asset_url(take)))
        self.assertIsInstance(played, float, played)
        self.assertAlmostEqual(played, 1.5, places=2)

    # Window state ------------------------------------------------------------

    def saved_main(self, home):
        with open(os.path.join(home, ".config", IDENTIFIER, ".window-state.json")) as file:
            return json.load(file)["main"]

    def start_placed_at_210_140(self):
        """A new home and the program started in it, its main window moved to (210, 140)
        at 640 x 480 and the program told so: (home, program, window)."""
        home = tempfile.mkdtemp(prefix="zephrin-window-state-")
        self.addCleanup(shutil.rmtree, home, True)
        program = self.start(home=home)
        window = self.main_window(program)
        self.desktop.xdotool("windowsize", window, "640", "480")
        self.desktop.xdotool("windowmove", window, "210", "140")

        def placed():
            state = program.ctl("window")
            return (state["x"], state["y"], state["width"], state["height"]) == (210, 140, 640, 480)
        wait_until(placed, 20, "the move to reach the program")
        return home, program, window

    def test_a_moved_and_maximised_window_comes_back_where_and_how_it_was(self):
        home, program, window = self.start_placed_at_210_140()
        self.stop(program)
        self.assertEqual((self.saved_main(home)["x"], self.saved_main(home)["y"]), (210, 140))

        # Started again: where it was, as large as it was.
        program = self.start(home=home)
        window = self.main_window(program)
        place = self.desktop.place(window)
        self.assertEqual((place["x"], place["y"], place["width"], place["height"]), (210, 140, 640, 480))

        self.desktop.maximize(window)
        wait_until(lambda: program.ctl("window")["maximized"], 20, "the window maximised")
        self.stop(program)
        saved = self.saved_main(home)
        # The window's own place is kept under the maximised state.
        self.assertEqual((saved["x"], saved["y"], saved["maximized"]), (210, 140, True))

        # And again: maximised.
        program = self.start(home=home)
        window = self.main_window(program)
        wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in self.desktop.net_wm_state(window), 20,
                   "the window maximised again")
        self.assertIn("_NET_WM_STATE_MAXIMIZED_VERT", self.desktop.net_wm_state(window))
        self.assertEqual(self.desktop.place(window)["width"], 1280)

    def test_a_window_maximised_while_the_program_lags_behind_keeps_its_own_place(self):
        # A loaded machine handles the window's events late, after the window manager has
        # moved on; the program stopped for a while does the same on purpose.
        home, program, window = self.start_placed_at_210_140()
        os.kill(program.process.pid, signal.SIGSTOP)
        try:
            # A resize whose event is still unread when the window is maximised.
            self.desktop.xdotool("windowsize", window, "700", "500")
            self.desktop.maximize(window)
            wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in self.desktop.net_wm_state(window), 20,
                       "the window manager to maximise the window")
        finally:
            os.kill(program.process.pid, signal.SIGCONT)
        wait_until(lambda: program.ctl("window")["maximized"], 20, "the window maximised")
        self.stop(program)
        saved = self.saved_main(home)
        self.assertEqual((saved["x"], saved["y"], saved["maximized"]), (210, 140, True), saved)

    def test_a_window_saved_on_a_monitor_that_is_gone_comes_back_on_the_first(self):
        home = tempfile.mkdtemp(prefix="zephrin-window-state-")
        self.addCleanup(shutil.rmtree, home, True)
        folder = os.path.join(home, ".config", IDENTIFIER)
        os.makedirs(folder)
        with open(os.path.join(folder, ".window-state.json"), "w") as file:
            json.dump({"main": {"x": 3000, "y": 1900, "width": 640, "height": 480, "maximized": False,
                                "fullscreen": False, "visible": True, "decorated": False}}, file)
        program = self.start(home=home)
        window = self.main_window(program)
        place = self.desktop.place(window)
        self.assertEqual((place["width"], place["height"]), (640, 480))
        self.assertTrue(0 <= place["x"] < 1280 - 50 and 0 <= place["y"] < 1024 - 50, place)

    def test_a_window_saved_full_screen_comes_back_full_screen_and_decorated_as_saved(self):
        home = tempfile.mkdtemp(prefix="zephrin-window-state-")
        self.addCleanup(shutil.rmtree, home, True)
        folder = os.path.join(home, ".config", IDENTIFIER)
        os.makedirs(folder)
        with open(os.path.join(folder, ".window-state.json"), "w") as file:
            json.dump({"main": {"x": 100, "y": 100, "width": 640, "height": 480, "maximized": False,
                                "fullscreen": True, "visible": True, "decorated": False}}, file)
        program = self.start(home=home)
        window = self.main_window(program)
        wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in self.desktop.net_wm_state(window), 20, "full screen")
        place = self.desktop.place(window)
        self.assertEqual((place["x"], place["y"], place["width"], place["height"]), (0, 0, 1280, 1024))
        state = program.ctl("window")
        self.assertEqual((state["fullscreen"], state["decorations"]), (True, False))

    # The tray's picture ------------------------------------------------------

    def test_the_tray_shows_the_picture_of_each_edition(self):
        pictures = {}
        for edition in ("zephrin", "tavo", "all"):
            program = self.start(edition)
            props = self.desktop.tray_props()
            self.assertEqual(props.get("IconName"), f"zephrin-tray-{edition}", props)
            self.assertEqual(props["IconThemePath"], os.path.join(program.home, ".cache", IDENTIFIER, "tray-icons"))
            with open(os.path.join(props["IconThemePath"], props["IconName"] + ".svg")) as file:
                pictures[edition] = file.read()
            self.assertTrue(pictures[edition].startswith("<svg"), pictures[edition][:40])
            self.stop(program)
        self.assertEqual(len(set(pictures.values())), 3)

    # Dialogs -----------------------------------------------------------------

    def begin(self, program, cmd, args):
        call_id = program._new_id()
        program.send({"id": call_id, "cmd": cmd, "args": args})
        return call_id

    def answer(self, program, call_id, timeout=30):
        answer = program._wait_for(lambda: program._answers.get(json.dumps(call_id)), timeout, "the dialog's answer")
        if "err" in answer:
            raise CallRejected(answer["err"])
        return answer["ok"]

    def fs_read(self, program, path):
        return program.call("plugin:fs|read_text_file", {"path": path})

    def test_a_file_picked_in_the_dialog_is_admitted_and_nothing_else(self):
        program = self.start()
        self.main_window(program)
        documents = os.path.join(program.home, "Documents")
        os.makedirs(documents, exist_ok=True)
        picked = os.path.join(documents, "report.txt")
        neighbour = os.path.join(documents, "other.txt")
        for path in (picked, neighbour):
            with open(path, "w") as file:
                file.write(os.path.basename(path))

        # Cancelled: null, and nothing admitted.
        call = self.begin(program, "plugin:dialog|open", {"options": {"title": "Scegli un file"}})
        dialog = self.desktop.find_window("^Scegli un file$")
        self.desktop.type_into(dialog, ("key", "Escape"))
        self.assertIsNone(self.answer(program, call))
        wait_until(lambda: dialog not in self.desktop.visible_windows("^Scegli un file$"), 20, "the dialog gone")
        with self.assertRaises(CallRejected):
            self.fs_read(program, picked)

        # Picked: its path, and exactly that file becomes readable.
        call = self.begin(program, "plugin:dialog|open", {"options": {"title": "Scegli un file"}})
        dialog = self.desktop.find_window("^Scegli un file$", besides=(dialog,))
        self.desktop.type_into(dialog, ("settle", "1"), ("key", "ctrl+l"), ("settle", "1"), ("type", picked),
                               ("settle", "1"), ("key", "Return"))
        self.assertEqual(self.answer(program, call), picked)
        self.assertEqual(self.fs_read(program, picked), "report.txt")
        with self.assertRaises(CallRejected):
            self.fs_read(program, neighbour)

    def test_a_message_dialog_answers_the_button_chosen(self):
        program = self.start()
        self.main_window(program)
        buttons = {"YesNoCancelCustom": ["Salva", "Scarta", "Annulla"]}
        seen = []
        # Return takes the default, the first button; Escape dismisses the dialog; the
        # arrow keys move the focus along the buttons, as a user would.
        for keys, expected in (("Return", "Salva"), ("Escape", None), ("Right Return", "Scarta"),
                               ("Right Right Return", "Annulla")):
            call = self.begin(program, "plugin:dialog|message",
                              {"title": "Documento", "message": "Salvare le modifiche?", "buttons": buttons})
            dialog = self.desktop.find_window("^Documento$", besides=seen)
            seen.append(dialog)
            self.desktop.type_into(dialog, *[("key", key) for key in keys.split()])
            self.assertEqual(self.answer(program, call), expected, keys)

if __name__ == "__main__":
    unittest.main()
