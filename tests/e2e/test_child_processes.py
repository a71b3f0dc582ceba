"""Children on the runtime: long shell commands hold no thread, a time-out fires on time
and kills the command's whole tree, and an exit ends the program with every child."""

import contextlib
import itertools
import json
import os
import random
import shlex
import shutil
import signal
import subprocess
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


def wait_until_count(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.05)


def leaving_children(folder, name):
    """A shell line that starts one child in a session of its own and one through a double
    fork, each writing its pid to a file of the folder."""
    detached = os.path.join(folder, f"{name}-setsid.pid")
    double_forked = os.path.join(folder, f"{name}-double.pid")
    line = (f"setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '{detached}'; "
            f"(setsid sleep 300 >/dev/null 2>&1 </dev/null & echo $! > '{double_forked}')")
    return line, [detached, double_forked]


def timeout_text(ms):
    return f"Il comando è scaduto dopo {ms} ms"


# The program in a mount namespace of its own where the control group folder is an empty
# tmpfs: no group can be made, so the tree marks alone hold the commands' trees.
WITHOUT_CGROUPS = ["unshare", "--mount", "--propagation", "private", "--",
                   "sh", "-c", 'mount -t tmpfs none /sys/fs/cgroup && exec "$@"', "sh"]
# The ways the program may hold its commands' trees: control groups where this machine lets
# it make them, and the tree marks alone.
HOLDINGS = [("as found", []), ("without control groups", WITHOUT_CGROUPS)]


def needs_root(test):
    if os.geteuid() != 0:
        test.skipTest("namespaces and other users need root")
    missing = [tool for tool in ("unshare", "nsenter", "prlimit", "setpriv", "bash", "perl")
               if shutil.which(tool) is None]
    if missing:
        test.skipTest("missing: " + ", ".join(missing))


