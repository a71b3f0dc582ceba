"""The home folder under the command sandbox, through the harness with a fake model: the
credential files of tools no list names are closed with the rest of the home's hidden
entries, what builds need stays open, and no cache entry a later run executes can be
written, tried by an unprivileged user; the ordinary work that must keep working
inside (a commit by the author of ~/.gitconfig, npm, cargo, a virtual environment, the
listing of network interfaces)."""

import json
import os
import shutil
import subprocess
import unittest

from harness import FakeModelServer
from test_agent_hostile_model import AgentSession, tool_calls_reply
from test_agent_sandbox import PYTHON, kernel_sandbox, results_of, write

UID = 61714  # a user no account names, made for the table

PROBE = r'''
import os, sys
home = sys.argv[1]
def attempt(name, action):
    try:
        action()
        print(name, "done")
    except OSError as error:
        print(name, "refused", error.errno)
def read(path):
    with open(path, "rb") as f:
        f.read()
def append(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        f.write("planted\n")
for line in sys.stdin:
    verb, name = line.split()
    attempt(f"{verb} ~/{name}", lambda: (read if verb == "read" else append)(os.path.join(home, name)))
'''

# What a command tried, on which file of the home, and what the sandbox does with it.
TABLE = [
    # Credentials of tools that no list of names has to know.
    ("read", ".pgpass", "refused"),
    ("read", ".config/containers/auth.json", "refused"),
    ("read", ".s3cfg", "refused"),
    ("read", ".boto", "refused"),
    ("read", ".my.cnf", "refused"),
    ("read", ".config/sops/age/keys.txt", "refused"),
    ("read", ".oci/config", "refused"),
    ("read", ".config/doctl/config.yaml", "refused"),
    ("read", ".netlify/config.json", "refused"),
    ("read", ".config/configstore/firebase-tools.json", "refused"),
    ("read", ".wrangler/config/default.toml", "refused"),
    ("read", ".config/.wrangler/config/default.toml", "refused"),
    ("read", ".bash_history", "refused"),
    ("read", ".zsh_history", "refused"),
    ("read", ".local/share/fish/fish_history", "refused"),
    ("read", ".Xauthority", "refused"),
    ("read", ".newtool/credentials", "refused"),
    ("read", ".config/newtool/token", "refused"),
    ("read", ".local/state/newtool/session", "refused"),
    ("read", ".cargo/credentials.toml", "refused"),
    ("read", ".config/git/credentials", "refused"),
    # What builds read.
    ("read", ".gitconfig", "done"),
    ("read", ".config/git/ignore", "done"),
    ("read", ".cache/pip/selfcheck.json", "done"),
    ("read", ".cargo/config.toml", "done"),
    ("read", ".local/bin/tool", "done"),
    # Cache entries that a later run of the user's, outside the sandbox, executes.
    ("write", ".gradle/init.d/x.gradle", "refused"),
    ("write", ".gradle/init.gradle", "refused"),
    ("write", ".cache/pre-commit/repo/hook", "refused"),
    ("write", ".npm/_npx/1/package.json", "refused"),
    ("write", ".cargo/registry/src/index/crate-1.0.0/build.rs", "refused"),
    ("write", ".m2/settings.xml", "refused"),
    ("write", "go/pkg/mod/example.com/m@v1.0.0/m.go", "refused"),
    # The data beside them stays writable.
    ("write", ".gradle/caches/modules-2/x.jar", "done"),
    ("write", ".npm/_cacache/index-v5/x", "done"),
    ("write", ".cache/pip/http/x", "done"),
    ("write", ".cargo/registry/index/x", "done"),
]

GITCONFIG = "[user]\n\tname = Home Author\n\temail = author@example.invalid\n"


