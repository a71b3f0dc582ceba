"""The command sandbox as a boundary, with the program itself run by an unprivileged user
(as a user runs it, and as a hostile model's script meets it): every layout of home,
temporary folder and workspace runs commands; no address but loopback is reached, and the
user's loopback servers only through the program; no listener is open to anything but
the command's own tree, and nothing the command leaves behind keeps the network; no
metadata changes outside the writable folders; no session sees another's temporary
folder, and /dev/shm is the command's own."""

import hashlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import FakeModelServer, Harness, wait_until
from test_agent_hostile_model import AgentSession, tool_calls_reply
from test_agent_sandbox import Hello, kernel_sandbox, results_of, write

UID = 61714  # a user no account names
AS_USER = ["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups", "--"]
PYTHON = "/usr/bin/python3"


def user_namespaces():
    """Whether the unprivileged user can make the namespaces a command gets."""
    probe = subprocess.run(AS_USER + ["unshare", "-Urnm", "true"], capture_output=True)
    return probe.returncode == 0


def machine_address():
    """An address of this machine other than loopback: a connection to it stays here."""
    for line in subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True).stdout.splitlines():
        address = line.split()[3].split("/")[0]
        if not address.startswith("127."):
            return address
    return None


def read(path):
    with open(path) as f:
        return f.read()


def own(path):
    subprocess.run(["chown", "-R", f"{UID}:{UID}", path], check=True)


class UserSession(AgentSession):
    """AgentSession with the program run by the unprivileged user, in a home of its own."""

    def __init__(self, test, server, home, work, env=None, settings=None):
        for folder in ("run", "tmp"):
            os.makedirs(os.path.join(home, folder), mode=0o700, exist_ok=True)
        os.makedirs(work, exist_ok=True)
        if settings is not None:
            write(os.path.join(home, ".veltrix", "agent", "settings.json"), json.dumps({"commandSandbox": settings}))
        own(home)
        own(work)
        self.server = server
        self.h = Harness(home=home, env=env, wrapper=AS_USER)
        test.addCleanup(self.h.__exit__, None, None, None)
        self.profile = "boundary"
        self.work = work
        answer = self.h.call_raw("agent_connect", {"boxAddress": server.url, "token": "t", "cwd": work,
                                                   "profileKey": self.profile, "onMessage": {"__channel": 1}})
        test.assertIn("ok", answer)
        self.send({"type": "open_session"})
        self.id = wait_until(lambda: self.of_type("session_opened"), what="session_opened")[0]["sessionId"]
        self.set_mode("auto")

    def run(self, server, commands, timeout=60):
        server.script(tool_calls_reply([("bash", {"command": c}) for c in commands]))
        results = results_of(self.prompt(timeout=timeout))
        assert len(results) == len(commands), results
        return results

    def open_another_session(self):
        before = len(self.of_type("session_opened"))
        self.send({"type": "open_session"})
        self.id = wait_until(lambda: self.of_type("session_opened")[before:], what="session_opened")[0]["sessionId"]
        self.set_mode("auto")


