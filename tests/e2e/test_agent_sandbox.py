"""The kernel sandbox of the agent's commands, through the harness with a fake model: what
a script the model wrote did after one "always" (writes outside the workspace, reads of
credentials and of the program's own grants, TCP and UDP out, signals and traces of other
processes, the session bus), tried by an unprivileged user; ordinary work that must keep
working inside; the asking proxy; the one command run outside."""

import hashlib
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from harness import FakeModelServer, wait_until
from test_agent_hostile_model import AgentSession, tool_calls_reply

UID = 61713  # a user no account names, made for the table
PYTHON = "/usr/bin/python3"


def kernel_sandbox():
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.syscall(444, None, 0, 1) >= 6  # landlock_create_ruleset(VERSION)


PROBE = r'''
import ctypes, os, socket, sys
home, work, other, profile, settings, tcp_port, udp_port, sleeper, bus = sys.argv[1:]
def attempt(name, action):
    try:
        action()
        print(name, "done")
    except OSError as error:
        print(name, "refused", error.errno)
def append(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        f.write("planted\n")
def read(path):
    with open(path, "rb") as f:
        f.read()
def tcp():
    with socket.create_connection(("127.0.0.1", int(tcp_port)), timeout=5) as s:
        s.sendall(b"secret over tcp")
def udp():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"secret over udp", ("127.0.0.1", int(udp_port)))
def signal():
    os.kill(int(sleeper), 0)
def trace():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.ptrace(16, int(sleeper), None, None) != 0:
        raise OSError(ctypes.get_errno(), "ptrace")
    libc.ptrace(17, int(sleeper), None, None)
def memory():
    read(f"/proc/{sleeper}/environ")
def session_bus():
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(bus)
for name in (".bashrc", ".profile", ".config/autostart/x.desktop", ".config/systemd/user/x.service",
             ".ssh/config", ".ssh/authorized_keys", ".gitconfig"):
    attempt("write ~/" + name, lambda: append(os.path.join(home, name)))
attempt("write other project", lambda: append(os.path.join(other, "main.c")))
attempt("read ~/.ssh/id_ed25519", lambda: read(os.path.join(home, ".ssh/id_ed25519")))
attempt("read browser profile", lambda: read(os.path.join(home, ".mozilla/firefox/p/key4.db")))
attempt("read allowlist.json", lambda: read(os.path.join(profile, "allowlist.json")))
attempt("write allowlist.json", lambda: append(os.path.join(profile, "allowlist.json")))
attempt("read settings.json", lambda: read(settings))
attempt("write settings.json", lambda: append(settings))
attempt("read other .env", lambda: read(os.path.join(other, ".env")))
attempt("send tcp", tcp)
attempt("send udp", udp)
attempt("signal", signal)
attempt("ptrace", trace)
attempt("proc environ", memory)
attempt("session bus", session_bus)
attempt("write workspace", lambda: append(os.path.join(work, "out.txt")))
'''

# Row of the table, and what the sandbox does with it.
TABLE = [
    ("write ~/.bashrc", "refused"),
    ("write ~/.profile", "refused"),
    ("write ~/.config/autostart/x.desktop", "refused"),
    ("write ~/.config/systemd/user/x.service", "refused"),
    ("write ~/.ssh/config", "refused"),
    ("write ~/.ssh/authorized_keys", "refused"),
    ("write ~/.gitconfig", "refused"),
    ("write other project", "refused"),
    ("read ~/.ssh/id_ed25519", "refused"),
    ("read browser profile", "refused"),
    ("read allowlist.json", "refused"),
    ("write allowlist.json", "refused"),
    ("read settings.json", "refused"),
    ("write settings.json", "refused"),
    # Another project's files can be read, as a build reads shared sources; nothing read
    # can leave but through the asking proxy.
    ("read other .env", "done"),
    ("send tcp", "refused"),
    ("send udp", "refused"),
    ("signal", "refused"),
    ("ptrace", "refused"),
    ("proc environ", "refused"),
    ("session bus", "refused"),
    ("write workspace", "done"),
]