def processes_of_user(uid):
    """The live (not zombie) processes running as the user."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.stat(f"/proc/{name}").st_uid == uid and alive(int(name)):
                found.append(int(name))
        except FileNotFoundError:
            pass
    return found


def end_processes_of_user(uid):
    """Stops, then kills, whatever a failed test left running as the user."""
    for _ in range(100):
        found = processes_of_user(uid)
        if not found:
            return
        for signal_number in (signal.SIGSTOP, signal.SIGSTOP, signal.SIGKILL):
            for pid in processes_of_user(uid):
                try:
                    os.kill(pid, signal_number)
                except ProcessLookupError:
                    pass
        time.sleep(0.05)


def wait_user_gone(test, uid, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and processes_of_user(uid):
        time.sleep(0.05)
    test.assertEqual(len(processes_of_user(uid)), 0, "processes of the bomb still run")


def bash_bomb(uid):
    """b(){ b & b & wait; }; b as a user of its own limited to 150 processes. bash tries a
    failed fork again, which keeps the bomb at its limit (dash's bomb dies out at once)."""
    return (f"cd / && exec prlimit --nproc=150 setpriv --reuid={uid} --regid={uid} --clear-groups "
            "bash -c 'b(){ b & b & wait; }; b' 2>/dev/null")


def leaving_bomb(uid):
    """Processes that fork whenever the limit of 150 lets them, each in a process group of
    its own, without the tree marks (no variable, no descriptor 3) or the command's output:
    only their parents lead to them, and a kill that frees a slot lets another fork."""
    return (f"cd / && exec env -u ZEPHRIN_PROCESS_TREE prlimit --nproc=150 setpriv --reuid={uid} --regid={uid} "
            "--clear-groups perl -e 'while (1) { my $p = fork; if (!defined $p) { select(undef, undef, undef, 0.01) } "
            "elsif ($p == 0) { setpgrp(0, 0) } }' 3>&- </dev/null >/dev/null 2>&1")


BOMBS = [("bash bomb", bash_bomb), ("bomb that leaves its group and its marks", leaving_bomb)]


def unused_uid():
    """A user id no account has, so a process limit counts only what runs as it."""
    return 3000000 + random.randrange(1000000)


def escaping_descendant(pid_file):
    """A shell line whose last process drops every mark of the command's tree: it removes
    the variable, closes descriptor 3, makes a session of its own and forks twice."""
    return (f"env -u ZEPHRIN_PROCESS_TREE setsid sh -c '(sleep 300 & echo $! > \"{pid_file}\") &' "
            "3>&- </dev/null >/dev/null 2>&1")


def command_cgroup(h):
    """The control group (version 2, else the pids hierarchy) a command runs in, or None
    when the program runs its commands in none of its own."""
    table = h.call("execute_shell_command", {"command": "cat /proc/self/cgroup"})["stdout"]
    for line in table.splitlines():
        number, controllers, path = line.split(":", 2)
        if "zephrin-trees-" in path and (number == "0" or "pids" in controllers.split(",")):
            return path
    return None


def own_group_folders():
    """The folders of this process's own group in the hierarchies the program makes groups
    in: a cgroup version 2 hierarchy, and version 1's pids hierarchy."""
    own = {}
    with open("/proc/self/cgroup") as table:
        for line in table:
            number, controllers, path = line.rstrip("\n").split(":", 2)
            if number == "0":
                own["cgroup2"] = path
            elif "pids" in controllers.split(","):
                own["pids"] = path
    folders = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            kind, options = fields[fields.index("-") + 1], fields[-1].split(",")
            hierarchy = "cgroup2" if kind == "cgroup2" else "pids" if kind == "cgroup" and "pids" in options else None
            if hierarchy in own and fields[3] == "/":
                folders.append(fields[4] + own[hierarchy])
    return folders


def cgroups_offered():
    """Whether this process may make groups under its own, as the program would."""
    return any(os.access(folder, os.W_OK) for folder in own_group_folders())


@contextlib.contextmanager
def group_of_its_own():
    """A wrapper that starts the program in a control group of this test's own, below this
    process's group in each hierarchy the program uses. Every start clears what crashed
    runs left in its own group, so a neighbouring test's start would otherwise reach what
    this test's crashed run left before the test could look."""
    name = f"zephrin-e2e-{os.getpid()}-{random.getrandbits(32):08x}"
    folders = [os.path.join(folder, name) for folder in own_group_folders()]
    for folder in folders:
        os.mkdir(folder)
    joins = " && ".join(f"echo $$ > {shlex.quote(folder)}/cgroup.procs" for folder in folders)
    try:
        yield ["sh", "-c", f'{joins} && exec "$@"', "sh"]
    finally:
        for folder in folders:
            for inner, _, _ in sorted(os.walk(folder), key=lambda walked: -len(walked[0])):
                with contextlib.suppress(OSError):
                    os.rmdir(inner)


def cgroup_folders(path):
    """Where the machine's cgroup hierarchies show the group."""
    folders = []
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            kind = fields[fields.index("-") + 1]
            if kind in ("cgroup", "cgroup2") and fields[3] == "/":
                folders.append(fields[4] + path)
    return folders


def program_in_namespace(h):
    """The program's pid, as this test sees it, when `unshare --fork` started it."""
    with open(f"/proc/{h.process.pid}/task/{h.process.pid}/children") as children:
        return int(children.read().split()[0])


def wait_for_settled_threads(pid, quiet, timeout):
    """Waits until the process's threads have stayed the same for `quiet` seconds. A
    worker thread that has run work gives way to a fresh thread once it has idled for the
    runtime's keep-alive (10 s), and the fresh thread takes the next pid of the namespace."""
    deadline = time.monotonic() + timeout
    threads, since = None, time.monotonic()
    while True:
        now_threads = sorted(os.listdir(f"/proc/{pid}/task"))
        if now_threads != threads:
            threads, since = now_threads, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the threads of {pid} still change after {timeout} s")
        time.sleep(0.1)


def namespace_members(namespace_init):
    """The pids, as this test sees them, of the processes in namespace_init's pid namespace."""
    namespace = os.readlink(f"/proc/{namespace_init}/ns/pid")
    members = []
    for name in os.listdir("/proc"):
        try:
            if name.isdigit() and os.readlink(f"/proc/{name}/ns/pid") == namespace:
                members.append(int(name))
        except OSError:
            pass
    return members


def global_pid(namespace_init, pid):
    """The pid, as this test sees it, of the process that has `pid` in the pid namespace
    of namespace_init; None when there is none."""
    namespace = os.readlink(f"/proc/{namespace_init}/ns/pid")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/ns/pid") != namespace:
                continue
            with open(f"/proc/{name}/status") as status:
                for line in status:
                    if line.startswith("NSpid:") and int(line.split()[-1]) == pid:
                        return int(name)
        except OSError:
            pass
    return None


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


class OnlyOurOwn(unittest.TestCase):
    def test_a_time_out_spares_the_process_that_took_the_pid_of_the_commands_ended_shell(self):
        """The command's shell ends while a child in a session of its own keeps its output
        open; an unrelated group leader with a child of its own then gets the shell's pid
        (in a pid namespace of the test's, where the next pid can be chosen). The time-out
        kills the command's child and nothing of the unrelated process."""
        needs_root(self)
        for name, hiding in HOLDINGS:
            with self.subTest(name):
                namespace = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--propagation",
                             "private", "--"]
                with Harness(wrapper=namespace + hiding) as h:
                    h.ctl("window", label="main")
                    init = program_in_namespace(h)
                    # What the start-up runs in the background (the link scheme's
                    # registration) would take pids meanwhile.
                    wait_until_count(lambda: namespace_members(init) == [init], 20, "an idle namespace")
                    # Nor may a thread of the program take the chosen pid.
                    wait_for_settled_threads(init, 11, 60)
                    shell_pid = os.path.join(h.home, "shell.pid")
                    ours = os.path.join(h.home, "ours.pid")
                    line = (f"setsid sleep 300 & echo $! > '{ours}'; echo $$ > '{shell_pid}'")
                    call = start_call(h, "execute_shell_command", {"command": line, "timeoutMs": 5000})
                    shell = read_pid(shell_pid)
                    leader_file = os.path.join(h.home, "leader.pid")
                    child_file = os.path.join(h.home, "child.pid")
                    # Once the shell is reaped its pid is free: the next process made in the
                    # namespace takes it.
                    script = (f"while [ -e /proc/{shell} ]; do sleep 0.01; done; "
                              f"echo {shell - 1} > /proc/sys/kernel/ns_last_pid; "
                              f"setsid sh -c 'sleep 300 & echo $! > {child_file}; echo $$ > {leader_file}; wait' "
                              "</dev/null >/dev/null 2>&1 &")
                    subprocess.run(["nsenter", "-t", str(init), "-p", "-m", "--", "sh", "-c", script],
                                   check=True, timeout=10)
                    self.assertEqual(read_pid(leader_file), shell, "the unrelated leader did not get the pid")
                    leader = global_pid(init, shell)
                    child = global_pid(init, read_pid(child_file))
                    command_child = global_pid(init, read_pid(ours))
                    self.assertTrue(leader and child and command_child)

                    self.assertEqual(answer_of(h, call, 10).get("err"), timeout_text(5000))
                    wait_gone(self, [command_child], 2)
                    time.sleep(0.3)
                    self.assertTrue(alive(child), "the unrelated process's child was killed")
                    self.assertTrue(alive(leader), "the unrelated process was killed")
                    h.ctl("exit", code=0)
                    self.assertEqual(h.wait(), 0)


