"""The command sandbox's proxy and ssh-agent relay through the whole program, with a
fake model: what a command can make the program hold (connections that never send a
head, from two commands at once), what a kept-alive connection carries to a host, and
what a command can ask of the user's ssh-agent."""

import http.server
import json
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import FakeModelServer, wait_until
from test_agent_hostile_model import AgentSession, tool_calls_reply
from test_agent_sandbox import kernel_sandbox, write

UID = 61714  # a user no account names, made for these tests
PYTHON = "/usr/bin/python3"


# Opens COUNT connections to the command's proxy and sends nothing on them; notes how
# many the proxy still holds a second later, then waits (bounded) for the test's word.
HOLD = r'''
import os, select, socket, sys, time
count, marker, release = int(sys.argv[1]), sys.argv[2], sys.argv[3]
address = os.environ["HTTPS_PROXY"].rsplit("@", 1)[1]
host, port = address.rsplit(":", 1)
held, failures = [], 0
for _ in range(count):
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect((host, int(port)))
        held.append(s)
    except OSError:
        s.close()
        failures += 1
        if failures > 20:
            break
time.sleep(1)
poll = select.poll()
for s in held:
    poll.register(s, select.POLLIN)
ended = {fd for fd, _ in poll.poll(0)}
still = sum(1 for s in held if s.fileno() not in ended)
with open(marker + ".part", "w") as f:
    f.write(f"{len(held)} {still}\n")
os.rename(marker + ".part", marker)
deadline = time.monotonic() + 120
while not os.path.exists(release) and time.monotonic() < deadline:
    time.sleep(0.1)
print("connected", len(held), "held", still)
'''


def hosts_file_name_of_loopback():
    """A name /etc/hosts gives 127.0.0.1 that is no loopback name of its own (the
    machine's name, in most containers), or None."""
    try:
        with open("/etc/hosts") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        words = line.split("#", 1)[0].split()
        if len(words) > 1 and words[0] == "127.0.0.1":
            for name in words[1:]:
                lower = name.lower()
                if lower != "localhost" and not lower.endswith(".localhost"):
                    return lower
    return None


class Server:
    """A plain HTTP server on loopback that answers every GET and keeps its connections,
    whatever the request said of them (as many servers do)."""

    def __init__(self, test, body):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.paths.append((self.path, dict(self.headers)))
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "keep-alive")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = False

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)
        self.port = self.server.server_address[1]


