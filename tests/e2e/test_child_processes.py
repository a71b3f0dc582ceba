"""Children on the runtime: long shell commands hold no thread, a time-out fires on time
and kills the command's whole tree, and an exit ends the program with every child."""

import json
import os
import time
import unittest

from harness import Harness

TIMEOUT_TEXT = "Il comando è scaduto dopo 1000 ms"


def start_call(h, cmd, args):
    """Sends a call without waiting; returns its id."""
    call_id = h._new_id()
    h.send({"id": call_id, "cmd": cmd, "args": args})
    return call_id


def answer_of(h, call_id, timeout):
    key = json.dumps(call_id)
    return h._wait_for(lambda: h._answers.get(key), timeout, f"answer to call {call_id}")


def alive(pid):
    """Running, not a zombie waiting for whoever inherited it."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return fields[0] != "Z"


def read_pid(path, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return int(text)
        except FileNotFoundError:
            pass
        time.sleep(0.02)
    raise TimeoutError(f"no pid in {path}")


def wait_gone(test, pids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(alive(pid) for pid in pids):
        time.sleep(0.05)
    test.assertEqual([pid for pid in pids if alive(pid)], [], "children of the program still run")


def leaving_children(folder, name):
    """A shell line that starts one child in a session of its own and one through a double
    fork, each writing its pid to a file of the folder."""
    detached = os.path.join(folder, f"{name}-setsid.pid")
    double_forked = os.path.join(folder, f"{name}-double.pid")
    line = (f"setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '{detached}'; "
            f"(setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '{double_forked}')")
    return line, [detached, double_forked]


class LongCommands(unittest.TestCase):
    def test_sixteen_long_commands_leave_a_time_out_and_other_commands_on_time(self):
        with Harness() as h:
            h.ctl("window", label="main")
            long_ids = [start_call(h, "execute_shell_command", {"command": "sleep 20", "timeoutMs": 60000})
                        for _ in range(16)]
            # Every long command has started before the others are asked for.
            time.sleep(0.5)

            started = time.monotonic()
            timed = start_call(h, "execute_shell_command", {"command": "sleep 20", "timeoutMs": 1000})
            answer = answer_of(h, timed, 1.5)
            self.assertEqual(answer.get("err"), TIMEOUT_TEXT)
            self.assertLess(time.monotonic() - started, 1.5)

            started = time.monotonic()
            ssh = start_call(h, "get_ssh_servers", {})
            echo = start_call(h, "execute_shell_command", {"command": "echo hi"})
            self.assertEqual(answer_of(h, ssh, 1.0).get("ok"), [])
            echoed = answer_of(h, echo, 1.0)
            self.assertEqual(echoed.get("ok"), {"exitCode": 0, "stderr": "", "stdout": "hi\n", "success": True})
            self.assertLess(time.monotonic() - started, 1.0)

            for call_id in long_ids:
                self.assertNotIn(json.dumps(call_id), h._answers, "a long command ended early")

    def test_a_time_out_kills_children_that_left_with_setsid_or_a_double_fork(self):
        with Harness() as h:
            h.ctl("window", label="main")
            line, pid_files = leaving_children(h.home, "timed")
            answer = h.call_raw("execute_shell_command", {"command": line + "; sleep 20", "timeoutMs": 1000},
                                timeout=5)
            self.assertEqual(answer.get("err"), TIMEOUT_TEXT)
            pids = [read_pid(path) for path in pid_files]
            wait_gone(self, pids, 2)


class ExitWithChildren(unittest.TestCase):
    def test_an_exit_with_twenty_long_commands_ends_within_five_seconds_leaving_no_child(self):
        with Harness() as h:
            h.ctl("window", label="main")
            pid_files = []
            for n in range(20):
                line, files = leaving_children(h.home, f"long-{n}")
                shell_pid = os.path.join(h.home, f"long-{n}-shell.pid")
                start_call(h, "execute_shell_command",
                           {"command": f"echo $$ > '{shell_pid}'; {line}; sleep 300", "timeoutMs": 600000})
                pid_files += files + [shell_pid]
            pids = [read_pid(path) for path in pid_files]
            self.assertTrue(all(alive(pid) for pid in pids))

            started = time.monotonic()
            h.ctl("exit", code=0)
            self.assertEqual(h.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - started, 5.0)
            wait_gone(self, pids, 1)


if __name__ == "__main__":
    unittest.main()
