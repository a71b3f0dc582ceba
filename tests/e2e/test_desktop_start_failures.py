"""The desktop program's start when its context or its display fails.

The display is opened while the application's context is still being built; what the
program says and how it ends must not depend on which of the two finishes first: a
failed context ends the program with status 101 and its one line, whether or not a
display could be opened; a missing display alone is reported as before.
"""

import os
import shutil
import subprocess
import tempfile
import unittest

from desktop_session import DesktopSession, run, skip_without_desktop_backend
from harness import BINARY

CONTEXT_FAILED = "the generated application context failed during its creation"
NO_DISPLAY = "cannot open the display (DISPLAY is not set): start the program on a desktop, or with --headless"
NO_BACKEND = "error while building the application: no backend to build the application on"


class DesktopStartFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_without_desktop_backend()
        cls.session = DesktopSession("640x480x24") if shutil.which("Xvfb") else None

    @classmethod
    def tearDownClass(cls):
        if cls.session:
            cls.session.stop()

    def run_desktop(self, display, fail_context):
        with tempfile.TemporaryDirectory(prefix="zephrin-start-") as home:
            environment = {k: v for k, v in os.environ.items()
                           if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("XDG_")}
            environment.update(HOME=home, NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
            if display:
                environment["DISPLAY"] = display
            if fail_context:
                environment["ZEPHRIN_FAIL_CONTEXT_BUILD"] = "1"
            return subprocess.run([BINARY], input=b"", env=environment, capture_output=True, timeout=60)

    def test_what_the_program_says_when_its_context_or_its_display_fails(self):
        cases = [
            # (display, context fails, status, first and last lines on standard error;
            # the start-up's own log lines come between them)
            ("none", True, 101, [CONTEXT_FAILED]),
            ("none", False, 1, [NO_DISPLAY, NO_BACKEND]),
            ("Xvfb", True, 101, [CONTEXT_FAILED]),
        ]
        for display, fail_context, status, expected in cases:
            with self.subTest(display=display, fail_context=fail_context):
                if display == "Xvfb" and not self.session:
                    self.skipTest("Xvfb is not installed")
                result = self.run_desktop(self.session.display if display == "Xvfb" else None, fail_context)
                lines = result.stderr.decode().splitlines()
                self.assertEqual(result.returncode, status, lines)
                if len(expected) == 1:
                    self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines and lines[0].startswith(expected[0]), lines)
                self.assertTrue(lines[-1].startswith(expected[-1]), lines)
                self.assertEqual(result.stdout, b"")

    def test_the_display_keeps_its_state_when_its_last_client_leaves(self):
        # As a desktop's does, which always has a client. A server that resets instead
        # closes a connection that arrives during the reset, and the program starting then
        # reports a display that cannot be opened.
        if not self.session or not shutil.which("xprop"):
            self.skipTest("Xvfb or xprop is not installed")
        display = self.session.display
        stored = run("xprop", "-root", "-f", "ZEPHRIN_KEPT", "8s", "-set", "ZEPHRIN_KEPT", "kept", display=display)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        self.assertIn('ZEPHRIN_KEPT(STRING) = "kept"', run("xprop", "-root", "ZEPHRIN_KEPT", display=display).stdout)


if __name__ == "__main__":
    unittest.main()