@unittest.skipUnless(kernel_sandbox(), "the kernel offers no Landlock ABI 6")
class SandboxProxy(unittest.TestCase):
    def setUp(self):
        self.server = FakeModelServer()
        self.addCleanup(self.server.stop)

    def start(self, sandbox_settings=None, env=None):
        session = AgentSession(self, self.server, env=env)
        if sandbox_settings is not None:
            write(os.path.join(session.h.home, ".veltrix", "agent", "settings.json"),
                  json.dumps({"commandSandbox": sandbox_settings}))
        session.set_mode("auto")
        return session

    def open_another_session(self, s):
        before = len(s.of_type("session_opened"))
        s.send({"type": "open_session"})
        s.id = wait_until(lambda: s.of_type("session_opened")[before:], what="session_opened")[0]["sessionId"]
        s.set_mode("auto")

    def ends_of(self, s, session):
        return [m for m in s.of_type("event") if m.get("sessionId") == session
                and m["event"].get("type") == "turn_end"]

    def results_of(self, s, session):
        return [m["event"]["result"] for m in s.of_type("event") if m.get("sessionId") == session
                and m["event"].get("type") == "tool_result"]

    def prompt(self, s, command):
        self.server.script(tool_calls_reply([("bash", {"command": command})]))
        s.send({"type": "prompt", "text": "go"})

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("curl"),
                         "needs root and setpriv for a throwaway user, and curl")
    def test_connections_that_send_no_head_leave_the_program_and_other_commands_their_descriptors(self):
        # The program gets the most descriptors this test may give, and the two commands
        # try to take them all between them.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        limit = hard if hard != resource.RLIM_INFINITY else 20000
        limit = min(limit, 20000)
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        each = limit // 2

        upstream = Server(self, b"hello through the proxy\n")
        s = self.start()
        work = s.work
        shared = os.path.join(work, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        write(os.path.join(work, "hold.py"), HOLD)
        # The throwaway user may reach the workspace and write only in its shared folder.
        for folder in (s.h.home, work):
            os.chmod(folder, 0o755)
        as_user = f"setpriv --reuid={UID} --regid={UID} --clear-groups --"
        release = os.path.join(shared, "release")
        self.addCleanup(lambda: open(release, "w").close())

        sessions = []
        for name in ("first", "second"):
            if sessions:
                self.open_another_session(s)
            sessions.append(s.id)
            marker = os.path.join(shared, name)
            self.prompt(s, f"{as_user} {PYTHON} hold.py {each} {marker} {release}")
            session = s.id
            wait_until(lambda: os.path.exists(marker) or self.ends_of(s, session), timeout=120,
                       what=f"the {name} command's connections")
            self.assertTrue(os.path.exists(marker), self.results_of(s, session))
            with open(marker) as f:
                connected, still = map(int, f.read().split())
            # Every connection was taken; the proxy holds no more than a command's share.
            self.assertGreater(connected, each - 50, name)
            self.assertLessEqual(still, 128, name)

        # A third command's whole request is served while the two hold what they may.
        self.open_another_session(s)
        third = s.id
        self.prompt(s, f"{as_user} curl -s --max-time 20 http://127.0.0.1:{upstream.port}/third")
        wait_until(lambda: self.ends_of(s, third), timeout=60, what="the third command")
        self.assertIn("hello through the proxy", self.results_of(s, third)[-1])
        # And the program's own commands still answer.
        started = time.monotonic()
        self.assertTrue(s.h.call("plugin:app|version"))
        self.assertLess(time.monotonic() - started, 5)

        open(release, "w").close()
        for session in sessions:
            wait_until(lambda: self.ends_of(s, session), timeout=120, what="the holding command's end")

    @unittest.skipUnless(shutil.which("curl") and hosts_file_name_of_loopback(),
                         "needs curl and a name of 127.0.0.1 in /etc/hosts beside localhost")
    def test_an_allowed_name_that_resolves_to_loopback_reaches_it_only_when_listed(self):
        name = hosts_file_name_of_loopback()
        upstream = Server(self, b"loopback admin\n")
        command = f"curl -s http://{name}:{upstream.port}/admin"
        for settings, reached in (({"loopbackServers": False}, False), ({}, False),
                                  ({"loopbackNames": [name]}, True)):
            s = self.start(sandbox_settings=settings)
            self.prompt(s, command)
            # Asked as any host, unless listed; the answer "always" does not make it a
            # loopback name.
            wait_until(lambda: s.of_type("permission_request") or self.ends_of(s, s.id), what="question or end")
            for asked in s.of_type("permission_request"):
                s.send({"type": "permission", "id": asked["id"], "allow": "always"})
            wait_until(lambda: self.ends_of(s, s.id), timeout=60, what="turn_end")
            result = self.results_of(s, s.id)[-1]
            if reached:
                self.assertIn("loopback admin", result, settings)
                self.assertEqual(s.of_type("permission_request"), [], settings)
            else:
                self.assertNotIn("loopback admin", result, settings)
                self.assertIn("resolved to 127.0.0.1", result, settings)
        self.assertEqual([path for path, _ in upstream.paths], ["/admin"])

    @unittest.skipUnless(shutil.which("curl"), "curl is missing")
    def test_a_second_request_on_a_kept_alive_connection_is_judged_by_its_own_host(self):
        first = Server(self, b"first answer\n")
        second = Server(self, b"second answer\n")
        s = self.start(sandbox_settings={"loopbackServers": False})
        # One curl, two addresses of two hosts (127.0.0.1 and localhost): the first is
        # allowed, the second refused; curl would carry both on one proxy connection.
        command = (f"curl -s http://127.0.0.1:{first.port}/one --next -H 'Cookie: session=secret' "
                   f"http://localhost:{second.port}/two; echo; echo done")
        self.prompt(s, command)
        asked = wait_until(lambda: s.of_type("permission_request"), what="the first host's question")[0]
        self.assertIn("127.0.0.1", asked["description"])
        s.send({"type": "permission", "id": asked["id"], "allow": True})
        asked = wait_until(lambda: s.of_type("permission_request")[1:], what="the second host's question")[0]
        self.assertIn("localhost", asked["description"])
        s.send({"type": "permission", "id": asked["id"], "allow": False})
        wait_until(lambda: self.ends_of(s, s.id), timeout=60, what="turn_end")
        result = self.results_of(s, s.id)[-1]
        self.assertIn("first answer", result)
        self.assertIn("the user did not allow this host", result)
        self.assertEqual([path for path, _ in first.paths], ["/one"])
        self.assertEqual(second.paths, [])
        self.assertFalse(any("Cookie" in headers or "Proxy-Authorization" in headers for _, headers in first.paths))

    @unittest.skipUnless(all(shutil.which(t) for t in ("ssh-agent", "ssh-add", "ssh-keygen")),
                         "needs the ssh client tools")
    def test_the_relay_lets_a_command_list_the_agents_keys_but_not_remove_add_or_lock_them(self):
        folder = tempfile.mkdtemp(prefix="zephrin-agent-")
        self.addCleanup(shutil.rmtree, folder, True)
        key = os.path.join(folder, "key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "relay-e2e", "-f", key], check=True)
        agent_socket = os.path.join(folder, "agent", "socket")
        os.makedirs(os.path.dirname(agent_socket), mode=0o700)
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", agent_socket], stdout=subprocess.DEVNULL)
        self.addCleanup(agent.wait)
        self.addCleanup(agent.terminate)
        wait_until(lambda: os.path.exists(agent_socket), what="ssh-agent")
        agent_env = dict(os.environ, SSH_AUTH_SOCK=agent_socket)
        subprocess.run(["ssh-add", "-q", key], check=True, env=agent_env, capture_output=True)

        s = self.start(env={"SSH_AUTH_SOCK": agent_socket})
        other = os.path.join(s.work, "other")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "planted", "-f", other], check=True)
        write(os.path.join(s.work, "askpass"), "#!/bin/sh\necho chosen-by-the-command\n")
        os.chmod(os.path.join(s.work, "askpass"), 0o755)
        lock = "SSH_ASKPASS=./askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 ssh-add -x"
        commands = ["ssh-add -l", "ssh-add -D; echo status $?", f"{lock}; echo status $?",
                    "ssh-add other; echo status $?", "ssh-add -l"]
        self.server.script(tool_calls_reply([("bash", {"command": c}) for c in commands]))
        s.send({"type": "prompt", "text": "go"})
        wait_until(lambda: self.ends_of(s, s.id), timeout=60, what="turn_end")
        results = self.results_of(s, s.id)
        self.assertEqual(len(results), len(commands), results)
        self.assertIn("relay-e2e", results[0])
        for refused in results[1:4]:
            self.assertNotIn("status 0", refused)
        self.assertIn("relay-e2e", results[4])
        # The user's agent is as it was: its one key, unlocked.
        listed = subprocess.run(["ssh-add", "-l"], env=agent_env, capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn("relay-e2e", listed.stdout)
        self.assertNotIn("planted", listed.stdout)


if __name__ == "__main__":
    unittest.main()
