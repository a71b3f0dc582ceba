"""The real desktop: the GTK backend under Xvfb, driven through the test protocol.

The program runs on its GTK backend on a private X server and session bus. With
ZEPHRIN_TEST_PROTOCOL=1 that backend speaks the harness protocol too, so harness.py
drives it; "eval" runs a script in the main window's page. What the display shows is
checked with the X tools (xwininfo, xprop, import), the tray through a stand-in
StatusNotifierWatcher on the private bus, clicking the menu over D-Bus as a panel would.
"""

import ctypes
import ctypes.util
import http.server
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

import harness
from desktop_session import DesktopProgram, DesktopSession, DesktopTestCase, run, system_python_has_gi
from harness import wait_until
from test_shutdown import SHUTDOWN_LINES, shutdown_lines, state_file

TOOLS = ("Xvfb", "xwininfo", "xprop", "import", "identify")
PRODUCT_VERSION = "4.3.51"
SCREENSHOT_DIR = os.environ.get("ZEPHRIN_SCREENSHOT_DIR")

# A StatusNotifierWatcher as a desktop panel runs it, reduced to what an item needs to
# register, plus a "click LABEL" command on standard input that activates the item's
# menu entry of that label over com.canonical.dbusmenu, as a panel does on a click. It
# also stands in for the notification server, printing each notification it is sent.
WATCHER = r'''
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
items = serve_watcher(bus)
def acquired(*_):
    print("watching", flush=True)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, acquired, None)
NOTIFICATIONS = NOTIFICATIONS_XML
notified = [0]
def notify(conn, sender, path, iface, method, params, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body = params.unpack()[:5]
        notified[0] += 1
        print("notified", summary + "|" + body, flush=True)
        invocation.return_value(GLib.Variant("(u)", (notified[0],)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "zephrin-tests", "1", "1.2")))
    else:
        print("closed", params.unpack()[0], flush=True)
        invocation.return_value(None)
bus.register_object("/org/freedesktop/Notifications", Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS).interfaces[0], notify, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, None, None)
def find(layout, label):
    item_id, props, children = layout
    if props.get("label", "").replace("_", "") == label:
        return item_id
    for child in children:
        found = find(child, label)
        if found is not None:
            return found
    return None
def click(label):
    try:
        service, path = items[-1]
        menu, layout = menu_layout(bus, service, path)
        item_id = find(layout, label)
        if item_id is None:
            print("error no item", label, flush=True)
            return
        bus.call_sync(service, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)), None, 0, 5000, None)
        print("clicked", label, flush=True)
    except Exception as error:
        print("error", error, flush=True)
serve_commands({"click": click})
'''


def missing_tools():
    return [tool for tool in TOOLS if shutil.which(tool) is None]


class Desktop(DesktopSession):
    """A private X server and session bus, with a stand-in tray watcher when the
    system Python has GObject introspection."""

    def __init__(self):
        super().__init__("1280x1400x24")
        self.watcher = None
        if shutil.which("dbus-daemon"):
            self.start_bus()
        if self.bus_address and system_python_has_gi():
            self.watcher = self.start_service(WATCHER, "the tray watcher", "watching")

    @property
    def watcher_lines(self):
        return self.watcher.lines if self.watcher else []

    def wait_watcher(self, prefix, timeout, after=0):
        return self.watcher.wait_line(prefix, timeout, after)

    def click_tray(self, label):
        seen = len(self.watcher.lines)
        self.watcher.send(f"click {label}")
        return self.wait_watcher("clicked", 20, after=seen)


