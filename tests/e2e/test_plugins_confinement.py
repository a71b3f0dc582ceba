"""What a page may not reach through the plug-ins: its log text cannot forge the
program's own lines, the opener's `with` names only a desktop application registered
for the URL, and upload and download paths are judged by the file-system scope."""

import os
import re
import unittest

from harness import CallRejected, Harness, serve_in_background
from test_plugins_desktop import UploadServer

IDENTIFIER = "com.kestrelia.veltrix.zephrin"


class LogLines(unittest.TestCase):
    def test_a_page_message_stays_on_its_own_line_with_controls_escaped(self):
        with Harness() as h:
            forged = "saved\n[12:00:00][zephrin][ERROR] [SHUTDOWN] forged\r\x1b[2J\x1b]0;owned\x07 ✓\u2028end"
            h.call("plugin:log|log", {"level": 4, "message": forged})
            h.call("plugin:log|log", {"level": 5, "message": "after"})
            h.wait_stdout("after")
            line = h.wait_stdout("saved")
            self.assertRegex(line, r"^\[\d\d:\d\d:\d\d\]\[webview\]\[WARN\] saved\\n\[12:00:00\]\[zephrin\]\[ERROR\] "
                                   r"\[SHUTDOWN\] forged\\r\\u\{1b\}\[2J\\u\{1b\}\]0;owned\\u\{7\} ✓\\u\{2028\}end$")
            self.assertEqual([l for l in h.stdout_lines if "forged" in l], [line])
            self.assertFalse(any(l.startswith("[12:00:00]") or "\x1b" in l or "\r" in l for l in h.stdout_lines))