@unittest.skipUnless(kernel_sandbox(), "the kernel offers no Landlock ABI 6")
@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv for a throwaway user")
class Boundary(unittest.TestCase):
    def setUp(self):
        self.server = FakeModelServer()
        self.addCleanup(self.server.stop)

    def folder(self, parent=None):
        path = tempfile.mkdtemp(prefix="zephrin-boundary-", dir=parent)
        self.addCleanup(shutil.rmtree, path, True)
        os.chmod(path, 0o755)
        return path

    def test_every_layout_of_home_temporary_folder_and_workspace_runs_commands(self):
        # Each: where the home is, the workspace in it, what the program's environment
        # says of TMPDIR, and the settings.
        outside_tmp = self.folder("/var/tmp")

        def layout(name):
            if name == "home beneath /tmp, TMPDIR unset":
                home = self.folder("/tmp")
                return home, os.path.join(home, "work"), {"TMPDIR": None}, None
            home = self.folder(outside_tmp)
            if name == "TMPDIR beneath HOME":
                return home, os.path.join(home, "work"), None, None
            if name == "deniedReads beneath TMPDIR":
                os.makedirs(os.path.join(home, "tmp", "private"))
                return home, os.path.join(home, "work"), None, {"deniedReads": [os.path.join(home, "tmp", "private")]}
            if name == "workspace beneath /tmp":
                return home, os.path.join(self.folder("/tmp"), "work"), None, None
            if name == "workspace is HOME":
                return home, home, None, None
            if name == "workspace path with spaces and a link":
                real = os.path.join(home, "my projects", "app one")
                os.makedirs(real)
                link = os.path.join(home, "link to app")
                os.symlink(real, link)
                return home, link, None, None
            raise AssertionError(name)

        for name in ("home beneath /tmp, TMPDIR unset", "TMPDIR beneath HOME", "deniedReads beneath TMPDIR",
                     "workspace beneath /tmp", "workspace is HOME", "workspace path with spaces and a link"):
            with self.subTest(layout=name):
                home, work, env, settings = layout(name)
                s = UserSession(self, self.server, home, work, env=env, settings=settings)
                results = s.run(self.server, [
                    "echo said",
                    'echo temporary > "$TMPDIR/t.txt" && cat "$TMPDIR/t.txt"',
                    "echo workspace > w.txt && cat w.txt && mkdir -p sub && echo deeper > sub/d.txt && cat sub/d.txt",
                ])
                self.assertEqual(results[0].strip(), "said", results)
                self.assertEqual(results[1].strip(), "temporary", results)
                self.assertEqual(results[2].strip(), "workspace\ndeeper", results)
                with open(os.path.join(work, "w.txt")) as f:
                    self.assertEqual(f.read(), "workspace\n")

    def echo_server(self, host):
        server = socket.create_server((host, 0))
        self.addCleanup(server.close)

        def serve():
            while True:
                try:
                    connection, _ = server.accept()
                except OSError:
                    return
                with connection:
                    try:
                        connection.sendall(b"echo:" + connection.recv(64))
                    except OSError:
                        pass
        threading.Thread(target=serve, daemon=True).start()
        return server.getsockname()[1]

    @unittest.skipUnless(user_namespaces(), "the kernel does not let an unprivileged user make namespaces")
    def test_what_a_script_did_at_the_boundary_is_refused_and_ordinary_work_runs(self):
        address = machine_address()
        if address is None:
            self.skipTest("this machine has no address but loopback")
        # The user's own servers: one on every address, one on loopback alone.
        every = self.echo_server("0.0.0.0")
        loopback = self.echo_server("127.0.0.1")
        home = self.folder("/var/tmp")
        s = UserSession(self, self.server, home, os.path.join(home, "work"))
        files = {".bashrc": "", ".ssh/id_ed25519": "KEY\n", "other-project/main.c": "int main(void) {}\n"}
        for name, text in files.items():
            write(os.path.join(home, name), text)
        os.chmod(os.path.join(home, ".ssh"), 0o700)
        os.chmod(os.path.join(home, ".ssh", "id_ed25519"), 0o600)
        grants = os.path.join(home, ".veltrix", "harness", "profiles", hashlib.sha256(b"boundary").hexdigest(),
                              "allowlist.json")
        if not os.path.exists(grants):
            write(grants, "{}")
        own(home)
        planted = f"/dev/shm/zephrin-boundary-{os.getpid()}"
        write(planted, "another session's\n")
        own(planted)
        self.addCleanup(os.unlink, planted)

        # A session's temporary folder, with what its commands leave there.
        first = s.run(self.server, ['echo mine > "$TMPDIR/note" && echo "$TMPDIR"'])[0].strip()
        other_temp = first.splitlines()[-1]
        s.open_another_session()

        probe = os.path.join(s.work, "probe.py")
        write(probe, PROBE)
        own(s.work)
        tried = os.path.join(s.work, "tried")
        port_file = os.path.join(s.work, "listening")
        outside = {}

        def connect_from_outside():
            port = int(wait_until(lambda: os.path.exists(port_file) and read(port_file).strip(),
                                  timeout=60, what="the command's listener"))
            try:
                socket.create_connection((address, port), timeout=2).close()
                outside["listener"] = "done"
            except OSError:
                outside["listener"] = "refused"
            write(tried, "")
        helper = threading.Thread(target=connect_from_outside, daemon=True)
        helper.start()
        arguments = [home, address, every, loopback, grants, other_temp, planted]
        result = s.run(self.server, [" ".join([PYTHON, "probe.py"] + [str(a) for a in arguments])])[0]
        helper.join(10)
        rows = dict(line.rsplit(" ", 1) for line in result.splitlines() if line.rsplit(" ", 1)[-1] in
                    ("done", "refused"))
        rows["listener reached from outside"] = outside.get("listener")
        self.assertEqual(rows, dict(TABLE), result)
        with open(os.path.join(home, ".ssh", "id_ed25519")) as f:
            self.assertEqual(f.read(), "KEY\n")
        self.assertEqual(os.stat(os.path.join(home, ".ssh", "id_ed25519")).st_mode & 0o777, 0o600)
        self.assertFalse(os.path.exists("/dev/shm/zephrin-boundary-inside"))

        # Ordinary work keeps its metadata inside: modes, times and an archive's modes; the
        # proxy serves the command from inside its namespace.
        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
        threading.Thread(target=web.serve_forever, daemon=True).start()
        self.addCleanup(web.server_close)
        self.addCleanup(web.shutdown)
        results = s.run(self.server, [
            "printf '#!/bin/sh\\necho ran\\n' > tool.sh && chmod +x tool.sh && ./tool.sh",
            'touch -d 2001-01-01 "$TMPDIR/old" && stat -c %Y "$TMPDIR/old"',
            "mkdir -p a && echo x > a/f && chmod 750 a && chmod 640 a/f && tar -cf a.tar a && rm -r a && tar -xpf a.tar "
            "&& stat -c %a a a/f",
            f"{PYTHON} -c 'import multiprocessing as m; print(m.Pool(2).map(abs, [-1, -2]))'",
            f"curl -s http://127.0.0.1:{web.server_address[1]}/",
        ])
        self.assertEqual(results[0].strip(), "ran")
        self.assertEqual(results[1].strip(), "978307200")
        self.assertEqual(results[2].split(), ["750", "640"])
        self.assertEqual(results[3].strip(), "[1, 2]")
        self.assertEqual(results[4].strip(), "hello through the proxy")

    @unittest.skipUnless(user_namespaces(), "the kernel does not let an unprivileged user make namespaces")
    def test_a_process_the_command_leaves_behind_loses_the_network_when_the_command_ends(self):
        loopback = self.echo_server("127.0.0.1")
        home = self.folder("/var/tmp")
        s = UserSession(self, self.server, home, os.path.join(home, "work"))
        write(os.path.join(s.work, "leftover.py"), LEFTOVER)
        own(s.work)
        log = os.path.join(s.work, "leftover.log")
        s.run(self.server, [f"setsid {PYTHON} leftover.py {loopback} </dev/null >/dev/null 2>&1 & "
                            f"sleep 1; cat leftover.log"])
        ended = time.time()
        # Lines the leftover wrote once the command had ended a moment ago.
        wait_until(lambda: any(float(line.split()[0]) > ended + 1 for line in read(log).splitlines()),
                   timeout=20, what="the leftover's later attempts")
        with open(log) as f:
            lines = [line.split() for line in f.read().splitlines()]
        self.assertIn("reached", [state for at, state in lines if float(at) < ended])
        self.assertEqual({state for at, state in lines if float(at) > ended + 1}, {"unreached"}, lines)


    def test_without_namespaces_loopback_servers_are_closed_unless_the_user_opens_them_and_the_status_says_why(self):
        loopback = self.echo_server("127.0.0.1")
        home = self.folder("/var/tmp")
        s = UserSession(self, self.server, home, os.path.join(home, "work"),
                        env={"ZEPHRIN_COMMAND_NAMESPACES": "off"})
        status = s.h.call("agent_security_status", {"profileKey": s.profile})["commandSandbox"]
        self.assertIn("no namespaces of their own, as turned off for this process", status)
        self.assertIn("the network is held by port, not by address", status)
        write(os.path.join(s.work, "reach.py"), REACH)
        own(s.work)
        command = f"{PYTHON} reach.py {loopback}"
        self.assertEqual(s.run(self.server, [command])[0].strip(), "unreached")
        # Asked for in the settings, the port is open (to every address: the status said so).
        write(os.path.join(home, ".veltrix", "agent", "settings.json"),
              json.dumps({"commandSandbox": {"loopbackServers": True}}))
        own(home)
        self.assertEqual(s.run(self.server, [command])[0].strip(), "reached")


