"""Requests larger than the memory the program may use (ulimit -v): a line that does not
fit while it is read ends its call with "not enough memory for this request (N bytes)",
and the program goes on answering and ends cleanly."""

import re
import shutil
import subprocess
import unittest

from harness import BINARY, Harness

MIB = 1024 * 1024
NOT_ENOUGH = re.compile(r"^not enough memory for this request \((\d+) bytes\)$")


def address_space_a_start_needs():
    """What the program says a headless start needs on this machine, in MiB."""
    result = subprocess.run(["prlimit", f"--as={300 * MIB}", "--", BINARY, "--headless"],
                            input=b"", capture_output=True, timeout=60)
    found = re.search(r"a start with --headless needs (\d+) MiB", result.stderr.decode(errors="replace"))
    return int(found.group(1)) if found else None


class RequestsLargerThanMemory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("prlimit") is None:
            raise unittest.SkipTest("prlimit (util-linux) is missing")
        needed = address_space_a_start_needs()
        if needed is None:
            raise unittest.SkipTest("the program does not say what a start needs")
        # Room for the start and its first calls, far too little for the requests below.
        cls.limit = (needed + 160) * MIB

    def send_line(self, h, call_id, pieces):
        for piece in pieces:
            h.send_bytes(piece)
        return h._wait_for(lambda: h._answers.get(str(call_id)), 120, f"answer to call {call_id}")

    def test_a_request_that_does_not_fit_ends_its_call_and_the_program_goes_on(self):
        # One text, written in place: the test holds it once.
        text = b"x" * (200 * MIB)
        cases = [
            ("a long document to export", 11,
             [b'{"id":11,"cmd":"generate_pdf","args":{"content":{"type":"doc","content":[{"type":"paragraph",'
              b'"content":[{"type":"text","text":"', text, b'"}]}]}}}\n']),
            ("a long settings patch", 12,
             [b'{"id":12,"cmd":"set_cli_settings","args":{"patch":{"k":"', text, b'"}}}\n']),
            ("a long message from a page", 13,
             [b'{"id":13,"cmd":"plugin:event|emit","url":"zephrin://localhost/index.html",'
              b'"args":{"event":"e","payload":"', text, b'"}}\n']),
        ]
        with Harness(wrapper=["prlimit", f"--as={self.limit}", "--"]) as h:
            self.assertIn("ok", h.call_raw("plugin:app|version", timeout=30))
            for name, call_id, pieces in cases:
                with self.subTest(name):
                    answer = self.send_line(h, call_id, pieces)
                    self.assertRegex(answer.get("err", ""), NOT_ENOUGH, str(answer)[:300])
                    # The whole line is counted, not the part read before memory ran out.
                    self.assertGreater(int(NOT_ENOUGH.match(answer["err"]).group(1)), len(text))
                    self.assertIn("ok", h.call_raw("plugin:app|version", timeout=30))
            self.assertEqual(h.finish(timeout=60), 0, "\n".join(h.stderr_lines[-20:]))


if __name__ == "__main__":
    unittest.main()