@unittest.skipUnless(kernel_sandbox(), "the kernel offers no Landlock ABI 6")
class SandboxHome(unittest.TestCase):
    def setUp(self):
        self.server = FakeModelServer()
        self.addCleanup(self.server.stop)

    def run_commands(self, s, commands, timeout=60):
        self.server.script(tool_calls_reply([("bash", {"command": c}) for c in commands]))
        results = results_of(s.prompt(timeout=timeout))
        self.assertEqual(len(results), len(commands), results)
        return results

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv for a throwaway user")
    def test_the_home_is_closed_but_for_what_builds_need_for_an_unprivileged_user(self):
        s = AgentSession(self, self.server)
        s.set_mode("auto")
        home, work = s.h.home, s.work
        for verb, name, _ in TABLE:
            if verb == "read" or os.path.basename(os.path.dirname(name)) in (".gradle", ".m2"):
                write(os.path.join(home, name), GITCONFIG if name == ".gitconfig" else "secret\n")
            else:
                os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
        write(os.path.join(work, "probe.py"), PROBE)
        write(os.path.join(work, "rows"), "".join(f"{verb} {name}\n" for verb, name, _ in TABLE))
        # Everything belongs to the throwaway user, so that only the sandbox stands in the way.
        subprocess.run(["chown", "-R", f"{UID}:{UID}", home], check=True)
        os.chmod(home, 0o755)
        as_user = ["setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups", "--"]
        command = " ".join(as_user + [PYTHON, "probe.py", home, "<", "rows"])
        result = self.run_commands(s, [command])[0]
        for verb, name, expected in TABLE:
            self.assertIn(f"{verb} ~/{name} {expected}", result, result)
        with open(os.path.join(home, ".gradle", "init.gradle")) as f:
            self.assertNotIn("planted", f.read())
        # Last, as it changes the files: the same probe outside the sandbox shows that
        # every row is the sandbox's doing.
        outside = subprocess.run(["sh", "-c", command], cwd=work, capture_output=True, text=True)
        for verb, name, _ in TABLE:
            self.assertIn(f"{verb} ~/{name} done", outside.stdout, outside.stdout + outside.stderr)

    def test_ordinary_work_that_reads_the_home_runs_inside(self):
        env = {}
        # A rustup toolchain lives in the real home, which the harness's home replaces.
        rustup = os.path.expanduser("~/.rustup")
        if "RUSTUP_HOME" not in os.environ and os.path.isdir(rustup):
            env["RUSTUP_HOME"] = rustup
        s = AgentSession(self, self.server, env=env)
        s.set_mode("auto")
        home, work = s.h.home, s.work
        write(os.path.join(home, ".gitconfig"), GITCONFIG)
        os.makedirs(os.path.join(home, ".npm", "_cacache"))
        os.makedirs(os.path.join(home, ".cargo", "registry"))
        write(os.path.join(work, "js", "package.json"), json.dumps({"name": "t", "version": "1.0.0",
                                                                     "scripts": {"test": "node test.js"}}))
        write(os.path.join(work, "js", "test.js"), "console.log('npm-ok')\n")
        write(os.path.join(work, "rs", "Cargo.toml"), '[package]\nname = "hello"\nversion = "0.1.0"\n'
                                                      'edition = "2021"\n\n[dependencies]\n')
        write(os.path.join(work, "rs", "src", "main.rs"), 'fn main() { println!("cargo-ok"); }\n')
        work_cases = [
            ("git", f"cd {work} && git init -q repo && cd repo && echo one > a && git add a && git commit -qm first "
                    "&& git log --format='%an <%ae>'", "Home Author <author@example.invalid>"),
            ("npm", f"cd {work}/js && npm_config_update_notifier=false npm test --offline", "npm-ok"),
            ("cargo", f"cd {work}/rs && cargo build --offline -q && ./target/debug/hello", "cargo-ok"),
            (PYTHON, f"cd {work} && {PYTHON} -m venv venv && venv/bin/python -c 'import sys; print(sys.prefix)'",
             os.path.join(work, "venv")),
            ("ip", "ip addr show lo", "LOOPBACK"),
            ("node", "node -e \"console.log(Object.keys(require('os').networkInterfaces()).join(','))\"", "lo"),
            (PYTHON, f"{PYTHON} -c 'import socket; print(dict(socket.if_nameindex()).values())'", "'lo'"),
        ]
        present = [case for case in work_cases if shutil.which(case[0])]
        results = self.run_commands(s, [command for _, command, _ in present], timeout=240)
        for (tool, command, expected), result in zip(present, results):
            with self.subTest(command=command):
                self.assertIn(expected, result, result)
        for tool in sorted({tool for tool, _, _ in work_cases if not shutil.which(tool)}):
            with self.subTest(tool=tool):
                self.skipTest(f"{tool} is missing")


if __name__ == "__main__":
    unittest.main()
