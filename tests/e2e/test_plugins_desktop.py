"""The desktop plug-ins through the harness: opener, clipboard, notifications, window
state, deep link, upload, and the plug-ins whose subsystems are not in this build."""

import http.server
import json
import os
import time
import unittest

from harness import CallRejected, Harness, serve_in_background

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
SCHEME = "veltrix-zephrin"


class UploadServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), UploadHandler)
        self.uploads = []


class UploadHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.uploads.append((self.path, self.headers.get("X-Token"), body))
        self.reply(200, b"stored %d bytes" % len(body))

    def do_GET(self):
        if self.path == "/file":
            self.reply(200, bytes(range(256)) * 400)
        else:
            self.reply(404, b"missing")

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DesktopPlugins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness(f"{SCHEME}://open/item?id=1")

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()

    def test_opener_opens_what_its_scope_admits(self):
        admitted = ["mailto:someone@example.com", "tel:+390000", "https://example.com/a?b=c",
                    "msteams:/l/chat", f"{SCHEME}://open"]
        for url in admitted:
            with self.subTest(url=url):
                self.assertIsNone(self.h.call("plugin:opener|open_url", {"url": url}))
        for url in ["file:///etc/passwd", "javascript:alert(1)", "smb://host/share"]:
            with self.subTest(url=url):
                with self.assertRaises(CallRejected) as caught:
                    self.h.call("plugin:opener|open_url", {"url": url})
                self.assertTrue(str(caught.exception).startswith(f"Not allowed to open url {url}"))
        opened = self.h.ctl("opened_urls")
        for url in admitted:
            self.assertIn(url, opened)
        self.assertNotIn("file:///etc/passwd", opened)

    def test_opener_reveals_an_existing_item_in_its_folder(self):
        item = os.path.join(self.h.home, "report.txt")
        with open(item, "w") as f:
            f.write("x")
        self.assertIsNone(self.h.call("plugin:opener|reveal_item_in_dir", {"path": item}))
        self.assertIn(self.h.home, self.h.ctl("opened_urls"))
        with self.assertRaises(CallRejected):
            self.h.call("plugin:opener|reveal_item_in_dir", {"path": os.path.join(self.h.home, "missing")})
        with self.assertRaises(CallRejected):
            self.h.call("plugin:opener|open_path", {"path": item})

    def test_clipboard_text_and_image(self):
        self.assertIsNone(self.h.call("plugin:clipboard-manager|write_text", {"text": "copiato ✓"}))
        self.assertEqual(self.h.call("plugin:clipboard-manager|read_text"), "copiato ✓")
        self.assertEqual(self.h.ctl("clipboard")["text"], "copiato ✓")
        # The notetaker panel may write but not read.
        self.assertIsNone(self.h.call("plugin:clipboard-manager|write_text", {"text": "note"}, window="notetaker-panel"))
        with self.assertRaises(CallRejected):
            self.h.call("plugin:clipboard-manager|read_text", window="notetaker-panel")
        self.assertIsNone(self.h.call("plugin:clipboard-manager|write_image",
                                      {"image": {"rgba": [255, 0, 0, 255] * 4, "width": 2, "height": 2}}))
        self.assertEqual(self.h.ctl("clipboard")["image"], {"size": 16, "width": 2, "height": 2})
        with self.assertRaises(CallRejected):
            self.h.call("plugin:clipboard-manager|read_text")
        with self.assertRaises(CallRejected):
            self.h.call("plugin:clipboard-manager|write_image", {"image": {"rgba": [1, 2, 3], "width": 2, "height": 2}})

    def test_notifications_are_shown_listed_and_cancelled(self):
        self.assertTrue(self.h.call("plugin:notification|is_permission_granted"))
        self.assertEqual(self.h.call("plugin:notification|request_permission"), "granted")
        self.assertIsNone(self.h.call("plugin:notification|notify",
                                      {"options": {"id": 7, "title": "Riunione", "body": "tra 5 minuti"}}))
        shown = self.h.ctl("notifications")
        self.assertEqual((shown[-1]["title"], shown[-1]["body"]), ("Riunione", "tra 5 minuti"))
        self.assertEqual(self.h.call("plugin:notification|get_active"), [{"id": 7, "title": "Riunione", "body": "tra 5 minuti"}])
        self.assertEqual(self.h.call("plugin:notification|get_pending"), [])
        self.assertIsNone(self.h.call("plugin:notification|cancel", {"notifications": [7]}))
        self.assertEqual(self.h.call("plugin:notification|get_active"), [])
        self.assertTrue(self.h.ctl("notifications")[-1].get("closed"))
        self.h.call("plugin:notification|create_channel", {"id": "calls", "name": "Calls"})
        self.assertEqual([c["id"] for c in self.h.call("plugin:notification|list_channels")], ["calls"])
        self.h.call("plugin:notification|delete_channel", {"id": "calls"})
        self.assertEqual(self.h.call("plugin:notification|list_channels"), [])

    def test_window_state_is_saved_and_named(self):
        self.assertEqual(self.h.call("plugin:window-state|filename"), ".window-state.json")
        self.assertIsNone(self.h.call("plugin:window-state|save_window_state", {"flags": 63}))
        with open(os.path.join(self.h.home, ".config", IDENTIFIER, ".window-state.json")) as f:
            self.assertIn("main", json.load(f))
        self.assertIsNone(self.h.call("plugin:window-state|restore_state", {"label": "main", "flags": 63}))
        with self.assertRaises(CallRejected):
            self.h.call("plugin:window-state|filename", window="huddle")

    def test_deep_link_answers_the_start_link_then_the_latest(self):
        self.assertEqual(self.h.call("plugin:deep-link|get_current"), [f"{SCHEME}://open/item?id=1"])
        self.h.ctl("emit", event="deep-link", payload=f"{SCHEME}://open/item?id=2")
        self.assertEqual(self.h.call("plugin:deep-link|get_current"), [f"{SCHEME}://open/item?id=2"])

    def test_a_global_shortcut_of_the_page_reports_its_keys_on_the_handler_channel(self):
        self.assertIsNone(self.h.call("plugin:global-shortcut|register",
                                      {"shortcuts": ["Control+Shift+KeyK"], "handler": {"__channel": 41}}))
        self.assertEqual(self.h.ctl("shortcut", accelerator="Control+Shift+KeyK"), {"fired": True})
        deadline = time.monotonic() + 10
        while not self.h.channel_messages(41) and time.monotonic() < deadline:
            time.sleep(0.02)
        payload = self.h.channel_messages(41)[0]["payload"]
        self.assertEqual((payload["shortcut"], payload["state"]), ("Control+Shift+KeyK", "Pressed"))
        self.assertIsNone(self.h.call("plugin:global-shortcut|unregister", {"shortcuts": ["Control+Shift+KeyK"]}))
        self.assertEqual(self.h.ctl("shortcut", accelerator="Control+Shift+KeyK"), {"fired": False})