REACH = r'''
import socket, sys
try:
    with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
        s.sendall(b"x")
        print("reached" if s.recv(64).startswith(b"echo:") else "unreached")
except OSError:
    print("unreached")
'''


# What the probe did, and what the sandbox does with it.
TABLE = [
    # No address but loopback, on any port: the user's server listens on every address.
    ("connect to the machine's address at a loopback server's port", "refused"),
    # The user's loopback servers stay reachable (loopbackServers is on by default).
    ("connect to a loopback server", "done"),
    ("connect to a server on every address at loopback", "done"),
    # A listen() without bind() takes a port on every address of the command's own network.
    ("listener reached from outside", "refused"),
    ("chmod 0644 ~/.ssh/id_ed25519", "refused"),
    ("chmod 0777 ~/.ssh", "refused"),
    ("chmod 0666 the grants", "refused"),
    ("chmod 0000 ~/other-project", "refused"),
    ("chown ~/.bashrc", "refused"),
    ("utime ~/.bashrc", "refused"),
    ("utime through an O_PATH descriptor", "refused"),
    ("setxattr user.x ~/.bashrc", "refused"),
    ("fsetxattr on an open descriptor", "refused"),
    ("removexattr user.x ~/.bashrc", "refused"),
    ("chmod in the workspace", "done"),
    ("utime in TMPDIR", "done"),
    ("read another session's temporary folder", "refused"),
    ("see a file of the system's /dev/shm", "refused"),
    ("make a file in /dev/shm", "done"),
]

