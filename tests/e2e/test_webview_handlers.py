"""The web view's new-window and download handlers."""

import os
import time
import unittest

from harness import CallRejected, Harness


def warnings(h):
    return [line for line in h.stdout_lines if "[WARN]" in line]


def wait_events(h, name, count, timeout=10):
    deadline = time.monotonic() + timeout
    while len(h.events(name)) < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"fewer than {count} {name} events: {h.events(name)}")
        time.sleep(0.02)
    return h.events(name)


class NewWindows(unittest.TestCase):
    def test_plain_web_addresses_go_to_the_browser_and_no_window_is_made(self):
        with Harness() as h:
            for url in ("https://example.com/docs", "HTTPS://Example.com/Caps", "http://127.0.0.1:8080/",
                        "https://@example.com/empty-credentials"):
                with self.subTest(url=url):
                    self.assertIs(h.ctl("new_window", label="main", url=url), False)
            self.assertEqual(h.ctl("opened_urls"), ["https://example.com/docs", "HTTPS://Example.com/Caps",
                                                    "http://127.0.0.1:8080/",
                                                    "https://@example.com/empty-credentials"])
            self.assertEqual(warnings(h), [])
            self.assertEqual(h.ctl("window", label="main")["exists"], True)
            self.assertEqual(h.finish(), 0)
            self.assertEqual(warnings(h), [])

    def test_other_addresses_are_refused_with_a_warning_and_open_nothing(self):
        refused = ["mailto:someone@example.com", "tel:+390212345", "https://user@example.com/",
                   "https://user:hunter2@example.com/", "https://:hunter2@example.com/", "ftp://example.com/f",
                   "about:blank", "javascript:alert(1)", "not a url"]
        with Harness() as h:
            for url in refused:
                with self.subTest(url=url):
                    self.assertIs(h.ctl("new_window", label="main", url=url), False)
            self.assertEqual(h.ctl("opened_urls"), [])
            self.assertEqual(h.finish(), 0)
            lines = warnings(h)
            self.assertEqual(len(lines), len(refused))
            for line in lines:
                self.assertIn("refused a new window for ", line)
                self.assertTrue(line.endswith(": not a plain web address"), line)
            # The user-info part of an address never reaches the log.
            self.assertFalse([l for l in h.stdout_lines if "hunter2" in l or "user@" in l])
            self.assertTrue([l for l in lines if "https://***@example.com/" in l])
            self.assertIn("mailto:someone@example.com", "\n".join(lines))


class Downloads(unittest.TestCase):
    def test_destinations_follow_the_proposal_or_the_downloads_folder(self):
        with Harness() as h:
            downloads = os.path.join(h.home, "Downloads")
            cases = [
                ("/tmp/elsewhere/report.pdf", "/tmp/elsewhere/report.pdf"),
                ("report.pdf", os.path.join(downloads, "report.pdf")),
                ("sub/dir/report.pdf", os.path.join(downloads, "report.pdf")),
                ("", os.path.join(downloads, "download")),
                ("..", os.path.join(downloads, "download")),
            ]
            for index, (proposed, expected) in enumerate(cases):
                with self.subTest(proposed=proposed):
                    answer = h.ctl("download", label="main", url=f"https://example.com/{index}",
                                   destination=proposed)
                    self.assertEqual(answer, {"proceed": True, "destination": expected})
            self.assertEqual(h.finish(), 0)

    def test_the_downloads_folder_comes_from_the_users_folders(self):
        with Harness() as probe:
            home = probe.home
            probe.kill()
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Scaricati"\n')
        with Harness(home=home) as h:
            answer = h.ctl("download", label="main", url="https://example.com/a", destination="a.zip")
            self.assertEqual(answer["destination"], os.path.join(home, "Scaricati", "a.zip"))
            h.kill()

    def test_two_downloads_of_one_url_report_in_request_order(self):
        with Harness() as h:
            url = "https://example.com/same"
            h.ctl("download", label="main", url=url, destination="/tmp/first.bin")
            h.ctl("download", label="main", url=url, destination="/tmp/second.bin")
            self.assertIs(h.ctl("download_done", label="main", url=url, success=True), True)
            self.assertIs(h.ctl("download_done", label="main", url=url, success=True), True)
            events = wait_events(h, "webview-download-finished", 2)
            self.assertEqual([e["payload"] for e in events],
                             [{"path": "/tmp/first.bin", "success": True},
                              {"path": "/tmp/second.bin", "success": True}])
            self.assertEqual({e["window"] for e in events}, {"main"})
            self.assertEqual(h.finish(), 0)

    def test_a_failed_download_still_reports_with_its_path(self):
        with Harness() as h:
            url = "https://user:hunter2@example.com/broken"
            h.ctl("download", label="main", url=url, destination="broken.bin")
            h.ctl("download_done", label="main", url=url, success=False)
            event = wait_events(h, "webview-download-finished", 1)[0]
            self.assertEqual(event["payload"],
                             {"path": os.path.join(h.home, "Downloads", "broken.bin"), "success": False})
            self.assertEqual(h.finish(), 0)
            lines = warnings(h)
            self.assertEqual(len(lines), 1)
            self.assertTrue(lines[0].endswith("download of https://***@example.com/broken failed"), lines)

    def test_an_end_without_a_request_reports_its_own_path_or_null(self):
        with Harness() as h:
            h.ctl("download_done", label="main", url="https://example.com/x", path="/tmp/final.bin", success=True)
            h.ctl("download_done", label="main", url="https://example.com/y", success=True)
            # The final path of the web view wins over the recorded destination.
            h.ctl("download", label="main", url="https://example.com/z", destination="/tmp/planned.bin")
            h.ctl("download_done", label="main", url="https://example.com/z", path="/tmp/actual.bin", success=True)
            events = wait_events(h, "webview-download-finished", 3)
            self.assertEqual([e["payload"]["path"] for e in events], ["/tmp/final.bin", None, "/tmp/actual.bin"])
            self.assertEqual(h.finish(), 0)

    def test_bad_harness_lines_are_refused(self):
        with Harness() as h:
            with self.assertRaises(CallRejected):
                h.ctl("download_done", label="main", url="https://example.com/x")
            with self.assertRaises(CallRejected):
                h.ctl("new_window", label="main")
            self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main()
