"""Deep links given at start, and second starts handing theirs to the running copy."""

import os
import subprocess
import time
import unittest

from harness import BINARY, Harness

SCHEME = "veltrix-zephrin"


def wait_count(h, line, count, timeout=10):
    deadline = time.monotonic() + timeout
    while h.stdout_lines.count(line) < count:
        if time.monotonic() > deadline:
            raise TimeoutError(f"fewer than {count} lines {line!r}: {h.stdout_lines}")
        time.sleep(0.02)


class InitialDeepLink(unittest.TestCase):
    def test_the_first_deep_link_argument_wins_and_each_is_announced(self):
        with Harness(f"{SCHEME}://open/a?x=1", "plain", f"{SCHEME}://open/b") as h:
            self.assertEqual(h.call("get_initial_deep_link"), f"{SCHEME}://open/a?x=1")
            self.assertEqual(h.finish(), 0)
            self.assertEqual(h.stdout_lines.count("Initial deep link received"), 2)

    def test_arguments_that_are_not_deep_links_are_ignored(self):
        for argument in ("VELTRIX-ZEPHRIN://x", f"{SCHEME}:x", f"{SCHEME}:/x", "veltrix://x",
                         f"x{SCHEME}://y", "https://example.com/"):
            with self.subTest(argument=argument):
                with Harness(argument) as h:
                    self.assertIsNone(h.call("get_initial_deep_link"))
                    self.assertEqual(h.finish(), 0)
                    self.assertNotIn("Initial deep link received", h.stdout_lines)

    def test_the_scheme_followed_by_nothing_else_is_a_deep_link(self):
        with Harness(f"{SCHEME}://") as h:
            self.assertEqual(h.call("get_initial_deep_link"), f"{SCHEME}://")
            self.assertEqual(h.finish(), 0)

    def test_without_arguments_there_is_none(self):
        with Harness() as h:
            self.assertIsNone(h.call("get_initial_deep_link"))
            self.assertEqual(h.finish(), 0)


class SecondStart(unittest.TestCase):
    def second_copy(self, first, *args):
        environment = dict(os.environ)
        for key in [k for k in environment if k.upper().endswith("_PROXY")]:
            del environment[key]
        home = first.home
        environment.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "TMPDIR": os.path.join(home, "tmp"),
        })
        return subprocess.run([os.path.abspath(BINARY), "--headless", *args], env=environment,
                              stdin=subprocess.PIPE, capture_output=True, timeout=30)

    def test_a_second_start_hands_its_deep_link_to_the_first_and_exits_0(self):
        with Harness() as first:
            self.assertFalse(first.ctl("window", label="main")["visible"])
            second = self.second_copy(first, f"{SCHEME}://chat/42")
            self.assertEqual(second.returncode, 0, second.stderr)
            # The second copy went through its own start-up before it handed over.
            self.assertNotIn(b"[SHUTDOWN]", second.stdout)
            event = first.wait_event("deep-link", window="main")
            self.assertEqual(event["payload"], f"{SCHEME}://chat/42")
            first.wait_stdout("Deep link received")
            state = first.ctl("window", label="main")
            self.assertTrue(state["visible"])
            self.assertTrue(state["focused"])
            self.assertEqual(first.finish(), 0)

    def test_a_second_start_without_arguments_only_brings_the_window_forward(self):
        with Harness() as first:
            first.ctl("window", label="main")
            second = self.second_copy(first)
            self.assertEqual(second.returncode, 0, second.stderr)
            deadline = time.monotonic() + 10
            while not first.ctl("window", label="main")["focused"]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            self.assertEqual(first.events("deep-link"), [])
            self.assertNotIn("Deep link received", first.stdout_lines)
            self.assertEqual(first.finish(), 0)

    def test_a_copy_that_has_ended_leaves_no_hold_on_the_next_start(self):
        with Harness() as first:
            first.ctl("window", label="main")
            first.kill()
            with Harness(home=first.home) as again:
                self.assertTrue(again.ctl("window", label="main")["exists"])
                self.assertEqual(again.finish(), 0)

    def test_the_harness_control_delivers_a_second_start(self):
        with Harness() as h:
            h.ctl("second_start", args=["/usr/bin/zephrin", f"{SCHEME}://a", "other", f"{SCHEME}://b"],
                  cwd="/tmp")
            deadline = time.monotonic() + 10
            while len(h.events("deep-link")) < 2 and time.monotonic() < deadline:
                time.sleep(0.02)
            links = [e["payload"] for e in h.events("deep-link")]
            self.assertEqual(links, [f"{SCHEME}://a", f"{SCHEME}://b"])
            wait_count(h, "Deep link received", 2)
            self.assertTrue(h.ctl("window", label="main")["focused"])
            self.assertEqual(h.finish(), 0)

    def test_with_no_main_window_nothing_is_sent(self):
        with Harness(tray=False) as h:
            h.ctl("create_window", label="tab-1")
            h.ctl("close", label="main")
            h.ctl("second_start", args=[f"{SCHEME}://a"], cwd="/")
            h.wait_stdout("Deep link received")
            self.assertEqual(h.events("deep-link"), [])
            h.kill()


if __name__ == "__main__":
    unittest.main()