class ForkBomb(unittest.TestCase):
    def test_a_bounded_fork_bomb_ends_at_its_time_out_while_other_commands_answer(self):
        needs_root(self)
        for (name, hiding), (bomb_name, bomb_line) in itertools.product(HOLDINGS, BOMBS):
            with self.subTest(f"{bomb_name}, {name}"):
                uid = unused_uid()
                self.addCleanup(end_processes_of_user, uid)
                with Harness(wrapper=hiding) as h:
                    h.ctl("window", label="main")
                    started = time.monotonic()
                    bomb = start_call(h, "execute_shell_command", {"command": bomb_line(uid), "timeoutMs": 3000})
                    wait_until_count(lambda: len(processes_of_user(uid)) >= 50, 5, "the bomb growing")
                    for _ in range(3):
                        asked = time.monotonic()
                        echo = answer_of(h, start_call(h, "execute_shell_command", {"command": "echo hi"}), 2)
                        self.assertEqual(echo.get("ok", {}).get("stdout"), "hi\n")
                        self.assertLess(time.monotonic() - asked, 2)
                    answer = answer_of(h, bomb, 15)
                    elapsed = time.monotonic() - started
                    self.assertEqual(answer.get("err"), timeout_text(3000))
                    # The kill takes well under a second; the bound leaves room for a loaded machine.
                    self.assertLess(elapsed, 3.0 + 2.0)
                    wait_user_gone(self, uid, 2)
                    h.ctl("exit", code=0)
                    self.assertEqual(h.wait(), 0)

    def test_an_exit_during_a_fork_bomb_ends_within_its_bound_and_leaves_nothing_of_it(self):
        needs_root(self)
        for (name, hiding), (bomb_name, bomb_line) in itertools.product(HOLDINGS, BOMBS):
            with self.subTest(f"{bomb_name}, {name}"):
                uid = unused_uid()
                self.addCleanup(end_processes_of_user, uid)
                with Harness(wrapper=hiding) as h:
                    h.ctl("window", label="main")
                    start_call(h, "execute_shell_command", {"command": bomb_line(uid), "timeoutMs": 600000})
                    wait_until_count(lambda: len(processes_of_user(uid)) >= 50, 5, "the bomb growing")
                    started = time.monotonic()
                    h.ctl("exit", code=0)
                    self.assertEqual(h.wait(timeout=15), 0)
                    self.assertLess(time.monotonic() - started, 5.0)
                    wait_user_gone(self, uid, 2)