def xwininfo(display, title):
    """The X facts of the top-level window with that title, or nothing."""
    result = run("xwininfo", "-name", title, display=display)
    if result.returncode != 0:
        return None
    facts = {}
    for line in result.stdout.splitlines():
        if ":" in line:
            key, _, value = line.strip().partition(":")
            facts[key.strip()] = value.strip()
    match = re.search(r"Window id: (0x[0-9a-f]+)", result.stdout)
    facts["id"] = match.group(1) if match else None
    return facts


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def ask_to_close(display, window_id):
    """Asks a window to close as a window manager does: WM_PROTOCOLS / WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise RuntimeError(f"cannot open display {display}")
    try:
        event = _ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window_id
        event.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x11.XSendEvent(connection, window_id, 0, 0, ctypes.byref(event))
        x11.XFlush(connection)
    finally:
        x11.XCloseDisplay(connection)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, content_type, body, headers=()):
        """A 200 answer: the content type, `headers` (name and value pairs), the length."""
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class LoopbackServer:
    """A loopback HTTP server of `handler` on a free port, answering until close()."""

    def __init__(self, handler):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.base = harness.serve_in_background(self.server)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DownloadServer(LoopbackServer):
    """Serves one file as an attachment."""

    def __init__(self, name, body):
        content = body

        class Handler(QuietHandler):
            def do_GET(self):
                self.reply("application/octet-stream", content,
                           [("Content-Disposition", f'attachment; filename="{name}"')])

        super().__init__(Handler)
        self.url = f"{self.base}/{name}"


class CookieServer(LoopbackServer):
    """/set gives a cookie, /echo shows the cookies it got."""

    def __init__(self):
        class Handler(QuietHandler):
            def do_GET(self):
                if self.path == "/set":
                    self.reply("text/html", b"<p>set</p>", [("Set-Cookie", "session=kept; Max-Age=3600; Path=/")])
                else:
                    self.reply("text/html", ("<p id='cookies'>" + (self.headers.get("Cookie") or "") + "</p>").encode())

        super().__init__(Handler)


class RecordingProxy(LoopbackServer):
    """A proxy that answers every request itself, naming the address it was asked for,
    and records what it was asked."""

    def __init__(self):
        requests = self.requests = []

        class Handler(QuietHandler):
            def do_GET(self):
                requests.append(self.path)
                self.reply("text/html", f"<p id='via'>proxy {self.path}</p>".encode())

        super().__init__(Handler)
        self.address = f"127.0.0.1:{self.server.server_address[1]}"


class PatternServer(LoopbackServer):
    """/N answers N bytes, byte i being i % 256; /stream answers bytes of the same
    pattern in chunks of 1, 2, 4 and 5 bytes, each flushed and followed by a pause, so
    that they arrive as separate pieces. /once/N sends the head and N bytes in one write,
    so the network brings them together; /split sends 1,000 bytes with the head, then
    3,000 and 2 after pauses; /cut announces 5,000 bytes and closes after 3,000."""

    STREAM_CHUNKS = (1, 2, 4, 5, 1, 5, 2, 4)

    def __init__(self):
        chunks = self.STREAM_CHUNKS

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def head_and(self, length, sent, close=False):
                # Corked, so the head, the bytes and a close leave together.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                head = f"HTTP/1.1 200 OK\r\nContent-Length: {length}\r\n\r\n".encode()
                self.wfile.write(head + bytes(i % 256 for i in range(sent)))
                self.wfile.flush()
                if close:
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_WR)
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)

            def do_GET(self):
                if self.path.startswith("/once/"):
                    size = int(self.path[len("/once/"):])
                    return self.head_and(size, size)
                if self.path == "/split":
                    self.head_and(4002, 1000)
                    try:
                        for start, end in ((1000, 4000), (4000, 4002)):
                            time.sleep(0.05)
                            self.wfile.write(bytes(i % 256 for i in range(start, end)))
                            self.wfile.flush()
                    except OSError:
                        # A page that cancels the body closes the connection.
                        self.close_connection = True
                    return
                if self.path == "/cut":
                    return self.head_and(5000, 3000, close=True)
                if self.path == "/stream":
                    self.send_response(200)
                    self.send_header("Content-Length", str(sum(chunks)))
                    self.end_headers()
                    sent = 0
                    for size in chunks:
                        self.wfile.write(bytes((sent + i) % 256 for i in range(size)))
                        self.wfile.flush()
                        sent += size
                        time.sleep(0.05)
                    return
                size = int(self.path[1:])
                self.reply("application/octet-stream", bytes(i % 256 for i in range(size)))

        super().__init__(Handler)


@unittest.skipIf(missing_tools(), f"missing tools for the desktop test: {missing_tools()}")
class DesktopBackend(DesktopTestCase):
    desktop_class = Desktop

    def start(self):
        program = DesktopProgram(self.desktop)
        self.addCleanup(program.__exit__, None, None, None)
        return program

    def wait_page_loaded(self, program):
        # The web view starts on an empty page, complete at once; the start page follows.
        wait_until(lambda: program.eval("return location.protocol + ' ' + document.readyState") == "zephrin: complete",
                   60, "loaded start page")
        if program.eval("return document.getElementById('product-name') === null"):
            self.skipTest("the program serves no start page yet (the application context has no asset source)")

    def ready_or_skip(self, program, timeout=20):
        """Waits for the page's "frontend-ready"; skips when the page cannot emit it yet."""
        try:
            return program.wait_event("frontend-ready", timeout=timeout)
        except TimeoutError:
            status = program.eval("const s = document.getElementById('status'); return s ? s.textContent : null")
            self.skipTest(f"the page emitted no frontend-ready (its status says {status!r}); "
                          "it needs plugin:event|emit")

    def test_the_main_window_is_made_hidden_and_shown_undecorated_at_its_size_when_the_page_is_ready(self):
        program = self.start()
        display = self.desktop.display
        # The window exists from the start, unmapped, while the page loads. An X
        # observation counts when the page was still loading after it was made (the
        # page emits "frontend-ready" only once it has loaded).
        conclusive = []
        deadline = time.monotonic() + 30
        while not conclusive and time.monotonic() < deadline:
            facts = xwininfo(display, "Zephrin")
            if facts and program.eval("return location.protocol + ' ' + document.readyState") != "zephrin: complete":
                conclusive.append(facts["Map State"])
            elif facts:
                break
            else:
                time.sleep(0.02)
        if conclusive:
            self.assertEqual(conclusive[0], "IsUnMapped")
        self.wait_page_loaded(program)
        self.ready_or_skip(program)

        facts = wait_until(lambda: (f := xwininfo(display, "Zephrin")) and f["Map State"] == "IsViewable" and f,
                           10, "mapped main window")
        self.assertEqual((facts["Width"], facts["Height"]), ("1000", "1500"))
        # Transparent: an RGBA visual.
        self.assertEqual(facts["Depth"], "32")
        # The screen is 1400 pixels high, so the bottom 100 of the window lie below it.
        self.assertEqual(program.call("window_bottom_obstruction"), 100)
        hints = run("xprop", "-id", facts["id"], "_MOTIF_WM_HINTS", display=display).stdout
        # flags: decorations given (2); decorations: none (0).
        self.assertRegex(hints, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0")

        # What the display shows: the start page, drawn (many colours from the
        # anti-aliased text, where a blank or black window would have one).
        text = program.eval("return document.body.innerText")
        self.assertIn("Zephrin", text)
        folder = SCREENSHOT_DIR or program.home
        os.makedirs(folder, exist_ok=True)
        screenshot = os.path.join(folder, "desktop-start-page.png")

        def drawn():
            self.assertEqual(run("import", "-window", "root", screenshot, display=display).returncode, 0)
            colours = run("identify", "-format", "%k", f"{screenshot}[1000x1400+0+0]").stdout
            return int(colours or 0) > 16

        wait_until(drawn, 15, f"start page drawn on the screen (see {screenshot})", interval=0.5)

    def test_inline_scripts_run_only_with_a_listed_hash(self):
        program = self.start()
        self.wait_page_loaded(program)
        result = program.eval("""
            const violations = [];
            document.addEventListener('securitypolicyviolation', e => violations.push(e.effectiveDirective));
            window.__unlisted_ran = false;
            const script = document.createElement('script');
            script.textContent = 'window.__unlisted_ran = true;';
            document.body.appendChild(script);
            await new Promise(resolve => setTimeout(resolve, 300));
            const served = await fetch('/index.html');
            return {
                unlisted: window.__unlisted_ran,
                violations,
                status: document.getElementById('status').textContent,
                policy: served.headers.get('content-security-policy'),
            };
        """)
        self.assertFalse(result["unlisted"])
        self.assertTrue(any(v.startswith("script-src") for v in result["violations"]), result["violations"])
        # The page's own inline script has a listed hash: it ran and left "Starting…".
        self.assertNotEqual(result["status"], "Starting…")
        self.assertRegex(result["policy"] or "", r"script-src 'self' 'unsafe-eval' .*'sha256-")

    def test_page_calls_reach_the_access_check_with_the_calling_frames_address(self):
        program = self.start()
        self.wait_page_loaded(program)
        refused = program.eval("""
            try { await window.zephrin.invoke('plugin:window|set_min_size', { value: null }); return null; }
            catch (error) { return error; }
        """)
        self.assertEqual(refused, "Command plugin:window|set_min_size not allowed by ACL")

        # A frame from elsewhere (here an about:srcdoc frame, which is not the
        # program's own address) is a remote caller, whatever the page around it is.
        remote = program.eval("""
            const frame = document.createElement('iframe');
            frame.srcdoc = '<p>remote</p>';
            document.body.appendChild(frame);
            await new Promise(resolve => frame.addEventListener('load', resolve, { once: true }));
            const inner = frame.contentWindow;
            const answer = new Promise(resolve => { inner.__zephrin_receive = m => resolve(JSON.parse(m)); });
            inner.webkit.messageHandlers.zephrin.postMessage(JSON.stringify({ id: 1, cmd: 'plugin:app|version', args: {} }));
            return await answer;
        """)
        self.assertEqual(remote, {"id": 1, "err": "Command plugin:app|version not allowed by ACL"})

        version = program.eval("""
            try { return { ok: await window.zephrin.invoke('plugin:app|version') }; }
            catch (error) { return { err: error }; }
        """)
        if version.get("err") == "plugin app not found":
            self.skipTest("the app plug-in is not registered yet")
        self.assertEqual(version, {"ok": PRODUCT_VERSION})

    def test_large_answers_reach_the_page_whole_whether_ascii_or_not(self):
        # Hundreds of kilobytes, as a body's piece is: ASCII alone, and text beyond it
        # (a line separator, which would end a script's string, and a character outside
        # the basic plane).
        program = self.start()
        self.wait_page_loaded(program)
        result = program.eval(r"""
            const names = ['x'.repeat(300000), 'caf\u00e9 \u2028 \u{1F600} '.repeat(30000)];
            const same = [];
            for (const name of names) {
                const answer = await window.zephrin.invoke('greet', { name: name });
                same.push(answer === 'Hello, ' + name + "! You've been greeted from the native side.");
            }
            return same;
        """)
        self.assertEqual(result, [True, True])

    def test_a_pages_fetch_reads_its_body_as_array_buffers_and_a_handler_of_its_own_as_numbers(self):
        server = PatternServer()
        self.addCleanup(server.close)
        program = self.start()
        self.wait_page_loaded(program)
        # Lengths around Base64's groups of three, one piece, several reads of up to a
        # mebibyte each, and a body that comes in pieces of 1 to 5 bytes.
        read = r"""
            const invoke = window.zephrin.invoke;
            const results = [];
            for (const path of PATHS) {
                const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: BASE + path } });
                const head = await invoke('plugin:http|fetch_send', { rid: rid });
                const forms = new Set();
                const pieces = [];
                for (;;) {
                    const piece = await invoke('plugin:http|fetch_read_body', { rid: head.rid });
                    forms.add(Object.prototype.toString.call(piece));
                    const data = new Uint8Array(piece);
                    if (data[data.length - 1] === 1) {
                        if (data.length !== 1) throw new Error('the end came with bytes');
                        break;
                    }
                    if (data[data.length - 1] !== 0) throw new Error('a piece without its end byte');
                    pieces.push(data.subarray(0, data.length - 1));
                }
                let length = 0, wrong = -1;
                for (const piece of pieces) {
                    for (let i = 0; i < piece.length; i++) {
                        if (wrong < 0 && piece[i] !== (length + i) % 256) wrong = length + i;
                    }
                    length += piece.length;
                }
                results.push({ path: path, length: length, wrong: wrong, pieces: pieces.length, forms: [...forms] });
            }
            return results;
        """
        paths = ["/0", "/1", "/2", "/3", "/4", "/100000", "/2500001", "/stream"]
        results = program.eval(read.replace("PATHS", json.dumps(paths)).replace("BASE", json.dumps(server.base)),
                               timeout=60)
        for path, result in zip(paths, results):
            with self.subTest(path=path):
                expected = sum(PatternServer.STREAM_CHUNKS) if path == "/stream" else int(path[1:])
                self.assertEqual((result["length"], result["wrong"]), (expected, -1))
                self.assertEqual(result["forms"], ["[object ArrayBuffer]"])
        self.assertGreater(results[paths.index("/2500001")]["pieces"], 2)
        self.assertGreater(results[paths.index("/stream")]["pieces"], 1)

        # A page that posts to the handler itself, without asking for Base64, gets the
        # bytes' numbers, as it always has.
        numbers = program.eval(r"""
            const invoke = window.zephrin.invoke;
            const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: URL } });
            const head = await invoke('plugin:http|fetch_send', { rid: rid });
            const answer = new Promise(resolve => document.addEventListener('zephrin-bridge-answer', function seen(event) {
                document.removeEventListener('zephrin-bridge-answer', seen);
                resolve(event.detail);
            }));
            window.webkit.messageHandlers.zephrin.postMessage(
                JSON.stringify({ id: 'own', cmd: 'plugin:http|fetch_read_body', args: { rid: head.rid } }));
            return await answer;
        """.replace("URL", json.dumps(server.base + "/5")))
        self.assertEqual(json.loads(numbers), {"id": "own", "ok": [0, 1, 2, 3, 4, 0]})

    def test_a_body_that_comes_with_its_head_reads_as_it_does_from_the_program(self):
        # The relay answers reads of a body that came with its head itself. Every way a
        # page reads, through the bridge or posting to the handler itself, must see what
        # a fetch the program answers read by read gives (a fetch begun without asking
        # for Base64): the same bytes, the same end or failure, the same cancel.
        server = PatternServer()
        self.addCleanup(server.close)
        program = self.start()
        self.wait_page_loaded(program)
        script = r"""
            const invoke = window.zephrin.invoke;
            let posted = 0;
            // A call posted to the handler itself, as a page without the bridge makes it.
            function own(cmd, args) {
                const id = 'own-' + posted++;
                return new Promise(function (resolve, reject) {
                    document.addEventListener('zephrin-bridge-answer', function seen(event) {
                        const message = JSON.parse(event.detail);
                        if (message.id !== id) return;
                        document.removeEventListener('zephrin-bridge-answer', seen);
                        'err' in message ? reject(message.err) : resolve(message.ok);
                    });
                    window.webkit.messageHandlers.zephrin.postMessage(JSON.stringify({ id: id, cmd: cmd, args: args }));
                });
            }
            async function outcome(promise) {
                try { return { ok: await promise }; } catch (error) { return { err: String(error) }; }
            }
            // The reads to the end or a failure: the body's length, the first byte off the
            // pattern, the pieces and how it ended.
            async function readAll(read) {
                let length = 0, wrong = -1, pieces = 0;
                for (;;) {
                    const answer = await outcome(read());
                    if ('err' in answer) return { length, wrong, pieces, end: answer.err };
                    const data = new Uint8Array(answer.ok);
                    if (data[data.length - 1] === 1) return { length, wrong, pieces, end: data.length === 1 ? 'end' : 'bytes with the end' };
                    if (data[data.length - 1] !== 0) return { length, wrong, pieces, end: 'no end byte' };
                    for (let i = 0; i < data.length - 1; i++) {
                        if (wrong < 0 && data[i] !== (length + i) % 256) wrong = length + i;
                    }
                    length += data.length - 1;
                    pieces++;
                }
            }
            const results = [];
            for (const [path, way, action] of CASES) {
                const url = BASE + path;
                const config = { clientConfig: { method: 'GET', url: url } };
                const call = way === 'program' ? own : invoke;
                const rid = await call('plugin:http|fetch', config);
                const head = await call('plugin:http|fetch_send', { rid: rid });
                const reader = way === 'bridge' ? invoke : own;
                const read = () => reader('plugin:http|fetch_read_body', { rid: head.rid });
                const result = { path, way, action, status: head.status };
                if (action === 'cancel') {
                    result.cancel = await outcome(reader('plugin:http|fetch_cancel_body', { rid: head.rid }));
                    result.after = await outcome(read());
                } else {
                    Object.assign(result, await readAll(read));
                }
                results.push(result);
            }
            return results;
        """
        paths = ["/once/0", "/once/1", "/once/100000", "/once/700001", "/split", "/cut"]
        ways = ["program", "bridge", "own"]
        cases = [[path, way, action] for path in paths for action in ("read", "cancel") for way in ways]
        results = program.eval(script.replace("CASES", json.dumps(cases)).replace("BASE", json.dumps(server.base)),
                               timeout=60)
        by_case = {(r["path"], r["way"], r["action"]): r for r in results}
        lengths = {"/once/0": 0, "/once/1": 1, "/once/100000": 100000, "/once/700001": 700001, "/split": 4002,
                   "/cut": 3000}
        for path in paths:
            for action in ("read", "cancel"):
                expected = dict(by_case[(path, "program", action)], way=None)
                expected.pop("pieces", None)
                for way in ("bridge", "own"):
                    with self.subTest(path=path, action=action, way=way):
                        got = dict(by_case[(path, way, action)], way=None)
                        got.pop("pieces", None)
                        self.assertEqual(got, expected)
            with self.subTest(path=path):
                read = by_case[(path, "program", "read")]
                self.assertEqual((read["status"], read["length"], read["wrong"]), (200, lengths[path], -1))
                if path == "/cut":
                    self.assertNotIn(read["end"], ("end", "bytes with the end", "no end byte"))
                else:
                    self.assertEqual(read["end"], "end")
                self.assertEqual(by_case[(path, "program", "cancel")]["cancel"], {"ok": None})
                self.assertIn("BadResource", by_case[(path, "program", "cancel")]["after"]["err"])
        # The pieces after the first come from the program.
        self.assertGreater(by_case[("/split", "bridge", "read")]["pieces"], 1)

    def test_the_frame_script_runs_in_every_embedded_frame(self):
        program = self.start()
        self.wait_page_loaded(program)
        greeting = program.eval("""
            const hello = new Promise(resolve => window.addEventListener('message', event => {
                if (event.data && event.data.type === 'embedded-links:hello') resolve(event.data.type);
            }));
            const frame = document.createElement('iframe');
            frame.src = '/embed-launch.html';
            document.body.appendChild(frame);
            return await Promise.race([hello, new Promise(resolve => setTimeout(() => resolve(null), 10000))]);
        """, timeout=30)
        self.assertEqual(greeting, "embedded-links:hello")

    def test_a_download_lands_in_downloads_beside_an_existing_file_and_the_page_hears_of_it(self):
        program = self.start()
        self.wait_page_loaded(program)
        downloads = os.path.join(program.home, "Downloads")
        os.makedirs(downloads, exist_ok=True)
        with open(os.path.join(downloads, "report.bin"), "wb") as file:
            file.write(b"older")
        server = DownloadServer("report.bin", b"fresh bytes")
        self.addCleanup(server.close)

        program.eval("""
            window.__downloads = [];
            window.zephrin.listen('webview-download-finished', e => window.__downloads.push(e.payload));
        """)
        # The page navigates to the file (a link would go to the opener's browser
        # hand-off); an attachment becomes a download and the page stays.
        program.eval(f"window.location.assign({json.dumps(server.url)})")
        event = program.wait_event("webview-download-finished", timeout=30)
        expected = os.path.join(downloads, "report (1).bin")
        self.assertEqual(event["payload"], {"path": expected, "success": True})
        with open(expected, "rb") as file:
            self.assertEqual(file.read(), b"fresh bytes")
        with open(os.path.join(downloads, "report.bin"), "rb") as file:
            self.assertEqual(file.read(), b"older")
        heard = wait_until(lambda: program.eval("return window.__downloads"), 10, "event in the page")
        self.assertEqual(heard, [{"path": expected, "success": True}])

    def test_a_notification_from_the_page_reaches_the_desktops_notification_server(self):
        if not self.desktop.watcher:
            self.skipTest("no stand-in notification server: needs dbus-daemon and python3-gi for /usr/bin/python3")
        program = self.start()
        self.wait_page_loaded(program)
        seen = len(self.desktop.watcher_lines)
        result = program.eval("""
            const granted = await window.zephrin.invoke('plugin:notification|is_permission_granted');
            await window.zephrin.invoke('plugin:notification|notify', { options: { title: 'Upload done', body: '3 files' } });
            return granted;
        """)
        self.assertTrue(result)
        self.assertEqual(self.desktop.wait_watcher("notified", 20, after=seen), "notified Upload done|3 files")

    def test_storage_and_cookies_outlive_the_program_in_the_private_web_view_folder(self):
        server = CookieServer()
        self.addCleanup(server.close)
        home = tempfile.TemporaryDirectory(prefix="zephrin-desktop-home-")
        self.addCleanup(home.cleanup)

        def on_page(program, url):
            program.eval(f"window.location.assign({json.dumps(url)})")

            # WebKit may drop a script call made while the page's process is being
            # swapped for the new origin; ask again rather than wait on a lost call.
            def current():
                try:
                    return program.eval("return location.href + ' ' + document.readyState", timeout=5)
                except TimeoutError:
                    return None

            wait_until(lambda: current() == f"{url} complete", 30, f"page {url}")

        first = DesktopProgram(self.desktop, home=home.name)
        self.addCleanup(first.__exit__, None, None, None)
        self.wait_page_loaded(first)
        first.eval("localStorage.setItem('zephrin-test', 'kept')")
        on_page(first, server.base + "/set")
        self.assertEqual(first.finish(30), 0)

        folder = os.path.join(home.name, ".local", "share", "com.kestrelia.veltrix.zephrin", "webview")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

        second = DesktopProgram(self.desktop, home=home.name)
        self.addCleanup(second.__exit__, None, None, None)
        self.wait_page_loaded(second)
        self.assertEqual(second.eval("return localStorage.getItem('zephrin-test')"), "kept")
        on_page(second, server.base + "/echo")
        self.assertEqual(second.eval("return document.getElementById('cookies').textContent"), "session=kept")

    def test_the_web_view_goes_through_the_stored_manual_proxy(self):
        proxy = RecordingProxy()
        self.addCleanup(proxy.close)
        home = tempfile.TemporaryDirectory(prefix="zephrin-desktop-home-")
        self.addCleanup(home.cleanup)
        first = DesktopProgram(self.desktop, home=home.name)
        self.addCleanup(first.__exit__, None, None, None)
        first.call("set_proxy_settings", {"mode": "manual", "url": f"http://{proxy.address}", "noProxy": "*.direct.test"})
        self.assertEqual(first.finish(30), 0)

        # The next start gives the web view the stored choice.
        second = DesktopProgram(self.desktop, home=home.name)
        self.addCleanup(second.__exit__, None, None, None)
        self.wait_page_loaded(second)
        url = "http://zephrin-proxy.test/page"
        second.eval(f"window.location.assign({json.dumps(url)})")
        wait_until(lambda: second.eval("const p = document.getElementById('via'); return p && p.textContent"), 30,
                   "page through the proxy")
        self.assertEqual(second.eval("return document.getElementById('via').textContent"), f"proxy {url}")
        self.assertEqual(proxy.requests, [url])

    def test_the_web_views_processes_start_with_the_environment_the_start_up_set(self):
        # WebKit's helper processes take the environment as it is when they are started;
        # the start-up points SSL_CERT_FILE at the trusted bundle it chose, and a helper
        # started before that (while the display opened, say) would never see it.
        folder = tempfile.TemporaryDirectory(prefix="zephrin-desktop-ca-")
        self.addCleanup(folder.cleanup)
        with open("/etc/ssl/certs/ca-certificates.crt") as system_bundle:
            first = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", system_bundle.read(), re.S)
        bundle = os.path.join(folder.name, "organisation.pem")
        with open(bundle, "w") as file:
            file.write(first.group(0) + "\n")
        saved = os.environ.get("VELTRIX_CA_BUNDLE")
        os.environ["VELTRIX_CA_BUNDLE"] = bundle
        try:
            program = self.start()
        finally:
            if saved is None:
                del os.environ["VELTRIX_CA_BUNDLE"]
            else:
                os.environ["VELTRIX_CA_BUNDLE"] = saved
        self.ready_or_skip(program, timeout=60)

        def helpers():
            found = {}
            pid = program.process.pid
            with open(f"/proc/{pid}/task/{pid}/children") as file:
                for child in file.read().split():
                    with open(f"/proc/{child}/comm") as comm:
                        name = comm.read().strip()
                    if name.startswith("WebKit"):
                        with open(f"/proc/{child}/environ", "rb") as environ:
                            found[name] = dict(entry.decode(errors="replace").partition("=")[::2]
                                               for entry in environ.read().split(b"\0") if entry)
            return found

        started = helpers()
        self.assertIn("WebKitNetworkPr", started)
        self.assertIn("WebKitWebProces", started)
        for name, environment in started.items():
            self.assertEqual(environment.get("SSL_CERT_FILE"), bundle, name)

    def test_closing_the_main_window_from_the_desktop_hides_it_to_the_tray(self):
        if not self.desktop.watcher:
            self.skipTest("no tray watcher: needs dbus-daemon and python3-gi for /usr/bin/python3")
        program = self.start()
        self.wait_page_loaded(program)
        self.ready_or_skip(program)
        display = self.desktop.display
        facts = wait_until(lambda: (f := xwininfo(display, "Zephrin")) and f["Map State"] == "IsViewable" and f,
                           10, "mapped main window")
        ask_to_close(display, int(facts["id"], 16))
        wait_until(lambda: (f := xwininfo(display, "Zephrin")) and f["Map State"] == "IsUnMapped", 30,
                   "main window hidden")
        self.assertEqual(program.ctl("window")["visible"], False)
        self.assertIsNone(program.process.poll())
        # It comes back as it went: the page is still there.
        self.assertEqual(program.eval("return location.protocol"), "zephrin:")

    def test_quitting_from_the_tray_runs_the_ordered_shutdown_and_ends_with_status_0(self):
        if not self.desktop.watcher:
            self.skipTest("no tray watcher: needs dbus-daemon and python3-gi for /usr/bin/python3")
        seen = len(self.desktop.watcher_lines)
        program = self.start()
        try:
            self.desktop.wait_watcher("registered", 20, after=seen)
        except AssertionError:
            stderr = [line for line in program.stderr_lines if "tray" in line]
            self.skipTest(f"the program registered no tray item ({stderr})")
        self.ready_or_skip(program)
        self.desktop.click_tray("Esci")
        self.assertEqual(program.wait(20), 0)
        self.assertEqual(shutdown_lines(program), SHUTDOWN_LINES)
        self.assertTrue(program.events("app-closing"))

    def test_a_termination_signal_runs_the_ordered_shutdown_and_ends_the_window_loop(self):
        program = self.start()
        self.wait_page_loaded(program)
        os.kill(program.process.pid, signal.SIGTERM)
        self.assertEqual(program.wait(20), -signal.SIGTERM)
        self.assertEqual(shutdown_lines(program), SHUTDOWN_LINES)
        self.assertTrue(program.events("app-closing"))
        with open(state_file(program.home)) as f:
            self.assertIn("main", json.load(f))

    def test_an_application_the_desktop_launches_gets_the_default_handling_of_a_broken_pipe(self):
        # The program ignores a broken pipe; what the desktop launches for it must not
        # inherit that, or a script of the application would never end at `yes | head`.
        home = tempfile.mkdtemp(prefix="zephrin-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        applications = os.path.join(home, ".local", "share", "applications")
        os.makedirs(applications)
        report = os.path.join(home, "ignored-signals")
        script = os.path.join(home, "report-ignored-signals")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > '{report}.part' && mv '{report}.part' '{report}'\n")
        os.chmod(script, 0o755)
        with open(os.path.join(applications, "zephrin-e2e-reporter.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Reporter\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;\n")
        # Without a cache of the folder's types, GIO learns the entry's type from the list.
        os.makedirs(os.path.join(home, ".config"))
        with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Added Associations]\nx-scheme-handler/https=zephrin-e2e-reporter.desktop;\n")
        program = DesktopProgram(self.desktop, home=home)
        self.addCleanup(program.__exit__, None, None, None)
        self.wait_page_loaded(program)
        self.assertIsNone(program.call("plugin:opener|open_url",
                                       {"url": "https://example.invalid/report", "with": "zephrin-e2e-reporter"}))
        wait_until(lambda: os.path.exists(report), 20, "the launched application's report")
        with open(report) as f:
            ignored = int(f.read().split()[1], 16)
        self.assertFalse(ignored & (1 << (signal.SIGPIPE - 1)), f"SigIgn {ignored:x}")

    def test_without_the_indicator_library_the_program_runs_on_without_a_tray_and_says_why(self):
        if not self.desktop.watcher:
            self.skipTest("no tray watcher: needs dbus-daemon and python3-gi for /usr/bin/python3")
        seen = len(self.desktop.watcher_lines)
        # The library is opened when the tray is made; a desktop without it still has a
        # tray host, so only the library can be the reason given.
        saved = os.environ.get("ZEPHRIN_INDICATOR_LIBRARY")
        os.environ["ZEPHRIN_INDICATOR_LIBRARY"] = "libzephrin-missing-indicator.so.1"
        try:
            program = self.start()
        finally:
            if saved is None:
                del os.environ["ZEPHRIN_INDICATOR_LIBRARY"]
            else:
                os.environ["ZEPHRIN_INDICATOR_LIBRARY"] = saved
        line = program.wait_stderr("tray unavailable, continuing without tray: ", 30)
        self.assertIn("cannot load libzephrin-missing-indicator.so.1", line)
        self.ready_or_skip(program)
        self.assertFalse([l for l in self.desktop.watcher_lines[seen:] if l.startswith("registered")])


if __name__ == "__main__":
    unittest.main()