class OpenerWith(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.h.ctl("known_applications", scheme="https", applications=["firefox.desktop", "chromium.desktop"])
        cls.h.ctl("known_applications", scheme="mailto", applications=["thunderbird.desktop"])

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()

    def open_url(self, url, with_):
        return self.h.call("plugin:opener|open_url", {"url": url, "with": with_})

    def test_with_naming_a_program_is_refused_and_nothing_starts(self):
        marker = os.path.join(self.h.home, "touched")
        url = "https://example.com/x"
        for program in ["/usr/bin/touch", "touch", marker, "/usr/bin/firefox", "firefox --new-window",
                        "thunderbird", "firefox.desktop.desktop"]:
            with self.subTest(program=program):
                with self.assertRaises(CallRejected) as caught:
                    self.open_url(url, program)
                self.assertEqual(str(caught.exception), f"Not allowed to open url {url} with {program}: "
                                                        "not an application this desktop knows for x-scheme-handler/https")
        self.assertFalse(os.path.exists(marker))
        self.assertNotIn(url, self.h.ctl("opened_urls"))
        self.assertNotIn(url, [launch["target"] for launch in self.h.ctl("launched_applications")])

    def test_with_naming_a_registered_application_launches_it(self):
        self.assertIsNone(self.open_url("https://example.com/a", "firefox"))
        self.assertIsNone(self.open_url("https://example.com/b", "chromium.desktop"))
        self.assertIsNone(self.open_url("mailto:someone@example.com", "thunderbird"))
        launched = self.h.ctl("launched_applications")
        self.assertIn({"application": "firefox.desktop", "type": "x-scheme-handler/https",
                       "target": "https://example.com/a"}, launched)
        self.assertIn({"application": "chromium.desktop", "type": "x-scheme-handler/https",
                       "target": "https://example.com/b"}, launched)
        self.assertIn({"application": "thunderbird.desktop", "type": "x-scheme-handler/mailto",
                       "target": "mailto:someone@example.com"}, launched)

    def test_the_scope_still_decides_first(self):
        with self.assertRaises(CallRejected) as caught:
            self.open_url("smb://host/share", "firefox")
        self.assertEqual(str(caught.exception), "Not allowed to open url smb://host/share")


class TransferPaths(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = UploadServer()
        cls.base = serve_in_background(cls.server)
        cls.h = Harness()
        cls.app_data = os.path.join(cls.h.home, ".config", IDENTIFIER)
        cls.local_data = os.path.join(cls.h.home, ".local", "share", IDENTIFIER)
        cls.outside = os.path.join(cls.h.home, "Documents")
        for folder in (cls.app_data, cls.local_data, cls.outside):
            os.makedirs(folder, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()
        cls.server.shutdown()

    def write(self, path, data=b"data"):
        with open(path, "wb") as f:
            f.write(data)
        return path

    def upload(self, path):
        return self.h.call("plugin:upload|upload", {"url": f"{self.base}/up", "filePath": path})

    def download(self, path):
        return self.h.call("plugin:upload|download", {"url": f"{self.base}/file", "filePath": path})

    def refused(self, transfer, path):
        uploads = len(self.server.uploads)
        with self.assertRaises(CallRejected) as caught:
            transfer(path)
        self.assertEqual(str(caught.exception), f"forbidden path: {path}")
        self.assertEqual(len(self.server.uploads), uploads)

    def test_an_upload_reaches_only_files_the_file_system_scope_admits(self):
        secret = self.write(os.path.join(self.outside, "secret.txt"), b"secret")
        os.symlink(secret, os.path.join(self.app_data, "link-out.txt"))
        os.symlink("/etc", os.path.join(self.app_data, "etc"))
        webview = os.path.join(self.local_data, "webview")
        os.makedirs(webview, exist_ok=True)
        self.write(os.path.join(webview, "cookies"))
        self.write(os.path.join(self.local_data, "hsts-storage.sqlite"))
        for path in ["/etc/shadow", "/etc/passwd", secret, os.path.join(self.app_data, "link-out.txt"),
                     os.path.join(self.app_data, "etc", "passwd"), os.path.join(self.app_data, "..", "..", "Documents",
                                                                                 "secret.txt"),
                     os.path.join(webview, "cookies"), os.path.join(self.local_data, "hsts-storage.sqlite"),
                     os.path.join(self.app_data, "x.txt\0/../../../../Documents/secret.txt"), "relative.txt"]:
            with self.subTest(path=path):
                self.refused(self.upload, path)
        self.assertFalse(any(body == b"secret" or b"root:" in body for _, _, body in self.server.uploads))

        inside = self.write(os.path.join(self.app_data, "notes.txt"), b"notes")
        self.assertEqual(self.upload(inside), "stored 5 bytes")
        # A link that stays inside the scope is followed.
        os.symlink(inside, os.path.join(self.app_data, "alias.txt"))
        self.assertEqual(self.upload(os.path.join(self.app_data, "alias.txt")), "stored 5 bytes")

    def test_a_file_picked_in_a_dialog_may_be_uploaded(self):
        picked = self.write(os.path.join(self.outside, "report.pdf"), b"%PDF")
        self.refused(self.upload, picked)
        self.h.ctl("dialog_answer", answer=[picked])
        self.assertEqual(self.h.call("plugin:dialog|open", {"options": {}}), picked)
        self.assertEqual(self.upload(picked), "stored 4 bytes")
        self.refused(self.upload, os.path.join(self.outside, "secret-2.txt"))

    def test_an_upload_of_something_that_is_no_regular_file_is_refused_without_waiting(self):
        fifo = os.path.join(self.app_data, "pipe")
        os.mkfifo(fifo)
        with self.assertRaises(CallRejected) as caught:
            self.upload(fifo)
        self.assertEqual(str(caught.exception), f"failed to open file {fifo}: not a regular file")

    def test_a_download_writes_only_where_the_file_system_scope_admits(self):
        outside_file = self.write(os.path.join(self.outside, "keep.txt"), b"keep")
        os.symlink(self.outside, os.path.join(self.app_data, "docs"))
        os.symlink(outside_file, os.path.join(self.app_data, "keep-link.txt"))
        for path in [os.path.join(self.outside, "new.bin"), os.path.join(self.app_data, "docs", "new.bin"),
                     os.path.join(self.app_data, "keep-link.txt"), os.path.join(self.local_data, "cookies"),
                     os.path.join(self.local_data, "webview", "localstorage", "x"),
                     os.path.join(self.app_data, "n.bin\0/../../../../Documents/new.bin"), "new.bin"]:
            with self.subTest(path=path):
                self.refused(self.download, path)
        self.assertFalse(os.path.exists(os.path.join(self.outside, "new.bin")))
        self.assertFalse(os.path.exists(os.path.join(self.local_data, "cookies")))
        with open(outside_file, "rb") as f:
            self.assertEqual(f.read(), b"keep")

        # A link at the name whose target does not exist yet never creates that target.
        made = os.path.join(self.outside, "made.bin")
        os.symlink(made, os.path.join(self.app_data, "dangling.bin"))
        try:
            self.download(os.path.join(self.app_data, "dangling.bin"))
        except CallRejected:
            pass
        self.assertFalse(os.path.lexists(made))

        target = os.path.join(self.app_data, "downloads", "file.bin")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        self.assertIsNone(self.download(target))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), bytes(range(256)) * 400)
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["file.bin"])

    def test_a_file_chosen_in_a_save_dialog_may_be_downloaded_to(self):
        chosen = os.path.join(self.outside, "export.bin")
        self.refused(self.download, chosen)
        self.h.ctl("dialog_answer", answer=[chosen])
        self.assertEqual(self.h.call("plugin:dialog|save", {"options": {"defaultPath": "export.bin"}}), chosen)
        self.assertIsNone(self.download(chosen))
        with open(chosen, "rb") as f:
            self.assertEqual(len(f.read()), 102400)


if __name__ == "__main__":
    unittest.main()