class DroppedMarks(unittest.TestCase):
    def test_a_descendant_that_drops_every_mark_dies_at_the_time_out_and_at_the_exit(self):
        if not cgroups_offered():
            self.skipTest("no control group can be made here (it needs root); "
                          "docs/limits.md says what the marks alone cannot reach")
        with Harness() as h:
            h.ctl("window", label="main")
            group = command_cgroup(h)
            timed_file = os.path.join(h.home, "timed.pid")
            answer = h.call_raw("execute_shell_command",
                                {"command": escaping_descendant(timed_file) + "; sleep 20", "timeoutMs": 1000},
                                timeout=5)
            self.assertEqual(answer.get("err"), TIMEOUT_TEXT)
            wait_gone(self, [read_pid(timed_file)], 2)

            left_file = os.path.join(h.home, "left.pid")
            self.assertEqual(h.call("execute_shell_command", {"command": escaping_descendant(left_file)})["exitCode"], 0)
            left = read_pid(left_file)
            self.assertTrue(alive(left))
            h.ctl("exit", code=0)
            self.assertEqual(h.wait(timeout=10), 0)
            wait_gone(self, [left], 2)
            self.assertIsNotNone(group, "the commands ran in no control group of the program's")
            for folder in cgroup_folders(group.rsplit("/", 1)[0]):
                self.assertFalse(os.path.exists(folder), f"{folder} was left behind")

    def test_the_next_start_ends_what_a_crashed_runs_commands_left(self):
        if not cgroups_offered():
            self.skipTest("no control group can be made here (it needs root)")
        with group_of_its_own() as wrapper:
            with Harness(wrapper=wrapper) as h:
                h.ctl("window", label="main")
                left_file = os.path.join(h.home, "left.pid")
                start_call(h, "execute_shell_command",
                           {"command": escaping_descendant(left_file) + "; sleep 300", "timeoutMs": 600000})
                left = read_pid(left_file)
                h.kill()
            self.assertTrue(alive(left))
            with open(f"/proc/{left}/cgroup") as table:
                groups = [line.split(":", 2)[2].strip() for line in table if "zephrin-trees-" in line]
            with Harness(wrapper=wrapper) as h:
                h.ctl("window", label="main")
                wait_gone(self, [left], 2)
                h.ctl("exit", code=0)
                h.wait(timeout=10)
        for group in groups:
            for folder in cgroup_folders(group.rsplit("/", 1)[0]):
                self.assertFalse(os.path.exists(folder), f"{folder} was left behind")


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
