"""What an update download leaves in the temporary folder: nothing after an install,
after an exit asked by SIGTERM half-way, or, from the next start on, after a SIGKILL;
and a server that stops sending fails the download after the stall limit."""

import os
import signal
import tempfile

from harness import Harness, wait_until
from test_updater import NEWER, UpdaterTest, call_in_background

FEED = "/u/linux/x86_64/latest.json"


class DownloadLeftovers(UpdaterTest):
    def downloads(self, home):
        folder = os.path.join(home, "tmp")
        return sorted(name for name in os.listdir(folder) if name.startswith("zephrin-download-"))

    def start_half_way(self, home=None):
        """A program whose install_update has its first 300 of 4096 bytes, held there."""
        h = self.start(home=home)
        self.publish(FEED, data=os.urandom(4096), first=300)
        call_in_background(h, "install_update")
        h.wait_event("update-progress", window="main")
        self.assertEqual(len(self.downloads(h.home)), 1)
        return h

    def test_an_installed_package_leaves_no_download_behind(self):
        h = self.start()
        self.publish(FEED)
        h.send({"id": 900, "cmd": "install_update"})
        self.assertEqual(h.wait(30), 0)
        self.assertEqual(self.wait_for_install(), NEWER)
        self.assertEqual(self.downloads(h.home), [])

    def test_an_exit_asked_by_sigterm_during_a_download_removes_the_partial_package(self):
        h = self.start_half_way()
        h.process.send_signal(signal.SIGTERM)
        self.assertEqual(h.wait(30), -signal.SIGTERM)
        self.assertIn("[SHUTDOWN] Exiting...", h.stdout_lines)
        self.assertEqual(self.downloads(h.home), [])

    def test_the_next_start_removes_what_a_sigkill_during_a_download_left(self):
        home = tempfile.TemporaryDirectory(prefix="zephrin-e2e-")
        self.addCleanup(home.cleanup)
        h = self.start_half_way(home=home.name)
        h.kill()
        left = self.downloads(home.name)
        self.assertEqual(len(left), 1)
        self.assertTrue(os.path.exists(os.path.join(home.name, "tmp", left[0], "package")))
        with Harness(home=home.name) as again:
            wait_until(lambda: self.downloads(home.name) == [], 20, "the sweep of the download folder")
            again.finish()

    def test_a_server_that_stops_sending_fails_the_download_after_the_stall_limit(self):
        h = self.start()
        h.ctl("updater_settings", settings={
            "endpoints": [self.server.base + FEED],
            "pubkey": self.key.pubkey(),
            "dangerousInsecureTransportProtocol": True,
            "linux": {"installDir": self.install_dir.name, "downloadStallTimeoutMs": 1000},
        })
        # The gate is never opened: the server goes silent after 300 of 1000 bytes.
        self.publish(FEED, data=os.urandom(1000), first=300)
        answer = h.call_raw("install_update", timeout=15)
        self.assertEqual(answer.get("err"),
                         "Failed to install update: the update download stalled: it received less than 1 KiB/s over 1 second")
        self.assertEqual(self.events("update-download-finished"), [])
        self.assertEqual(self.downloads(h.home), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
