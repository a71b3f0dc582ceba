"""Deep links given at start, and second starts handing theirs to the running copy."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, Harness, profile_environment

SCHEME = "veltrix-zephrin"
IDENTIFIER = "com.kestrelia.veltrix.zephrin"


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


def second_copy(home, *args, runtime_folder=True):
    """Runs a second copy of the program with the first one's folders to its end."""
    environment = dict(os.environ)
    for key in [k for k in environment if k.upper().endswith("_PROXY")]:
        del environment[key]
    environment.update(profile_environment(home))
    if not runtime_folder:
        del environment["XDG_RUNTIME_DIR"]
    return subprocess.run([os.path.abspath(BINARY), "--headless", *args], env=environment,
                          stdin=subprocess.PIPE, capture_output=True, timeout=30)


def hand_over(path, args):
    """Hands a start over as a second copy does; the running copy's reply, or None when
    no copy listens."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.settimeout(10)
    try:
        connection.connect(path)
        connection.sendall((json.dumps({"args": args, "cwd": "/"}) + "\n").encode())
        reply = b""
        while not reply.endswith(b"\n"):
            chunk = connection.recv(64)
            if not chunk:
                break
            reply += chunk
        return reply
    except (FileNotFoundError, ConnectionRefusedError, ConnectionResetError):
        return None
    finally:
        connection.close()


class SecondStart(unittest.TestCase):
    def second_copy(self, first, *args):
        return second_copy(first.home, *args)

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


class SingleInstanceUnderStrain(unittest.TestCase):
    """Starts that other processes try to hinder, and starts that meet a copy as it ends:
    afterwards exactly one copy runs."""

    def test_idle_connections_to_the_socket_do_not_hold_up_a_second_start(self):
        with Harness() as first:
            first.ctl("window", label="main")
            path = os.path.join(first.home, "run", IDENTIFIER + ".instance")
            idle = []
            for _ in range(3):
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                connection.connect(path)
                idle.append(connection)
            try:
                # Served one after another, each idle peer would hold the start for its
                # own 5 s and the second copy would give up waiting.
                second = second_copy(first.home, f"{SCHEME}://chat/7")
                self.assertEqual(second.returncode, 0, second.stderr)
                self.assertEqual(first.wait_event("deep-link")["payload"], f"{SCHEME}://chat/7")
            finally:
                for connection in idle:
                    connection.close()
            self.assertEqual(first.finish(), 0)

    def test_a_folder_another_user_made_in_the_temporary_folder_does_not_stop_the_start(self):
        if os.geteuid() != 0:
            self.skipTest("making a folder that belongs to another user needs root")
        home = tempfile.mkdtemp(prefix="zephrin-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        taken = os.path.join(home, "tmp", f"{IDENTIFIER}-{os.geteuid()}")
        os.makedirs(taken, mode=0o700)
        os.chown(taken, 65534, 65534)
        with Harness(home=home, env={"XDG_RUNTIME_DIR": None}) as first:
            self.assertTrue(first.ctl("window", label="main")["exists"])
            second = second_copy(home, f"{SCHEME}://chat/8", runtime_folder=False)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(first.wait_event("deep-link")["payload"], f"{SCHEME}://chat/8")
            self.assertEqual(first.finish(), 0)
        self.assertEqual(os.stat(taken).st_uid, 65534)

    def test_a_home_deeper_than_a_socket_address_holds_starts_and_takes_later_starts(self):
        top = tempfile.mkdtemp(prefix="zephrin-e2e-")
        self.addCleanup(shutil.rmtree, top, True)
        home = os.path.join(top, "h" * (159 - len(top)))
        self.assertEqual(len(home), 160)
        os.makedirs(home)
        with Harness(home=home, env={"XDG_RUNTIME_DIR": None}) as first:
            self.assertTrue(first.ctl("window", label="main")["exists"])
            second = second_copy(home, f"{SCHEME}://chat/10", runtime_folder=False)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(first.wait_event("deep-link")["payload"], f"{SCHEME}://chat/10")
            self.assertEqual(first.finish(), 0)

    def test_a_start_just_after_an_exit_request_runs_itself(self):
        for delay in (0, 0.03, 0.06, 0.09):
            with self.subTest(delay=delay):
                with Harness() as first:
                    first.ctl("window", label="main")
                    first.send({"id": 999, "ctl": "exit", "code": 0})
                    first.wait_stdout("[SHUTDOWN] Exit requested")
                    time.sleep(delay)
                    # A start's hand-over as a second copy sends it, at a moment a real
                    # copy's own start-up makes hard to hit: the copy that ends must not
                    # take it.
                    reply = hand_over(os.path.join(first.home, "run", IDENTIFIER + ".instance"),
                                      [f"{SCHEME}://chat/9"])
                    self.assertNotEqual(reply, b"ok\n")
                    with Harness(home=first.home) as late:
                        # It answers: it did not hand its start to the copy that ends.
                        self.assertTrue(late.ctl("window", label="main", timeout=10)["exists"])
                        self.assertEqual(first.wait(30), 0)
                        self.assertIsNone(late.process.poll())
                        self.assertTrue(late.ctl("window", label="main")["exists"])
                        self.assertEqual(late.finish(), 0)

if __name__ == "__main__":
    unittest.main()
