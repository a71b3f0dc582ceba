"""Imported roots through the program: an HTTPS server signed by a private CA is refused
until the CA is imported and the program starts again, then reached by the page's fetch."""

import os
import subprocess
import tempfile
import unittest

from authority import make_authority
from harness import CallRejected, Harness

SERVER = os.path.join(os.path.dirname(__file__), "..", "core", "network", "fixtures_ca", "https_server.py")


class TrustedRoots(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="zephrin-ca-")
        _, certificate, key = make_authority(self.folder.name, "Zephrin Test Root")
        self.server = subprocess.Popen(["python3", SERVER, certificate, key],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.url = f"https://127.0.0.1:{self.server.stdout.readline().strip()}/"

    def tearDown(self):
        self.server.stdin.close()
        self.server.wait(10)
        self.folder.cleanup()

    def fetch_status(self, h):
        rid = h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": self.url, "headers": []}})
        return h.call("plugin:http|fetch_send", {"rid": rid})["status"]

    def test_a_private_root_is_trusted_after_import_and_a_restart(self):
        home = os.path.join(self.folder.name, "home")
        os.makedirs(home)
        with Harness(home=home) as first:
            with self.assertRaises(CallRejected):
                self.fetch_status(first)
            status = first.call("import_trusted_ca", {"sourcePath": os.path.join(self.folder.name, "ca.pem")})
            self.assertTrue(status["installed"])
            self.assertTrue(status["restartRequired"])
            self.assertEqual(first.finish(), 0)

        with Harness(home=home) as second:
            self.assertIn(".veltrix/agent/trusted-ca-bundle.pem", second.wait_stderr("native_http tls configured"))
            self.assertEqual(self.fetch_status(second), 200)
            second.call("remove_trusted_ca")
            self.assertEqual(second.finish(), 0)

        with Harness(home=home) as third:
            # The system's own bundle is a candidate on Linux, so trust falls back to it alone.
            self.assertNotIn(".veltrix", third.wait_stderr("native_http tls"))
            with self.assertRaises(CallRejected):
                self.fetch_status(third)
            self.assertEqual(third.finish(), 0)


if __name__ == "__main__":
    unittest.main()
