"""The runtime under load and at exit: fetches to a server that never answers leave
file work free, and a program that exits at once, before its delayed window show,
ends cleanly."""

import os
import unittest

from harness import Harness
from silent_server import SilentServer

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
# More than the blocking pool has threads.
HUNG_FETCHES = 20


class HungFetches(unittest.TestCase):
    def test_fetches_to_a_server_that_never_answers_leave_file_work_free(self):
        server = SilentServer()
        self.addCleanup(server.close)
        with Harness() as h:
            folder = os.path.join(h.home, ".config", IDENTIFIER)
            os.makedirs(folder, exist_ok=True)
            url = f"http://127.0.0.1:{server.port}/never"
            rids = [h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": url}})
                    for _ in range(HUNG_FETCHES)]
            for rid in rids:
                h.send({"id": h._new_id(), "cmd": "plugin:http|fetch_send", "args": {"rid": rid}})
            # Every request waits on the server before the file work is asked for.
            for _ in range(HUNG_FETCHES):
                self.assertTrue(server.count.acquire(timeout=20))
            path = os.path.join(folder, "still-works.txt")
            self.assertIsNone(h.call("plugin:fs|write_text_file", {"path": path, "data": "yes"}))
            self.assertEqual(h.call("plugin:fs|read_text_file", {"path": path}), "yes")
            for rid in rids:
                self.assertIsNone(h.call("plugin:http|fetch_cancel", {"rid": rid}))


class ExitAtOnce(unittest.TestCase):
    def test_a_program_that_exits_before_its_delayed_window_show_ends_cleanly(self):
        with Harness() as h:
            self.assertEqual(h.finish(), 0)
            self.assertFalse([line for line in h.stderr_lines if "VERIFY" in line])

if __name__ == "__main__":
    unittest.main()
