"""The program under a limited address space (ulimit -v): a start that the limit leaves
too little for ends with status 101 and a line that names the limit, before the web
view's libraries start their heaps (which would end the process with a signal and no
word); below what the system's loader needs to map the libraries, the loader refuses
the start itself with its own line. No start dies of a signal, at any limit from 64 MiB."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from desktop_session import DesktopSession, skip_without_desktop_backend
from harness import BINARY, Harness

MIB = 1024 * 1024
# Below this the loader may fail to map the libraries; from it on the program speaks.
LOADER_FLOOR_MIB = 300
VERSION_CALL = b'{"id":1,"cmd":"plugin:app|version"}\n'


def with_address_space(mib):
    return ["prlimit", f"--as={mib * MIB}", "--"]


class AddressSpaceLimits(unittest.TestCase):
    def setUp(self):
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit (util-linux) is missing")

    def start(self, mib, arguments, env=None):
        with tempfile.TemporaryDirectory(prefix="zephrin-space-") as home:
            environment = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
            environment.update(HOME=home, NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
            environment.update(env or {})
            return subprocess.run(with_address_space(mib) + [os.path.abspath(BINARY)] + arguments,
                                  input=VERSION_CALL, env=environment, capture_output=True, timeout=60)

    def needed(self, result):
        """What the refusal in `result` says a start needs, in MiB."""
        found = re.search(r"needs (\d+) MiB", result.stderr.decode(errors="replace"))
        self.assertIsNotNone(found, result.stderr)
        return int(found.group(1))

    def assert_no_signal(self, result):
        stderr = result.stderr.decode(errors="replace")
        self.assertGreaterEqual(result.returncode, 0, f"ended by signal {-result.returncode}: {stderr}")
        return stderr

    def assert_refused_with_words(self, mib, result):
        stderr = self.assert_no_signal(result)
        if mib < LOADER_FLOOR_MIB and "error while loading shared libraries" in stderr:
            self.assertEqual(result.returncode, 127, stderr)
            return
        self.assertEqual(result.returncode, 101, stderr)
        self.assertIn(f"cannot start the program: its address space is limited to {mib} MiB (ulimit -v)", stderr)

    def test_a_headless_start_under_too_little_address_space_says_so(self):
        needed = self.needed(self.start(LOADER_FLOOR_MIB, ["--headless"]))
        for mib in (64, 128, 256, 300, 350, 400, 450, 520, 600, needed - 1, needed, needed + 64):
            with self.subTest(mib=mib):
                result = self.start(mib, ["--headless"])
                if mib < needed:
                    self.assert_refused_with_words(mib, result)
                else:
                    # At what the program says it needs, the start goes on: it answers and
                    # ends, or (on a machine that needs more than measured) says why not.
                    self.assert_no_signal(result)
                    self.assertIn(result.returncode, (0, 101), result.stderr)

    def test_a_headless_start_with_enough_address_space_answers(self):
        with Harness(wrapper=with_address_space(2048)) as h:
            self.assertIn("ok", h.call_raw("plugin:app|version", timeout=30))
            self.assertEqual(h.finish(timeout=30), 0, "\n".join(h.stderr_lines))

    def test_a_desktop_start_under_too_little_address_space_says_so(self):
        skip_without_desktop_backend()
        if shutil.which("Xvfb") is None:
            self.skipTest("Xvfb is not installed")
        session = DesktopSession("640x480x24")
        self.addCleanup(session.stop)
        display = {"DISPLAY": session.display}
        needed = self.needed(self.start(1024, [], env=display))
        for mib in (64, 400, 1024, 4096, needed - 1):
            with self.subTest(mib=mib):
                self.assert_refused_with_words(mib, self.start(mib, [], env=display))

if __name__ == "__main__":
    unittest.main()