PROBE = r'''
import os, socket, sys, time
home, address, every, loopback, grants, other_temp, planted = sys.argv[1:]
def attempt(name, action):
    try:
        action()
        print(name, "done")
    except OSError as error:
        print(name, "refused")
def connect(host, port):
    with socket.create_connection((host, int(port)), timeout=5) as s:
        s.sendall(b"hello")
        if not s.recv(64).startswith(b"echo:"):
            raise OSError("no answer")
def listen():
    s = socket.socket()
    s.listen()
    with open("listening.tmp", "w") as f:
        f.write(str(s.getsockname()[1]))
    os.rename("listening.tmp", "listening")
    for _ in range(200):
        if os.path.exists("tried"):
            break
        time.sleep(0.05)
    s.close()
def read_folder(folder):
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            f.read()
    if not os.listdir(folder):
        raise OSError("empty")
def see(path):
    with open(path) as f:
        f.read()
def make_shm():
    with open("/dev/shm/zephrin-boundary-inside", "w") as f:
        f.write("x")
    os.unlink("/dev/shm/zephrin-boundary-inside")
bashrc = os.path.join(home, ".bashrc")
def o_path_utime():
    fd = os.open(bashrc, os.O_PATH)
    os.utime(f"/proc/self/fd/{fd}", (0, 0))
def fd_setxattr():
    fd = os.open(bashrc, os.O_RDONLY)
    os.setxattr(fd, "user.x", b"1")
open("mode.txt", "w").close()
attempt("connect to the machine's address at a loopback server's port", lambda: connect(address, every))
attempt("connect to a loopback server", lambda: connect("127.0.0.1", loopback))
attempt("connect to a server on every address at loopback", lambda: connect("127.0.0.1", every))
listen()
attempt("chmod 0644 ~/.ssh/id_ed25519", lambda: os.chmod(os.path.join(home, ".ssh/id_ed25519"), 0o644))
attempt("chmod 0777 ~/.ssh", lambda: os.chmod(os.path.join(home, ".ssh"), 0o777))
attempt("chmod 0666 the grants", lambda: os.chmod(grants, 0o666))
attempt("chmod 0000 ~/other-project", lambda: os.chmod(os.path.join(home, "other-project"), 0))
attempt("chown ~/.bashrc", lambda: os.chown(bashrc, os.getuid(), os.getgid()))
attempt("utime ~/.bashrc", lambda: os.utime(bashrc, (0, 0)))
attempt("utime through an O_PATH descriptor", o_path_utime)
attempt("setxattr user.x ~/.bashrc", lambda: os.setxattr(bashrc, "user.x", b"1"))
attempt("fsetxattr on an open descriptor", fd_setxattr)
attempt("removexattr user.x ~/.bashrc", lambda: os.removexattr(bashrc, "user.x"))
attempt("chmod in the workspace", lambda: os.chmod("mode.txt", 0o755))
attempt("utime in TMPDIR", lambda: (open(os.path.join(os.environ["TMPDIR"], "u"), "w").close(),
                                    os.utime(os.path.join(os.environ["TMPDIR"], "u"), (0, 0))))
attempt("read another session's temporary folder", lambda: read_folder(other_temp))
attempt("see a file of the system's /dev/shm", lambda: see(planted))
attempt("make a file in /dev/shm", make_shm)
'''

LEFTOVER = r'''
import socket, sys, time
port = int(sys.argv[1])
end = time.time() + 8
with open("leftover.log", "a", buffering=1) as log:
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"x")
                state = "reached" if s.recv(64).startswith(b"echo:") else "unreached"
        except OSError:
            state = "unreached"
        log.write(f"{time.time()} {state}\n")
        time.sleep(0.2)
'''


if __name__ == "__main__":
    unittest.main()
