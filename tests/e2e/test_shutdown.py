"""Close-to-tray, the ordered shutdown, and the restart path."""

import json
import os
import time
import unittest

from harness import Harness

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
SHUTDOWN_LINES = [
    "[SHUTDOWN] Exit requested, starting cleanup...",
    "[SHUTDOWN] Upload sessions cleared",
    "[SHUTDOWN] Agent sidecar stopped",
    "[SHUTDOWN] Agent sessions saved",
    "[SHUTDOWN] Window state saved",
    "[SHUTDOWN] Exiting...",
]


def shutdown_lines(h):
    return [line for line in h.stdout_lines if line.startswith("[SHUTDOWN]")]


def state_file(home):
    return os.path.join(home, ".config", IDENTIFIER, ".window-state.json")


def wait_until_answering(h, timeout=20):
    """After a restart: the new copy answers once it has started."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return h.ctl("window", label="main", timeout=1)
        except TimeoutError:
            if time.monotonic() > deadline:
                raise


class OrderedShutdown(unittest.TestCase):
    def test_an_exit_with_code_3_runs_the_whole_cleanup_and_ends_with_3(self):
        with Harness() as h:
            h.ctl("window", label="main")
            started = time.monotonic()
            h.ctl("exit", code=3)
            self.assertEqual(h.wait(), 3)
            elapsed = time.monotonic() - started
            self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)
            self.assertEqual(len(h.events("app-closing")), 1)
            closing = h.events("app-closing")[0]
            self.assertEqual((closing["window"], closing["payload"]), ("main", None))
            self.assertGreaterEqual(elapsed, 0.3)
            with open(state_file(h.home)) as f:
                saved = json.load(f)
            self.assertEqual(set(saved["main"]),
                             {"width", "height", "x", "y", "maximized", "visible", "decorated", "fullscreen"})

    def test_the_end_of_input_is_an_exit_without_a_code(self):
        with Harness() as h:
            self.assertEqual(h.finish(), 0)
            self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)

    def test_quit_in_the_tray_menu_shuts_down_in_order_with_status_0(self):
        with Harness(tray=True) as h:
            self.assertIsNone(h.ctl("tray_click", item="Esci"))
            self.assertEqual(h.wait(), 0)
            self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)
            h.wait_event("app-closing", window="main")

    def test_a_second_exit_request_during_the_cleanup_ends_the_process_at_once(self):
        with Harness() as h:
            h.ctl("window", label="main")
            h.send({"id": "a", "ctl": "exit", "code": 4})
            h.send({"id": "b", "ctl": "exit", "code": 5})
            self.assertEqual(h.wait(), 5)
            lines = shutdown_lines(h)
            self.assertNotIn("[SHUTDOWN] Exiting...", lines)
            self.assertNotIn("[SHUTDOWN] Window state saved", lines)

    def test_without_main_no_app_closing_is_sent_and_the_steps_still_run(self):
        with Harness(tray=False) as h:
            h.ctl("create_window", label="tab-1")
            h.ctl("close", label="main")
            self.assertFalse(h.ctl("window", label="main")["exists"])
            h.ctl("exit", code=2)
            self.assertEqual(h.wait(), 2)
            self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)
            self.assertEqual(h.events("app-closing"), [])

    def test_closing_the_last_window_without_a_tray_exits_through_the_cleanup(self):
        with Harness(tray=False) as h:
            h.ctl("close", label="main")
            self.assertEqual(h.wait(), 0)
            self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)


class Restart(unittest.TestCase):
    def test_a_restart_prints_nothing_sends_nothing_and_starts_the_program_again(self):
        with Harness() as h:
            h.ctl("emit", event="frontend-ready", payload=None)
            self.assertTrue(h.ctl("window", label="main")["visible"])
            pid = h.process.pid
            for _ in range(2):
                h.ctl("restart")
                time.sleep(0.5)
                state = wait_until_answering(h)
                # A fresh start: the main window waits hidden for the interface again.
                self.assertFalse(state["visible"])
                self.assertIsNone(h.process.poll())
            self.assertEqual(h.process.pid, pid)
            # Each start began from the environment the first one inherited.
            reports = [l for l in h.stderr_lines if l.startswith("native_http proxy configured")]
            self.assertEqual(len(reports), 3)
            self.assertTrue(all("inherited=false" in l for l in reports), reports)
            self.assertEqual(shutdown_lines(h), [])
            self.assertEqual(h.events("app-closing"), [])
            self.assertFalse(os.path.exists(state_file(h.home)))
            # The restarted program shuts down in order as usual.
            h.ctl("exit", code=3)
            self.assertEqual(h.wait(), 3)
            self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)

    def test_an_exit_sent_with_a_restart_wins_with_its_status(self):
        # Either order, in one write: the exit is answered before the restart could replace
        # the process, so the program ends with its status after the whole cleanup.
        restart = {"id": "r", "ctl": "restart"}
        exit_4 = {"id": "e", "ctl": "exit", "code": 4}
        for burst in ([restart, exit_4], [exit_4, restart]):
            with self.subTest(first=burst[0]["ctl"]), Harness() as h:
                h.ctl("window", label="main")
                h.send_bytes("".join(json.dumps(line) + "\n" for line in burst).encode())
                self.assertEqual(h.wait(), 4)
                self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)
                reports = [l for l in h.stderr_lines if l.startswith("native_http proxy configured")]
                self.assertEqual(len(reports), 1, reports)


def zombie_children(pid):
    """The children of the process that have ended and wait to be reaped."""
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                children += [int(child) for child in listed.read().split()]
        except FileNotFoundError:
            pass
    zombies = []
    for child in set(children):
        try:
            with open(f"/proc/{child}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    zombies.append(child)
        except (FileNotFoundError, ProcessLookupError):
            pass
    return zombies


class RestartWithChildren(unittest.TestCase):
    def test_a_restart_during_fifty_commands_leaves_no_zombie_behind(self):
        with Harness() as h:
            h.ctl("window", label="main")
            pid_files = []
            for n in range(50):
                pid_file = os.path.join(h.home, f"command-{n}.pid")
                h.send({"id": f"long-{n}", "cmd": "execute_shell_command",
                        "args": {"command": f"sleep 300 & sleep 300 & echo $$ > '{pid_file}'; wait",
                                 "timeoutMs": 600000}})
                pid_files.append(pid_file)
            deadline = time.monotonic() + 20
            while not all(os.path.exists(f) and os.path.getsize(f) for f in pid_files):
                self.assertLess(time.monotonic(), deadline, "the commands did not all start")
                time.sleep(0.05)

            h.ctl("restart")
            time.sleep(0.5)
            wait_until_answering(h)
            deadline = time.monotonic() + 3
            while zombie_children(h.process.pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(zombie_children(h.process.pid), [], "the restarted program left zombies unreaped")
            h.ctl("exit", code=0)
            self.assertEqual(h.wait(), 0)


class CloseToTray(unittest.TestCase):
    def test_with_a_tray_closing_hides_except_tab_windows(self):
        with Harness(tray=True) as h:
            for label in ("tab-1", "tab-", "Tab-1", "tab", "widget-x"):
                h.ctl("create_window", label=label)
            h.ctl("close", label="main")
            state = h.ctl("window", label="main")
            self.assertTrue(state["exists"])
            self.assertFalse(state["visible"])
            # The window state is saved on the hide.
            with open(state_file(h.home)) as f:
                self.assertIn("main", json.load(f))
            for label, destroyed in (("tab-1", True), ("tab-", True), ("Tab-1", False), ("tab", False),
                                     ("widget-x", False)):
                with self.subTest(label=label):
                    h.ctl("close", label=label)
                    state = h.ctl("window", label=label)
                    self.assertEqual(state["exists"], not destroyed)
                    if not destroyed:
                        self.assertFalse(state["visible"])
            # The program keeps running and no exit follows.
            self.assertEqual(shutdown_lines(h), [])
            self.assertIsNone(h.process.poll())
            h.ctl("exit", code=0)
            self.assertEqual(h.wait(), 0)

    def test_without_a_tray_closing_destroys_any_window(self):
        with Harness(tray=False) as h:
            h.ctl("create_window", label="Tab-1")
            h.ctl("close", label="Tab-1")
            self.assertFalse(h.ctl("window", label="Tab-1")["exists"])
            self.assertEqual(h.finish(), 0)

    def test_denied_windows_are_left_out_of_the_state_file(self):
        with Harness(tray=True) as h:
            for label in ("widget", "huddle", "menubar-widget", "tavini-panel", "tab-9"):
                h.ctl("create_window", label=label)
            h.ctl("close", label="main")
            with open(state_file(h.home)) as f:
                saved = json.load(f)
            self.assertEqual(set(saved), {"main", "tab-9"})
            h.kill()


if __name__ == "__main__":
    unittest.main()
