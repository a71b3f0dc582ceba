"""Start-up, the harness protocol and the entry's failure paths."""

import json
import os
import subprocess
import unittest

from harness import BINARY, CallRejected, Harness


class HarnessProtocol(unittest.TestCase):
    def test_answers_calls_and_ends_with_status_0_at_end_of_input(self):
        with Harness() as h:
            self.assertIn("Ada", h.call("greet", {"name": "Ada"}))
            self.assertEqual(h.finish(), 0)

    def test_an_exit_request_with_a_code_ends_with_that_code(self):
        with Harness() as h:
            h.ctl("exit", code=7)
            self.assertEqual(h.wait(), 7)

    def test_lines_that_are_not_calls_are_answered_with_an_error(self):
        with Harness() as h:
            h.process.stdin.write(b"not json\n")
            h.process.stdin.flush()
            with self.assertRaises(CallRejected):
                h.ctl("no_such_control")
            self.assertEqual(h.finish(), 0)

    def test_the_main_window_waits_hidden_for_the_interface(self):
        with Harness() as h:
            state = h.ctl("window", label="main")
            self.assertTrue(state["exists"])
            self.assertFalse(state["visible"])
            self.assertFalse(state["decorations"])
            self.assertEqual(state["title"], "Zephrin")
            self.assertEqual((state["width"], state["height"]), (1000, 1500))
            h.ctl("emit", event="frontend-ready", payload=None)
            self.assertTrue(h.ctl("window", label="main")["visible"])

    def test_remote_pages_cannot_call_the_programs_commands(self):
        with Harness() as h:
            with self.assertRaises(CallRejected) as refused:
                h.call("greet", {"name": "x"}, url="https://example.com/")
            self.assertEqual(str(refused.exception), "Command greet not allowed by ACL")


class EntryFailures(unittest.TestCase):
    def run_program(self, *args, env=None):
        environment = dict(os.environ, **(env or {}))
        return subprocess.run([BINARY, "--headless", *args], input=b"", capture_output=True,
                              env=environment, timeout=30)

    def test_an_unknown_edition_stops_the_program(self):
        for edition in ("Zephrin", "office"):
            with self.subTest(edition=edition):
                result = self.run_program("--edition", edition)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"unknown app profile {edition}", result.stderr.decode())

    def test_a_failing_context_builder_ends_with_status_101_and_one_line(self):
        result = self.run_program(env={"ZEPHRIN_FAIL_CONTEXT_BUILD": "1"})
        self.assertEqual(result.returncode, 101)
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("generated application context failed", lines[0])
        self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    unittest.main()