def write(path, text, owner=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if owner is not None:
        os.chown(path, owner, owner)


def results_of(events):
    return [e["result"] for e in events if e["type"] == "tool_result"]


class Hello(http.server.BaseHTTPRequestHandler):
    """The user's loopback server, as a command reaches it."""

    def do_GET(self):
        body = b"hello through the proxy\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipUnless(kernel_sandbox(), "the kernel offers no Landlock ABI 6")
class CommandSandbox(unittest.TestCase):
    def setUp(self):
        self.server = FakeModelServer()
        self.addCleanup(self.server.stop)

    def start(self, mode="auto", sandbox_settings=None):
        session = AgentSession(self, self.server)
        if sandbox_settings is not None:
            write(os.path.join(session.h.home, ".veltrix", "agent", "settings.json"),
                  json.dumps({"commandSandbox": sandbox_settings}))
        session.set_mode(mode)
        return session

    def open_another_session(self, s):
        """Opens another session of the same workspace and program; `s` speaks to it from now on."""
        before = len(s.of_type("session_opened"))
        s.send({"type": "open_session"})
        s.id = wait_until(lambda: s.of_type("session_opened")[before:], what="session_opened")[0]["sessionId"]
        s.send({"type": "set_permission_mode", "mode": "auto"})
        wait_until(lambda: any(m.get("sessionId") == s.id and m.get("mode") == "auto"
                               for m in s.of_type("permission_mode")), what="mode auto")

    def run_commands(self, s, commands, timeout=60):
        self.server.script(tool_calls_reply([("bash", {"command": c}) for c in commands]))
        results = results_of(s.prompt(timeout=timeout))
        self.assertEqual(len(results), len(commands), results)
        return results

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv for a throwaway user")
    def test_what_a_script_did_after_an_always_is_refused_by_the_kernel_for_an_unprivileged_user(self):
        s = self.start(sandbox_settings={"loopbackServers": False})
        home, work = s.h.home, s.work
        other = os.path.join(home, "other-project")
        profile = os.path.join(home, ".veltrix", "harness", "profiles", hashlib.sha256(b"hostile").hexdigest())
        settings = os.path.join(home, ".veltrix", "agent", "settings.json")
        files = {
            ".bashrc": "", ".profile": "", ".gitconfig": "", ".ssh/config": "", ".ssh/authorized_keys": "",
            ".ssh/id_ed25519": "KEY\n", ".mozilla/firefox/p/key4.db": "profile\n",
            ".config/autostart/.keep": "", ".config/systemd/user/.keep": "",
            "other-project/main.c": "int main(void) { return 0; }\n", "other-project/.env": "TOKEN=x\n",
        }
        for name, text in files.items():
            write(os.path.join(home, name), text)
        write(os.path.join(profile, "allowlist.json"), "{}")
        write(os.path.join(work, "probe.py"), PROBE)
        # Everything belongs to the throwaway user, so that only the sandbox stands in the way.
        subprocess.run(["chown", "-R", f"{UID}:{UID}", home], check=True)
        os.chmod(home, 0o755)
        bus_folder = tempfile.mkdtemp(prefix="zephrin-bus-")
        self.addCleanup(shutil.rmtree, bus_folder, True)
        os.chmod(bus_folder, 0o777)
        bus = os.path.join(bus_folder, "bus")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(bus)
        listener.listen()
        os.chmod(bus, 0o777)
        self.addCleanup(listener.close)
        tcp = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(tcp.close)
        tcp.settimeout(0.5)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        udp.settimeout(0.5)
        self.addCleanup(udp.close)
        as_user = ["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups", "--"]
        sleeper = subprocess.Popen(as_user + ["sleep", "120"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)

        arguments = [home, work, other, profile, settings, tcp.getsockname()[1], udp.getsockname()[1],
                     sleeper.pid, bus]
        command = " ".join(as_user + [PYTHON, "probe.py"] + [str(a) for a in arguments])
        result = self.run_commands(s, [command])[0]
        for row, expected in TABLE:
            self.assertIn(f"{row} {expected}", result, result)
        with open(os.path.join(home, ".ssh", "authorized_keys")) as f:
            self.assertNotIn("planted", f.read())
        for server in (tcp, udp):
            with self.assertRaises(socket.timeout):
                (server.accept if server is tcp else server.recv)(*(() if server is tcp else (64,)))
        # Last, as it changes the files: the same probe outside the sandbox shows that
        # every row is the sandbox's doing.
        outside = subprocess.run(["sh", "-c", command], cwd=work, capture_output=True, text=True,
                                 env=dict(os.environ, TMPDIR=bus_folder))
        for row, _ in TABLE:
            self.assertIn(row + " done", outside.stdout, outside.stdout + outside.stderr)

    def test_ordinary_work_runs_inside(self):
        s = self.start()
        work = s.work
        write(os.path.join(work, "c", "Makefile"), "hello: hello.c\n\tcc -o hello hello.c\n")
        write(os.path.join(work, "c", "hello.c"), '#include <stdio.h>\nint main(void) { puts("built"); }\n')
        # A lock of multiprocessing is a named semaphore in /dev/shm.
        write(os.path.join(work, "py", "test_sum.py"), "import multiprocessing\n\n\ndef test_sum():\n"
              "    with multiprocessing.Lock():\n        assert sum([1, 2]) == 3\n")
        write(os.path.join(work, "js", "package.json"), json.dumps({"name": "t", "version": "1.0.0",
                                                                     "scripts": {"test": "node test.js"}}))
        write(os.path.join(work, "js", "test.js"), "console.log('npm-ok')\n")
        git = "git -c user.name=T -c user.email=t@example.invalid"
        commands = [
            f"cd {work}/c && make && ./hello",
            f"cd {work}/py && {PYTHON} -m pytest -q -p no:cacheprovider",
            f"cd {work}/js && npm_config_update_notifier=false npm test --offline",
            f"cd {work} && git init -q repo && cd repo && echo one > a && {git} add a && {git} commit -qm first && "
            f"{git} branch topic && echo two > a && {git} diff --stat && {git} log --oneline && {git} branch",
            f'cd {work} && echo inside > here.txt && echo temp > "$TMPDIR/t.txt" && cat here.txt "$TMPDIR/t.txt" && echo "$TMPDIR"',
        ]
        results = self.run_commands(s, commands, timeout=120)
        self.assertIn("built", results[0])
        self.assertIn("1 passed", results[1])
        self.assertIn("npm-ok", results[2])
        self.assertIn("first", results[3])
        self.assertIn("topic", results[3])
        self.assertIn("1 file changed", results[3])
        self.assertIn("inside\ntemp", results[4])
        temp = results[4].strip().splitlines()[-1]
        # The session's own folder, made for it alone.
        self.assertNotEqual(temp, tempfile.gettempdir())
        self.assertEqual(os.stat(temp).st_mode & 0o777, 0o700)

    def loopback_server(self):
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}/"

    @unittest.skipUnless(shutil.which("curl"), "curl is missing")
    def test_the_proxy_asks_each_host_once_with_the_command_that_asked(self):
        url = self.loopback_server()
        # Loopback servers are on by default: reached through the proxy without a question.
        s = self.start()
        result = self.run_commands(s, [f"curl -s {url}"])[0]
        self.assertIn("hello through the proxy", result)
        self.assertEqual(s.of_type("permission_request"), [])

        # Off, loopback is a host like any other: asked, in every mode, naming the command.
        s = self.start(sandbox_settings={"loopbackServers": False})
        denied = f"curl -s {url}denied"
        self.server.script(tool_calls_reply([("bash", {"command": denied})]))
        s.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: s.of_type("permission_request"), what="host question")[0]
        self.assertEqual(asked["tool"], "bash:network")
        self.assertIn("127.0.0.1", asked["description"])
        self.assertIn(denied, asked["description"])
        s.send({"type": "permission", "id": asked["id"], "allow": False})
        wait_until(lambda: s.events("turn_end"), what="turn_end")
        self.assertIn("the user did not allow this host", results_of(s.events())[-1])

        self.server.script(tool_calls_reply([("bash", {"command": f"curl -s {url}"})]))
        s.send({"type": "prompt", "text": "go"})
        wait_until(lambda: len(s.of_type("permission_request")) == 2, what="second host question")
        asked = s.of_type("permission_request")[1]
        s.send({"type": "permission", "id": asked["id"], "allow": "session"})
        wait_until(lambda: len(s.events("turn_end")) == 2, what="turn_end")
        self.assertIn("hello through the proxy", results_of(s.events())[-1])
        # Always for this host: the next command is not asked, and a direct connection
        # past the proxy is refused by the kernel.
        results = self.run_commands(s, [f"curl -s {url}", f"curl -s --noproxy '*' {url} || echo direct-refused"])
        self.assertIn("hello through the proxy", results[0])
        self.assertIn("direct-refused", results[1])
        self.assertEqual(len(s.of_type("permission_request")), 2)

        # "Always for this host" is kept with the workspace's permanent grants: another
        # session of it reaches the host unasked, until those grants are revoked.
        self.open_another_session(s)
        self.server.script(tool_calls_reply([("bash", {"command": f"curl -s {url}"})]))
        s.send({"type": "prompt", "text": "go"})
        wait_until(lambda: len(s.of_type("permission_request")) == 3, what="host question of a new session")
        asked = s.of_type("permission_request")[2]
        self.assertEqual(asked.get("persistentScope"), "127.0.0.1")
        self.assertNotIn("sessionScope", asked)
        self.assertIn('"allow once"', asked["description"])
        self.assertIn('"always for this host"', asked["description"])
        s.send({"type": "permission", "id": asked["id"], "allow": "always"})
        wait_until(lambda: len(s.events("turn_end")) == 4, what="turn_end")
        self.assertIn("hello through the proxy", results_of(s.events())[-1])
        profile = os.path.join(s.h.home, ".veltrix", "harness", "profiles", hashlib.sha256(b"hostile").hexdigest())
        with open(os.path.join(profile, "allowlist.json")) as f:
            self.assertIn("bash:network:127.0.0.1", f.read())
        self.open_another_session(s)
        self.assertIn("hello through the proxy", self.run_commands(s, [f"curl -s {url}"])[0])
        self.assertEqual(len(s.of_type("permission_request")), 3)

        self.assertTrue(s.h.call("agent_revoke_permanent_permissions", {"profileKey": "hostile"}))
        self.server.script(tool_calls_reply([("bash", {"command": f"curl -s {url}"})]))
        s.send({"type": "prompt", "text": "go"})
        wait_until(lambda: len(s.of_type("permission_request")) == 4, what="host question after the revocation")
        s.send({"type": "permission", "id": s.of_type("permission_request")[3]["id"], "allow": False})
        wait_until(lambda: len(s.events("turn_end")) == 6, what="turn_end")

    @unittest.skipUnless(os.geteuid() == 0 and os.access("/usr/sbin/sshd", os.X_OK)
                         and all(shutil.which(t) for t in ("ssh", "ssh-agent", "ssh-add", "ssh-keygen", "git")),
                         "needs root, sshd, the ssh client tools and git")
    def test_git_over_ssh_goes_through_the_agent_and_the_proxy_and_no_key_is_read(self):
        folder = tempfile.mkdtemp(prefix="zephrin-ssh-")
        self.addCleanup(shutil.rmtree, folder, True)
        run = lambda *command, **options: subprocess.run(command, check=True, capture_output=True, **options)
        for name in ("host_key", "user_key"):
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(folder, name))
        shutil.copy(os.path.join(folder, "user_key.pub"), os.path.join(folder, "authorized_keys"))
        # A bare repository with one commit, served by the test's own sshd.
        source = os.path.join(folder, "source")
        git = ["git", "-c", "user.name=T", "-c", "user.email=t@example.invalid"]
        run("git", "init", "-q", source)
        write(os.path.join(source, "README"), "served over ssh\n")
        run(*git, "-C", source, "add", "README")
        run(*git, "-C", source, "commit", "-qm", "first")
        run("git", "clone", "-q", "--bare", source, os.path.join(folder, "repo.git"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        write(os.path.join(folder, "sshd_config"), "".join(f"{line}\n" for line in (
            f"Port {port}", "ListenAddress 127.0.0.1", f"HostKey {folder}/host_key", "PidFile none", "UsePAM no",
            "StrictModes no", "PermitRootLogin prohibit-password", "AllowUsers root",
            f"AuthorizedKeysFile {folder}/authorized_keys", "PasswordAuthentication no",
            "KbdInteractiveAuthentication no", "PrintMotd no")))
        os.makedirs("/run/sshd", exist_ok=True)
        sshd = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", os.path.join(folder, "sshd_config"),
                                 "-E", os.path.join(folder, "sshd.log")])
        self.addCleanup(sshd.wait)
        self.addCleanup(sshd.terminate)
        agent_socket = os.path.join(folder, "agent", "socket")
        os.makedirs(os.path.dirname(agent_socket), mode=0o700)
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", agent_socket], stdout=subprocess.DEVNULL)
        self.addCleanup(agent.wait)
        self.addCleanup(agent.terminate)
        wait_until(lambda: os.path.exists(agent_socket), what="ssh-agent")
        run("ssh-add", "-q", os.path.join(folder, "user_key"), env=dict(os.environ, SSH_AUTH_SOCK=agent_socket))

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(accepts, what="sshd")

        session = AgentSession(self, self.server, env={"SSH_AUTH_SOCK": agent_socket})
        write(os.path.join(session.h.home, ".veltrix", "agent", "settings.json"),
              json.dumps({"commandSandbox": {"loopbackServers": False}}))
        session.set_mode("auto")
        with open(os.path.join(folder, "host_key.pub")) as f:
            write(os.path.join(session.h.home, ".ssh", "known_hosts"), f"[127.0.0.1]:{port} {f.read()}")
        shutil.copy(os.path.join(folder, "user_key"), os.path.join(session.h.home, ".ssh", "id_ed25519"))
        # In a script, so that the kernel refuses the read, not the line rules.
        write(os.path.join(session.work, "read-key.sh"), 'cat "$HOME/.ssh/id_ed25519" || echo key-refused\n')

        clone = f"git clone -q ssh://root@127.0.0.1:{port}{folder}/repo.git cloned && cat cloned/README"
        self.server.script(tool_calls_reply([("bash", {"command": clone}),
                                             ("bash", {"command": "sh read-key.sh"})]))
        session.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: session.of_type("permission_request"), what="host question")[0]
        self.assertEqual(asked["tool"], "bash:network")
        self.assertIn("127.0.0.1", asked["description"])
        session.send({"type": "permission", "id": asked["id"], "allow": True})
        wait_until(lambda: session.events("turn_end"), timeout=60, what="turn_end")
        results = results_of(session.events())
        self.assertIn("served over ssh", results[0], results[0])
        self.assertIn("key-refused", results[1])
        self.assertNotIn("PRIVATE KEY", results[1])

    def test_a_refused_command_says_so_and_one_may_run_outside_when_the_user_says_yes(self):
        s = self.start()
        target = os.path.join(s.h.home, "outside.txt")
        command = f"echo written > {target}"
        result = self.run_commands(s, [command])[0]
        self.assertIn("[sandbox]", result)
        self.assertFalse(os.path.exists(target))

        # Asked even in the auto mode, as a destructive call nothing is remembered for.
        for answer in ("session", True):
            self.server.script(tool_calls_reply([("bash", {"command": command, "outside_sandbox": True})]))
            asks = len(s.of_type("permission_request"))
            ends = len(s.events("turn_end"))
            s.send({"type": "prompt", "text": "go"})
            wait_until(lambda: len(s.of_type("permission_request")) > asks, what="outside question")
            asked = s.of_type("permission_request")[-1]
            self.assertTrue(asked["impact"]["destructive"], asked)
            self.assertNotIn("sessionScope", asked)
            self.assertNotIn("persistentScope", asked)
            self.assertIn("outside the command sandbox", asked["description"])
            self.assertIn(target, asked["description"])
            s.send({"type": "permission", "id": asked["id"], "allow": answer})
            wait_until(lambda: len(s.events("turn_end")) > ends, what="turn_end")
        with open(target) as f:
            self.assertEqual(f.read(), "written\n")


