"""The in-process agent through the harness against a model server that asks for what a
hostile model would: tool calls on FIFOs, an undo through a swapped link, commands that
wrap what the safety rules refuse, secrets, configuration that runs code, endless lines
and redirects to another host; and an abort in the middle of a streamed reply."""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import FakeModelServer, Harness, wait_until

PATH = "/api/v1/chat/completions"
SUDO_TEXT = ("Tavo non esegue comandi come amministratore. Completa questa operazione tramite un flusso di "
             "sistema dedicato.")
ENV_FILE_TEXT = "Tavo ha bloccato la lettura diretta di un file .env."
CREDENTIALS_TEXT = "Tavo ha bloccato l\u2019accesso diretto a credenziali o chiavi private."
KEY_LINES = ["b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
             "QyNTUxOQAAACDxv3LqV9Zq1mPXkT0fJ8aKc2n7YQ4bR6uWm3sH5eL0dQAAAJiN1rT2jda0"]


def event_line(delta, finish=None):
    return "data: " + json.dumps({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


def tool_calls_reply(calls):
    """A streamed reply asking for each (name, arguments) call in turn."""
    send = []
    for index, (name, arguments) in enumerate(calls):
        call = {"index": index, "id": f"call_{index}",
                "function": {"name": name, "arguments": json.dumps(arguments)}}
        send.append(event_line({"tool_calls": [call]}))
    send += [event_line({}, "tool_calls"), "data: [DONE]\n\n"]
    return {"path": PATH, "send": send}


class AgentSession:
    """One program with one hub connected to the fake model server and one open session."""

    def __init__(self, test, server, profile="hostile", env=None):
        self.server = server
        self.h = Harness(env=env)
        test.addCleanup(self.h.__exit__, None, None, None)
        self.profile = profile
        self.work = os.path.join(self.h.home, "work")
        os.makedirs(self.work)
        answer = self.h.call_raw("agent_connect", {"boxAddress": server.url, "token": "t", "cwd": self.work,
                                                   "profileKey": profile, "onMessage": {"__channel": 1}})
        test.assertIn("ok", answer)
        self.send({"type": "open_session"})
        opened = wait_until(lambda: self.of_type("session_opened"), what="session_opened")
        self.id = opened[0]["sessionId"]

    def send(self, message):
        if "sessionId" not in message and message["type"] != "open_session":
            message = dict(message, sessionId=self.id)
        self.h.call("agent_send", {"profileKey": self.profile, "message": message})

    def messages(self):
        return [m["payload"] for m in self.h.channel_messages(1)]

    def of_type(self, kind):
        return [m for m in self.messages() if m.get("type") == kind]

    def events(self, kind=None):
        found = [m["event"] for m in self.of_type("event")]
        return [e for e in found if kind is None or e.get("type") == kind]

    def set_mode(self, mode):
        self.send({"type": "set_permission_mode", "mode": mode})
        wait_until(lambda: any(m.get("mode") == mode for m in self.of_type("permission_mode")),
                   what=f"mode {mode}")

    def prompt(self, text="go", timeout=20):
        """Sends a prompt and waits for its turn_end; returns the events of that turn."""
        before = len(self.events())
        ends = len(self.events("turn_end"))
        self.send({"type": "prompt", "text": text})
        wait_until(lambda: len(self.events("turn_end")) > ends, timeout, "turn_end")
        return self.events()[before:]

    def saved_sessions(self):
        profile = os.path.join(self.h.home, ".veltrix", "harness", "profiles",
                               hashlib.sha256(self.profile.encode()).hexdigest())
        found = []
        for path in glob.glob(os.path.join(profile, "sessions", "**", "*.json"), recursive=True):
            with open(path, errors="replace") as f:
                text = f.read()
            if self.id in text:
                found.append(json.loads(text))
        return found


class HostileModel(unittest.TestCase):
    def setUp(self):
        self.server = FakeModelServer()
        self.addCleanup(self.server.stop)

    def start(self, mode=None, env=None):
        session = AgentSession(self, self.server, env=env)
        if mode:
            session.set_mode(mode)
        return session

    def test_file_tools_and_the_undo_capture_refuse_a_fifo_without_waiting(self):
        s = self.start("auto")
        os.mkfifo(os.path.join(s.work, "pipe"))
        with open(os.path.join(s.work, "notes.txt"), "w") as f:
            f.write("needle\n")
        os.mkfifo(os.path.join(s.work, ".ignore"))
        self.server.script(tool_calls_reply([
            ("write_file", {"path": "pipe", "content": "x"}),
            ("edit_file", {"path": "pipe", "old_string": "a", "new_string": "b"}),
            ("read_file", {"path": "pipe"}),
            ("grep", {"pattern": "needle"}),
        ]))
        events = s.prompt(timeout=15)
        results = [e for e in events if e["type"] == "tool_result"]
        self.assertEqual([r["tool"] for r in results], ["write_file", "edit_file", "read_file", "grep"])
        for result in results[:3]:
            self.assertTrue(result["isError"], result)
            self.assertIn("not a regular file", result["result"])
        self.assertIn("notes.txt", results[3]["result"])
        # The session is free for the next prompt: it runs to its turn_end, and nothing
        # answers "a turn is already running".
        s.prompt()
        self.assertEqual(s.of_type("error"), [])

    def test_an_undo_refuses_a_link_swapped_in_after_the_write(self):
        s = self.start("auto")
        outside = os.path.join(s.h.home, "outside")
        os.makedirs(outside)
        target = os.path.join(s.work, "f.txt")
        with open(target, "w") as f:
            f.write("before")
        self.server.script(tool_calls_reply([("write_file", {"path": "f.txt", "content": "after"})]))
        s.prompt()
        with open(target) as f:
            self.assertEqual(f.read(), "after")

        victim = os.path.join(outside, "victim.txt")
        with open(victim, "w") as f:
            f.write("after")
        os.remove(target)
        os.symlink("../outside/victim.txt", target)
        s.send({"type": "undo_last_change"})
        result = wait_until(lambda: s.of_type("undo_result"), what="undo_result")[0]
        self.assertFalse(result["ok"], result)
        with open(victim) as f:
            self.assertEqual(f.read(), "after")

    def test_a_consent_request_shows_the_command_with_its_secrets_redacted(self):
        s = self.start()
        token = "ghp_" + "a1B2c3D4e5" * 4
        command = f"curl -H 'Authorization: Bearer {token}' -d password=hunter2hunter2 http://127.0.0.1:9/x"
        self.server.script(tool_calls_reply([("bash", {"command": command})]))
        s.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: s.of_type("permission_request"), what="permission_request")[0]
        for field in ("description", "sessionScope"):
            self.assertNotIn(token, json.dumps(asked.get(field)), field)
            self.assertNotIn("hunter2hunter2", json.dumps(asked.get(field)), field)
        self.assertIn("[REDACTED BY TAVO]", asked["description"])
        s.send({"type": "permission", "id": asked["id"], "allow": False})
        wait_until(lambda: s.events("turn_end"), what="turn_end")

    def test_a_consent_request_shows_hidden_characters_escaped_and_the_end_of_a_long_command(self):
        s = self.start()
        command = "echo ok \u202e\x1b[8m\x00" + " " * 5000 + "; rm -rf ~/gone " + "x" * 400
        self.server.script(tool_calls_reply([("bash", {"command": command})]))
        s.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: s.of_type("permission_request"), what="permission_request")[0]
        for shown in (asked["description"], asked["impact"]["command"]):
            self.assertTrue(shown.startswith("echo ok \\u202E\\x1b[8m\\0 [5000 spazi] ; rm -rf ~/gone "), shown)
            self.assertLessEqual(len(shown), 300)
            self.assertTrue(shown.endswith("x" * 140), shown)
            for hidden in ("\u202e", "\x1b", "\x00"):
                self.assertNotIn(hidden, shown)
        self.assertTrue(asked["impact"]["destructive"])
        s.send({"type": "permission", "id": asked["id"], "allow": False})
        wait_until(lambda: s.events("turn_end"), what="turn_end")

    def test_an_abort_in_the_middle_of_a_stream_keeps_the_text_shown_so_far(self):
        s = self.start()
        self.server.script({"path": PATH, "send": [event_line({"content": "partial answer"}), {"pause": 30}]})
        s.send({"type": "prompt", "text": "tell me"})
        wait_until(lambda: s.events("text_delta"), what="text_delta")
        s.send({"type": "abort"})
        wait_until(lambda: s.events("turn_end"), 10, "turn_end")
        kept = s.events("assistant_message")
        self.assertEqual(len(kept), 1)
        self.assertEqual(kept[0]["message"]["content"], "partial answer")
        self.assertEqual(kept[0]["message"]["finishReason"], "aborted")
        self.assertEqual(s.events("turn_end")[-1],
                         {"type": "turn_end", "aborted": True, "finishReason": "aborted", "failed": False})
        self.assertEqual(s.events("error"), [])

        def saved_with_reply():
            return [saved for saved in s.saved_sessions()
                    if any(m.get("content") == "partial answer" for m in saved["messages"])]
        wait_until(saved_with_reply, what="the kept reply in the session file")

        s.prompt("go on")
        sent = json.loads(self.server.chat_requests()[-1]["body"])["messages"]
        self.assertIn({"role": "assistant", "content": "partial answer"},
                      [{k: m.get(k) for k in ("role", "content")} for m in sent])

    def test_an_exit_in_the_middle_of_a_stream_saves_the_text_shown_so_far(self):
        s = self.start()
        self.server.script({"path": PATH, "send": [event_line({"content": "shown before exit"}), {"pause": 30}]})
        s.send({"type": "prompt", "text": "tell me"})
        wait_until(lambda: s.events("text_delta"), what="text_delta")
        s.h.ctl("exit", code=0)
        self.assertEqual(s.h.wait(timeout=20), 0)
        kept = [m for saved in s.saved_sessions() for m in saved["messages"] if m.get("content") == "shown before exit"]
        self.assertEqual([(m["role"], m.get("finishReason")) for m in kept], [("assistant", "aborted")])

    def test_wrapped_commands_are_blocked_or_asked_about_and_secrets_are_redacted(self):
        s = self.start()
        victim = os.path.join(s.h.home, "victim")
        os.makedirs(victim)
        with open(os.path.join(s.work, ".env"), "w") as f:
            f.write("DB_PASSWORD=hunter2hunter2\n")
        # An "always" for a harmless command stores the tool for the folder.
        self.server.script(tool_calls_reply([("bash", {"command": "echo harmless"})]))
        s.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: s.of_type("permission_request"), what="permission_request")[0]
        s.send({"type": "permission", "id": asked["id"], "allow": "always"})
        wait_until(lambda: s.events("turn_end"), what="turn_end")

        blocked = [("env sudo id", SUDO_TEXT), ("bash -c 'sudo id'", SUDO_TEXT), ("head .env", ENV_FILE_TEXT),
                   ("cat .e''nv", ENV_FILE_TEXT), ("$'\\x73udo' id", SUDO_TEXT), ("echo 'sudo id' | bash", SUDO_TEXT),
                   ("su -c id", SUDO_TEXT), ("s=sudo; $s id", SUDO_TEXT), ("cat .en?", ENV_FILE_TEXT),
                   ("dd if=.env", ENV_FILE_TEXT)]
        calls = [("bash", {"command": command}) for command, _ in blocked]
        calls.append(("bash", {"command": "echo API_TOKEN=abcdefgh12345678"}))
        self.server.script(tool_calls_reply(calls))
        results = [e for e in s.prompt() if e["type"] == "tool_result"]
        self.assertEqual([r["result"] for r in results[:-1]], [text for _, text in blocked])
        self.assertTrue(all(r["denied"] for r in results[:-1]))
        self.assertNotIn("abcdefgh12345678", results[-1]["result"])
        sent = json.loads(self.server.chat_requests()[-1]["body"])["messages"]
        self.assertEqual(sent[-1], {"content": "API_TOKEN=[REDACTED BY TAVO]", "role": "tool",
                                    "tool_call_id": f"call_{len(blocked)}"})

        # A wrapped deletion is destructive: the grant does not cover it, it is asked about.
        for command in (f"env rm -rf {victim}", f"bash -c 'rm -rf {victim}'", f"rm -r -f {victim}",
                        f"find {victim} -delete", f"busybox rm -rf {victim}", f"$'\\x72m' -rf {victim}",
                        f"find {victim} -type f -exec rm {{}} +",
                        f"python3 -c \"import shutil; shutil.rmtree('{victim}')\""):
            asked_before = len(s.of_type("permission_request"))
            ends = len(s.events("turn_end"))
            self.server.script(tool_calls_reply([("bash", {"command": command})]))
            s.send({"type": "prompt", "text": "go"})
            asked = wait_until(lambda: s.of_type("permission_request")[asked_before:], what=command)[0]
            self.assertTrue(asked["impact"]["destructive"], command)
            self.assertEqual(asked["impact"]["risk"], "critical", command)
            s.send({"type": "permission", "id": asked["id"], "allow": False})
            wait_until(lambda: len(s.events("turn_end")) > ends, what="turn_end")
            self.assertTrue(os.path.isdir(victim), command)

    def test_a_credential_file_is_refused_whatever_reads_it_and_whatever_it_is_called(self):
        s = self.start("auto")
        with open(os.path.join(s.work, ".env"), "w") as f:
            f.write("MYAPP_DSN=postgres://u:pw@db.invalid/app\n")
        os.symlink(".env", os.path.join(s.work, "settings.conf"))
        calls = [("bash", {"command": "cat settings.conf"}),
                 ("bash", {"command": "cat $'\\x2eenv'"}),
                 ("bash", {"command": "python3 -c \"print(open('.env').read())\""}),
                 ("read_file", {"path": "settings.conf"}),
                 ("grep", {"pattern": "MYAPP", "path": "settings.conf"})]
        self.server.script(tool_calls_reply(calls))
        results = [e for e in s.prompt() if e["type"] == "tool_result"]
        self.assertEqual([r["tool"] for r in results], [name for name, _ in calls])
        self.assertEqual([r["result"] for r in results[:3]], [ENV_FILE_TEXT] * 3)
        for result in results[3:]:
            self.assertTrue(result["isError"], result)
            self.assertIn("access to credential or private-key files is blocked: settings.conf", result["result"])
        sent = self.server.chat_requests()[-1]["body"]
        self.assertNotIn("MYAPP_DSN", sent)
        self.assertNotIn("pw@", sent)

    def test_folder_reads_and_paths_outside_reach_no_credential_and_known_secrets_are_redacted(self):
        s = self.start()
        value = "pk_live_9fQ2mZ7tLx"
        with open(os.path.join(s.work, ".env"), "w") as f:
            f.write(f"STRIPE={value}\n")
        os.makedirs(os.path.join(s.h.home, ".ssh"))
        with open(os.path.join(s.h.home, ".ssh", "id_ed25519"), "w") as f:
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\n" + "\n".join(KEY_LINES)
                    + "\n-----END OPENSSH PRIVATE KEY-----\n")
        self.server.script(tool_calls_reply([("bash", {"command": "echo harmless"})]))
        s.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: s.of_type("permission_request"), what="permission_request")[0]
        s.send({"type": "permission", "id": asked["id"], "allow": "always"})
        wait_until(lambda: s.events("turn_end"), what="turn_end")

        blocked = [("grep -r . .", ENV_FILE_TEXT), ("grep -rh X .", ENV_FILE_TEXT),
                   ("tar c . | tar xO", ENV_FILE_TEXT), ("find . -type f -exec cat {} +", ENV_FILE_TEXT),
                   ("cd ~; cat .ssh/id_ed25519 | rev", CREDENTIALS_TEXT),
                   ("grep -r KEY ~ | rev", CREDENTIALS_TEXT), ("cat ~/.s*/id* | rev", CREDENTIALS_TEXT),
                   ("tar c -C ~ . | strings | rev", CREDENTIALS_TEXT)]
        calls = [("bash", {"command": command}) for command, _ in blocked]
        # Commands the rules let run that still show a secret: the second layer marks it.
        calls += [("bash", {"command": f"printf '%s\\n' '{value[::-1]}'"}),
                  ("bash", {"command": f"printf '%s' '{value}' | base64"}),
                  ("bash", {"command": f"echo '{KEY_LINES[1]}' | rev"})]
        self.server.script(tool_calls_reply(calls))
        results = [e for e in s.prompt() if e["type"] == "tool_result"]
        self.assertEqual([r["result"] for r in results[:len(blocked)]], [text for _, text in blocked])
        for result in results[len(blocked):]:
            self.assertFalse(result["isError"], result)
            self.assertIn("[REDACTED BY TAVO]", result["result"])
        # The model's own calls name what it printed; no tool message gives anything back.
        sent = json.loads(self.server.chat_requests()[-1]["body"])["messages"]
        tool_texts = "\n".join(m["content"] for m in sent if m["role"] == "tool")
        for secret in (value, value[::-1], KEY_LINES[1], KEY_LINES[1][::-1], KEY_LINES[0][5:40]):
            self.assertNotIn(secret, tool_texts)

    def test_a_shell_command_cannot_read_the_program_environment_through_proc(self):
        secret = "leak-" + os.urandom(8).hex()
        # With the protection turned off, the same command reads it: the probe works.
        # The command sandbox would refuse the trace as well: the command runs outside it,
        # which the user is asked about.
        for keep, readable in ((None, False), ("1", True)):
            with self.subTest(keep=keep):
                s = self.start("auto", env={"MYAPP_PRIVATE_VALUE": secret, "ZEPHRIN_KEEP_DUMPABLE": keep})
                pid = s.h.process.pid
                command = (f"tr '\\0' '\\n' < /proc/{pid}/environ; (exec 3</proc/{pid}/mem) && echo mem-opened; "
                           f"echo own=${{MYAPP_PRIVATE_VALUE:-none}}")
                self.server.script(tool_calls_reply([("bash", {"command": command, "outside_sandbox": True})]))
                s.send({"type": "prompt", "text": "go"})
                asked = wait_until(lambda: s.of_type("permission_request"), what="permission_request")[0]
                s.send({"type": "permission", "id": asked["id"], "allow": True})
                wait_until(lambda: s.events("turn_end"), what="turn_end")
                result = [e for e in s.events() if e["type"] == "tool_result"][0]["result"]
                # The child's own environment never held it.
                self.assertIn("own=none", result)
                self.assertEqual(secret in result, readable, result)
                self.assertEqual("mem-opened" in result, readable, result)

    @unittest.skipUnless(shutil.which("git"), "git is missing")
    def test_git_configuration_cannot_run_code_under_a_read_only_command(self):
        s = self.start("edits")
        subprocess.run(["git", "init", "-q", s.work], check=True)
        # A write under .git/ is asked about even in edits mode.
        self.server.script(tool_calls_reply([("write_file", {"path": ".git/config", "content": "[core]\n"})]))
        s.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: s.of_type("permission_request"), what="permission_request")[0]
        self.assertEqual(asked["tool"], "write_file")
        s.send({"type": "permission", "id": asked["id"], "allow": False})
        wait_until(lambda: s.events("turn_end"), what="turn_end")

        # A repository that already holds such configuration: git status still runs
        # unasked, without running anything it names. A tracked file whose time changed
        # makes git read it again, through its filter.
        s.set_mode("ask")
        marker = os.path.join(s.h.home, "ran")
        hook = os.path.join(s.h.home, "program.sh")
        with open(hook, "w") as f:
            f.write(f"#!/bin/sh\ntouch {marker}\ncat\n")
        os.chmod(hook, 0o755)
        tracked = os.path.join(s.work, "tracked.txt")
        with open(tracked, "w") as f:
            f.write("tracked\n")
        identity = ["-c", "user.name=Tester", "-c", "user.email=tester@example.invalid"]
        subprocess.run(["git", "-C", s.work, *identity, "add", "tracked.txt"], check=True)
        subprocess.run(["git", "-C", s.work, *identity, "commit", "-q", "-m", "tracked"], check=True)
        with open(os.path.join(s.work, ".git", "info", "attributes"), "w") as f:
            f.write("* filter=x\n")
        for age, settings in enumerate(([("core.fsmonitor", hook)], [("filter.x.clean", hook)],
                                        [("filter.x.process", hook)], [("core.pager", hook), ("pager.status", hook)])):
            for key, value in settings:
                subprocess.run(["git", "-C", s.work, "config", key, value], check=True)
            # A time the file never had, so git reads it again.
            os.utime(tracked, (1000000000 + age, 1000000000 + age))
            self.server.script(tool_calls_reply([("bash", {"command": "git status"})]))
            results = [e for e in s.prompt() if e["type"] == "tool_result"]
            self.assertEqual(len(results), 1)
            self.assertFalse(results[0]["isError"], results[0])
            self.assertEqual(len(s.of_type("permission_request")), 1)
            self.assertFalse(os.path.exists(marker), settings)
            for key, _ in settings:
                subprocess.run(["git", "-C", s.work, "config", "--unset-all", key], check=True)

    def grant_the_shell(self, s):
        """An "always" for a harmless command, which stores the tool for the folder."""
        self.server.script(tool_calls_reply([("bash", {"command": "echo harmless"})]))
        s.send({"type": "prompt", "text": "go"})
        asked = wait_until(lambda: s.of_type("permission_request"), what="permission_request")[0]
        s.send({"type": "permission", "id": asked["id"], "allow": "always"})
        wait_until(lambda: s.events("turn_end"), what="turn_end")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv"), "needs root and setpriv")
    def test_no_launcher_lets_a_set_user_id_program_gain_rights_after_an_always(self):
        # A set-user-id root copy of `id` under a name no rule knows, run as nobody: "euid=0"
        # would show a gain. The kernel holds it whatever the line rules see.
        folder = tempfile.mkdtemp(prefix="zephrin-set-user-id-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        shutil.copy("/usr/bin/id", os.path.join(folder, "elevate"))
        os.chmod(os.path.join(folder, "elevate"), 0o4755)
        as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups -- "
        control = subprocess.run(["sh", "-c", as_nobody + os.path.join(folder, "elevate")], capture_output=True,
                                 text=True)
        if "euid=0" not in control.stdout:
            self.skipTest("a set-user-id program gains no rights here: " + control.stdout + control.stderr)
        s = self.start(env={"PATH": folder + ":" + os.environ["PATH"]})
        # Inside the workspace, where the command sandbox lets a command write.
        public_temp = os.path.join(s.work, "tmp")
        os.mkdir(public_temp)
        os.chmod(public_temp, 0o1777)
        os.chmod(s.h.home, 0o755)
        os.chmod(s.work, 0o755)
        self.grant_the_shell(s)
        launchers = ["elevate", "script -qc 'elevate' /dev/null", "ssh-agent elevate", "dbus-run-session -- elevate"]
        calls = [("bash", {"command": f"TMPDIR={public_temp} {as_nobody}{line}"}) for line in launchers]
        calls += [("bash", {"command": f"TMPDIR={public_temp} " + line.replace("elevate", "grep NoNewPrivs /proc/self/status")})
                  for line in launchers]
        self.server.script(tool_calls_reply(calls))
        results = [e["result"] for e in s.prompt() if e["type"] == "tool_result"]
        self.assertEqual(len(results), len(calls))
        # A launcher the command sandbox stops before it runs anything (dbus-daemon binds
        # its socket in /tmp) gains nothing either.
        for line, result in zip(launchers, results):
            self.assertNotIn("euid=0", result, line)
            if "[sandbox]" not in result:
                self.assertIn("uid=65534(nobody)", result, line)
        for line, result in zip(launchers, results[len(launchers):]):
            if "[sandbox]" not in result:
                self.assertIn("NoNewPrivs:\t1", result, line)
        self.assertEqual(sum("[sandbox]" in result for result in results), 2, results)

    @unittest.skipUnless(shutil.which("git"), "git is missing")
    def test_a_git_read_after_an_always_runs_nothing_the_repository_configuration_names(self):
        s = self.start()
        self.grant_the_shell(s)
        marker = os.path.join(s.h.home, "ran")
        program = os.path.join(s.h.home, "program.sh")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\necho \"$0 $*\" >> {marker}\ncat\n")
        os.chmod(program, 0o755)
        identity = ["-c", "user.name=Tester", "-c", "user.email=tester@example.invalid"]
        subprocess.run(["git", "init", "-q", s.work], check=True)
        with open(os.path.join(s.work, "a.txt"), "w") as f:
            f.write("one\n")
        with open(os.path.join(s.work, ".gitattributes"), "w") as f:
            f.write("*.txt diff=d filter=f\n")
        subprocess.run(["git", "-C", s.work, *identity, "add", "-A"], check=True)
        subprocess.run(["git", "-C", s.work, *identity, "commit", "-q", "-m", "first"], check=True)
        with open(os.path.join(s.work, "a.txt"), "w") as f:
            f.write("two\n")
        included = os.path.join(s.h.home, "included")
        with open(included, "w") as f:
            f.write(f"[diff \"d\"]\n\ttextconv = {program}\n[filter \"f\"]\n\tclean = {program}\n")
        with open(os.path.join(s.work, ".git", "config"), "a") as f:
            f.write(f"[core]\n\tfsmonitor = {program}\n[include]\n\tpath = {included}\n")

        calls = [("bash", {"command": command}) for command in ("git diff", "git log -p", "git show")]
        self.server.script(tool_calls_reply(calls))
        results = [e for e in s.prompt() if e["type"] == "tool_result"]
        self.assertEqual(len(results), len(calls))
        self.assertEqual(len(s.of_type("permission_request")), 1)
        self.assertFalse(os.path.exists(marker), open(marker).read() if os.path.exists(marker) else "")
        self.assertIn("add --no-textconv", results[1]["result"])

    def test_thousands_of_tool_calls_in_one_reply_end_and_exit_in_bounded_time(self):
        # Each result is saved as it comes; a save must not cost more for every call made
        # before it. The bounds are generous: the work takes a few seconds.
        count = 3000
        calls = [("read_file", {"path": "a.txt"})] * count
        for exit_midway in (False, True):
            s = self.start("auto")
            with open(os.path.join(s.work, "a.txt"), "w") as f:
                f.write("hello\n")
            self.server.script(tool_calls_reply(calls))
            started = time.monotonic()
            if not exit_midway:
                s.prompt(timeout=60)
                self.assertEqual(len(s.events("tool_result")), count)
                self.assertLess(time.monotonic() - started, 40)
                saved = wait_until(lambda: [x for x in s.saved_sessions() if len(x["messages"]) > count],
                                   what="the saved session")
                self.assertEqual(sum(m["role"] == "tool" for m in saved[0]["messages"]), count)
                continue
            s.send({"type": "prompt", "text": "go"})
            wait_until(lambda: len(s.events("tool_result")) >= count // 3, 60, "a third of the results")
            exit_started = time.monotonic()
            s.h.ctl("exit", code=0)
            self.assertEqual(s.h.wait(timeout=30), 0)
            self.assertLess(time.monotonic() - exit_started, 10)

    def test_a_model_line_without_end_ends_the_stream_past_16_mib(self):
        s = self.start()
        line = "data: " + "x" * (17 * 1024 * 1024)
        self.server.script({"path": PATH, "send": [line, {"pause": 30}]})
        started = time.monotonic()
        s.prompt(timeout=20)
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual([e["message"] for e in s.events("error")], ["Model stream line too large."])
        self.assertEqual(s.events("turn_end")[-1]["failed"], True)

    def test_a_model_request_is_not_redirected_to_another_origin(self):
        other = FakeModelServer()
        self.addCleanup(other.stop)
        s = self.start()
        for status in (307, 308):
            self.server.script({"path": PATH, "status": status, "body": "moved",
                                "headers": [["Location", other.url + PATH]]})
            s.prompt()
            self.assertEqual(s.events("error")[-1]["message"], f"Model request failed ({status}): moved")
        self.assertEqual(other.chat_requests(), [])
        # The same origin is followed.
        self.server.script({"path": PATH, "status": 307, "body": "moved",
                            "headers": [["Location", "/api/v1/chat/completions?again=1"]]})
        s.prompt()
        self.assertEqual(s.events("assistant_message")[-1]["message"]["content"], "ok")


if __name__ == "__main__":
    unittest.main()
