"""Close-to-tray, the ordered shutdown, and the restart path."""

import http.server
import json
import os
import signal
import time
import unittest

from harness import Harness, serve_in_background
from test_child_processes import HOLDINGS, alive, leaving_children, needs_root, read_pid, start_call, wait_gone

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


def descriptors(pid):
    """The process's open descriptors: number -> (what it names, whether it is close-on-exec)."""
    found = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
            with open(f"/proc/{pid}/fdinfo/{name}") as info:
                flags = next(int(line.split()[1], 8) for line in info if line.startswith("flags:"))
        except (FileNotFoundError, StopIteration):
            continue
        found[int(name)] = (target, bool(flags & os.O_CLOEXEC))
    return found


def command_held(found):
    """Whether a finished command's pidfd or control group is still open: the program lets
    them go just after the command's answer, which is written as soon as the command ends."""
    return any(
        target.startswith("anon_inode:[pidfd]") or "/" in target.partition("/zephrin-trees-")[2]
        for target, _ in found.values()
    )


def proxy_reports(h):
    return [line for line in h.stderr_lines if line.startswith("native_http proxy configured")]


class Answering(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


class RestartKeepsTheProcess(unittest.TestCase):
    def test_ten_restarts_keep_the_descriptors_the_name_and_only_close_on_exec_ones_of_its_own(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answering)
        base = serve_in_background(server)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        with Harness() as h:
            pid = h.process.pid
            name = os.path.basename(h.process.args[0])[:15]

            def exercise():
                """What opens descriptors of the program's own: fetches and a command."""
                for _ in range(3):
                    rid = h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": base + "/"}})
                    self.assertEqual(h.call("plugin:http|fetch_send", {"rid": rid})["status"], 200)
                self.assertEqual(h.call("execute_shell_command", {"command": "echo hi"})["stdout"].strip(), "hi")

            # What the program was started with: its standard streams and the harness's
            # pipes, which are no descriptors of its own.
            given = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)}
            given.add(f"pipe:[{os.fstat(h.protocol_stream().fileno()).st_ino}]")
            h.ctl("window", label="main")
            exercise()
            deadline = time.monotonic() + 5
            while command_held(descriptors(pid)) and time.monotonic() < deadline:
                time.sleep(0.05)
            started = descriptors(pid)
            for restart in range(10):
                with self.subTest(restart=restart):
                    h.ctl("restart")
                    # Each start reports its proxy set-up once: the new copy is there.
                    h._wait_for(lambda: True if len(proxy_reports(h)) == restart + 2 else None, 20, "a restart")
                    wait_until_answering(h)
                    exercise()
                    # The command's pidfd and group are let go just after its answer.
                    deadline = time.monotonic() + 5
                    while len(descriptors(pid)) != len(started) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    now = descriptors(pid)
                    self.assertEqual(len(now), len(started), sorted(now.items()))
                    with open(f"/proc/{pid}/comm") as comm:
                        self.assertEqual(comm.read().strip(), name)
                    inheritable = {fd: target for fd, (target, cloexec) in now.items() if not cloexec}
                    self.assertTrue(set(inheritable.values()) <= given, inheritable)
            h.ctl("exit", code=0)
            self.assertEqual(h.wait(), 0)


class SystemRequestsToEnd(unittest.TestCase):
    """SIGTERM (a logout, a service stop, kill), SIGINT (Ctrl-C) and SIGHUP (a closed
    terminal) ask the program to end as an exit request does."""

    def start_commands(self, h):
        """A command with a child in a session of its own and one forked twice; their pids."""
        line, files = leaving_children(h.home, "long")
        shell_pid = os.path.join(h.home, "long-shell.pid")
        start_call(h, "execute_shell_command",
                   {"command": f"echo $$ > '{shell_pid}'; {line}; sleep 300", "timeoutMs": 600000})
        pids = [read_pid(path) for path in files + [shell_pid]]
        self.assertTrue(all(alive(pid) for pid in pids))
        return pids

    def test_each_signal_runs_the_ordered_shutdown_saves_the_windows_and_ends_every_child(self):
        for (holding, wrapper), number in [(holding, number) for holding in HOLDINGS
                                           for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]:
            with self.subTest(holding=holding, signal=number.name):
                if wrapper:
                    needs_root(self)
                with Harness(wrapper=wrapper) as h:
                    h.ctl("window", label="main")
                    pids = self.start_commands(h)
                    started = time.monotonic()
                    os.kill(h.process.pid, number)
                    # It ends for the signal, as its parent asked, once the cleanup has run.
                    self.assertEqual(h.wait(timeout=10), -number)
                    self.assertLess(time.monotonic() - started, 5.0)
                    self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)
                    self.assertEqual(len(h.events("app-closing")), 1)
                    with open(state_file(h.home)) as f:
                        self.assertIn("main", json.load(f))
                    wait_gone(self, pids, 1)

    def test_a_signal_during_the_cleanup_ends_the_process_at_once_with_every_child(self):
        def by_signal(h):
            os.kill(h.process.pid, signal.SIGTERM)

        def by_exit(h):
            h.send({"id": "exit", "ctl": "exit", "code": 3})

        for first_name, first in (("a signal", by_signal), ("an exit request", by_exit)):
            with self.subTest(first=first_name), Harness() as h:
                h.ctl("window", label="main")
                pids = self.start_commands(h)
                first(h)
                h.wait_stdout("[SHUTDOWN] Exit requested")
                os.kill(h.process.pid, signal.SIGINT)
                self.assertEqual(h.wait(timeout=10), -signal.SIGINT)
                self.assertNotIn("[SHUTDOWN] Window state saved", shutdown_lines(h))
                wait_gone(self, pids, 1)

    def test_a_closed_reader_of_the_answers_is_no_reason_to_die(self):
        with Harness(read_protocol=False) as h:
            # The answers' reader goes; the program writes on and finds the pipe broken.
            h.protocol_stream().close()
            for n in range(5):
                h.send({"id": n, "ctl": "window", "label": "main"})
            h.send({"id": "exit", "ctl": "exit", "code": 3})
            self.assertEqual(h.wait(timeout=10), 3)
            self.assertEqual(shutdown_lines(h), SHUTDOWN_LINES)


    def test_a_command_gets_the_default_handling_of_a_broken_pipe(self):
        # What the program ignores for itself its commands must not inherit: `yes | head`
        # would never end.
        with Harness() as h:
            status = h.call("execute_shell_command", {"command": "cat /proc/self/status"})["stdout"]
            ignored = int(next(l for l in status.splitlines() if l.startswith("SigIgn:")).split()[1], 16)
            self.assertFalse(ignored & (1 << (signal.SIGPIPE - 1)), f"SigIgn {ignored:x}")
            self.assertEqual(h.call("execute_shell_command", {"command": "yes | head -n 2"})["stdout"], "y\ny\n")
            self.assertEqual(h.finish(), 0)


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