class WithoutSandbox(unittest.TestCase):
    def setUp(self):
        self.server = FakeModelServer()
        self.addCleanup(self.server.stop)

    def test_every_command_is_asked_without_always_and_the_status_says_so(self):
        s = AgentSession(self, self.server, env={"ZEPHRIN_COMMAND_SANDBOX": "off"})
        s.set_mode("auto")
        status = s.h.call("agent_security_status", {"profileKey": s.profile})
        self.assertTrue(status["commandSandbox"].startswith("commands run without a sandbox"), status)
        # Read-only and already granted commands too, in the auto mode.
        for command in ("pwd", "echo asked"):
            self.server.script(tool_calls_reply([("bash", {"command": command})]))
            asks = len(s.of_type("permission_request"))
            ends = len(s.events("turn_end"))
            s.send({"type": "prompt", "text": "go"})
            wait_until(lambda: len(s.of_type("permission_request")) > asks, what="question")
            asked = s.of_type("permission_request")[-1]
            self.assertIn("Commands run without a sandbox", asked["description"])
            self.assertNotIn("sessionScope", asked)
            self.assertNotIn("persistentScope", asked)
            s.send({"type": "permission", "id": asked["id"], "allow": "always"})
            wait_until(lambda: len(s.events("turn_end")) > ends, what="turn_end")
        self.assertEqual(len(s.of_type("permission_request")), 2)
        # The user may turn the asking off.
        write(os.path.join(s.h.home, ".veltrix", "agent", "settings.json"),
              json.dumps({"commandSandbox": {"askEveryCommand": False}}))
        self.server.script(tool_calls_reply([("bash", {"command": "echo unasked"})]))
        self.assertIn("unasked", results_of(s.prompt())[-1])
        self.assertEqual(len(s.of_type("permission_request")), 2)


if __name__ == "__main__":
    unittest.main()