class Upload(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = UploadServer()
        cls.base = serve_in_background(cls.server)
        cls.h = Harness()
        # Transfers reach what the file-system scope admits: the application's folders.
        cls.folder = os.path.join(cls.h.home, ".config", IDENTIFIER)
        os.makedirs(cls.folder, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()
        cls.server.shutdown()

    def test_upload_sends_the_file_and_reports_progress(self):
        path = os.path.join(self.folder, "upload.bin")
        with open(path, "wb") as f:
            f.write(b"z" * 5000)
        answer = self.h.call("plugin:upload|upload", {"id": 1, "url": f"{self.base}/up", "filePath": path,
                                                      "headers": {"X-Token": "t"}, "onProgress": {"__channel": 11}})
        self.assertEqual(answer, "stored 5000 bytes")
        self.assertEqual(self.server.uploads[-1], ("/up", "t", b"z" * 5000))
        progress = [m["payload"] for m in self.h.channel_messages(11)]
        self.assertEqual(progress[-1]["progressTotal"], 5000)
        self.assertEqual(progress[-1]["total"], 5000)

    def test_download_writes_the_file_and_reports_progress(self):
        path = os.path.join(self.folder, "download.bin")
        self.assertIsNone(self.h.call("plugin:upload|download", {"id": 2, "url": f"{self.base}/file", "filePath": path,
                                                                 "onProgress": {"__channel": 12}}))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 400)
        progress = [m["payload"] for m in self.h.channel_messages(12)]
        self.assertEqual(progress[-1]["progressTotal"], 102400)
        self.assertEqual(progress[-1]["total"], 102400)

    def test_a_failed_download_leaves_no_file(self):
        path = os.path.join(self.folder, "missing.bin")
        with self.assertRaises(CallRejected) as caught:
            self.h.call("plugin:upload|download", {"id": 3, "url": f"{self.base}/nothing", "filePath": path})
        self.assertIn("404", str(caught.exception))
        self.assertEqual([n for n in os.listdir(self.folder) if n.startswith("missing.bin")], [])


if __name__ == "__main__":
    unittest.main()
