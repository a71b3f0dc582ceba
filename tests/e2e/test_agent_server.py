"""The local agent server, the folder pre-flights, AGENTS.md and the profile data commands
through the harness, with the assistant double placed beside a link of the program."""

import glob
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import Harness, CallRejected, link_program_into_folder, wait_until

FAKE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "fake_model_server.py")
DOUBLE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures", "tavo"))
LOG_NAME = "tavo-serve.log"
IDENTIFIER = "com.kestrelia.veltrix.zephrin"


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is no running server.
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class ProgramBesideDouble:
    """A folder holding a hard link of the program and the double as "tavo", so the
    program's resource folder (the folder of its executable) holds the assistant."""

    def __init__(self):
        self.folder, self.binary = link_program_into_folder("serve-e2e-")
        os.symlink(DOUBLE, os.path.join(self.folder, "tavo"))

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class AgentServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = ProgramBesideDouble()
        cls.saved_binary = harness.BINARY
        harness.BINARY = cls.program.binary

    @classmethod
    def tearDownClass(cls):
        harness.BINARY = cls.saved_binary
        cls.program.remove()

    def start_program(self, **env):
        self.records = tempfile.mkdtemp(prefix="tavo-records-")
        self.addCleanup(shutil.rmtree, self.records, True)
        environment = {"TAVO_DOUBLE_RECORD": self.records, "TAVO_HOME": None, "TAVO_API_KEY": "from-parent"}
        environment.update(env)
        self.h = Harness(env=environment)
        self.addCleanup(self.h.__exit__, None, None, None)
        self.work = os.path.join(self.h.home, "work")
        os.makedirs(self.work)
        return self.h

    def start(self, profile="profile-a", **fields):
        args = {"boxAddress": "http://127.0.0.1:9/", "token": "login-token", "cwd": self.work,
                "profileKey": profile}
        args.update(fields)
        answer = self.h.call_raw("agent_serve_start", args, timeout=40)
        if "err" in answer:
            raise CallRejected(answer["err"])
        return answer["ok"]

    def log_path(self):
        return os.path.join(self.h.home, ".local", "state", IDENTIFIER, "logs", LOG_NAME)

    def test_a_start_hands_the_credentials_on_stdin_and_a_second_start_reuses_the_server(self):
        self.start_program()
        info = self.start(organizationId="org-1")
        self.assertEqual(list(info), ["port", "token", "cwd", "pid"])
        self.assertEqual(info["cwd"], self.work)
        self.assertTrue(alive(info["pid"]))
        with socket.create_connection(("127.0.0.1", info["port"]), timeout=2):
            pass

        stdin_files = glob.glob(os.path.join(self.records, "*.stdin"))
        self.assertEqual(len(stdin_files), 1)
        with open(stdin_files[0], "rb") as f:
            self.assertEqual(f.read(), (
                '{"apiKey":"login-token","baseUrl":"http://127.0.0.1:9/api/v1","contextWindow":200000,'
                '"headers":{"x-organization-id":"org-1"},"maxTokens":32768,"model":"default",'
                f'"serveToken":"{info["token"]}"}}').encode())
        with open(glob.glob(os.path.join(self.records, "serve-*.json"))[0]) as f:
            run = json.load(f)
        self.assertNotIn("TAVO_API_KEY", run["env"])
        self.assertEqual(run["env"]["TAVO_SSH_ASKPASS_EXECUTABLE"], os.path.join(self.program.folder, "tavo"))

        other = os.path.join(self.h.home, "other")
        os.makedirs(other)
        again = self.start(boxAddress="http://127.0.0.1:9//", token="new", cwd=other, organizationId="org-1")
        self.assertEqual(again, info)
        self.assertEqual(len(glob.glob(os.path.join(self.records, "*.stdin"))), 1)
        self.assertEqual(self.h.call("agent_serve_status"), {"available": True, "running": info})
        with open(self.log_path()) as f:
            self.assertNotIn(info["token"], f.read())

        self.assertFalse(self.h.call("agent_serve_stop", {"profileKey": "profile-b"}))
        self.assertTrue(self.h.call("agent_serve_stop", {"profileKey": "profile-a"}))
        self.assertFalse(alive(info["pid"]))
        self.assertEqual(self.h.call("agent_serve_status"), {"available": True, "running": None})
        self.assertFalse(self.h.call("agent_serve_stop", {}))

    def test_refused_starts_name_the_missing_folder_and_the_invalid_profile(self):
        self.start_program()
        cases = [
            ({"cwd": os.path.join(self.h.home, "missing")}, "La cartella di lavoro selezionata non esiste."),
            ({"profileKey": "k" * 4097}, "Profilo locale non valido."),
            ({"token": "  "}, "Indirizzo del box o token mancanti. Accedi prima all'app."),
        ]
        for fields, text in cases:
            with self.assertRaises(CallRejected) as caught:
                self.start(**fields)
            self.assertEqual(caught.exception.value, text)
        self.assertEqual(glob.glob(os.path.join(self.records, "*")), [])
        with self.assertRaises(CallRejected) as caught:
            self.h.call("agent_serve_stop", {"profileKey": "k" * 4097})
        self.assertEqual(caught.exception.value, "Profilo locale non valido.")

    def test_a_server_that_exits_at_once_reports_code_3_and_its_last_six_lines(self):
        self.start_program(TAVO_DOUBLE_SERVE="exit3")
        with self.assertRaises(CallRejected) as caught:
            self.start()
        self.assertEqual(caught.exception.value, "L'agente locale è terminato subito (exit code: 3).\n"
                         + "\n".join(f"line {n}" for n in range(3, 9)))

    def test_a_server_that_never_listens_is_given_up_after_15_seconds(self):
        # The one test that waits the real deadline: the timing is the behaviour here.
        self.start_program(TAVO_DOUBLE_SERVE="silent")
        started = time.monotonic()
        with self.assertRaises(CallRejected) as caught:
            self.start()
        self.assertEqual(caught.exception.value, "L'agente locale non ha risposto entro 15 secondi.")
        self.assertGreaterEqual(time.monotonic() - started, 15)
        runs = glob.glob(os.path.join(self.records, "serve-*.json"))
        pid = int(runs[0].rsplit("-", 1)[1].split(".")[0])
        self.assertFalse(alive(pid))

    def test_the_ordered_shutdown_stops_the_server_and_a_real_hub_that_saves_its_session(self):
        fake = subprocess.Popen([sys.executable, FAKE], stdout=subprocess.PIPE, text=True)
        self.addCleanup(fake.stdout.close)
        self.addCleanup(fake.wait)
        self.addCleanup(fake.kill)
        box = f"http://127.0.0.1:{int(fake.stdout.readline().strip())}"
        self.start_program()
        connected = self.h.call_raw("agent_connect", {"boxAddress": box, "token": "t", "cwd": self.work,
                                                      "profileKey": "hub-p", "onMessage": {"__channel": 1}})
        self.assertIn("ok", connected)
        self.h.call("agent_send", {"profileKey": "hub-p", "message": {"type": "open_session"}})
        opened = wait_until(lambda: [m["payload"] for m in self.h.channel_messages(1)
                                     if m["payload"].get("type") == "session_opened"], what="session_opened")
        session_id = opened[0]["sessionId"]
        self.h.call("agent_send", {"profileKey": "hub-p",
                                   "message": {"type": "prompt", "sessionId": session_id, "text": "hello"}})
        wait_until(lambda: [m for m in self.h.channel_messages(1) if m["payload"].get("type") == "event"
                            and m["payload"]["event"].get("type") == "turn_end"], what="turn_end")
        info = self.start()

        self.h.ctl("exit", code=0)
        self.assertEqual(self.h.wait(), 0)
        lines = [line for line in self.h.stdout_lines if line.startswith("[SHUTDOWN]")]
        self.assertLess(lines.index("[SHUTDOWN] Agent sidecar stopped"), lines.index("[SHUTDOWN] Agent sessions saved"))
        self.assertFalse(alive(info["pid"]))
        profile = os.path.join(self.h.home, ".veltrix", "harness", "profiles", hashlib.sha256(b"hub-p").hexdigest())
        saved = [path for path in glob.glob(os.path.join(profile, "sessions", "**", "*.json"), recursive=True)
                 if session_id in open(path, errors="replace").read()]
        self.assertEqual(len(saved), 1)

    def test_a_second_exit_request_during_the_cleanup_leaves_no_server_running(self):
        self.start_program()
        info = self.start()
        self.h.ctl("exit", code=0)
        self.h.send({"id": 999, "ctl": "exit", "code": 5})
        self.h.wait()
        wait_until(lambda: not alive(info["pid"]), what="the server to end")

    def test_an_exit_during_a_start_leaves_no_server_running(self):
        self.start_program(TAVO_DOUBLE_SLEEP="1")
        self.h.send({"id": 500, "cmd": "agent_serve_start",
                     "args": {"boxAddress": "http://127.0.0.1:9", "token": "t", "cwd": self.work,
                              "profileKey": "p"}})
        wait_until(lambda: glob.glob(os.path.join(self.records, "*")) or self._double_running(),
                   what="the double to start")
        self.h.ctl("exit", code=0)
        self.h.send({"id": 998, "ctl": "exit", "code": 5})
        self.h.wait()
        time.sleep(1.5)
        self.assertFalse(self._double_running())

    def _double_running(self):
        for stat_path in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(stat_path, "rb") as f:
                    command = f.read().split(b"\0")
            except OSError:
                continue
            if any(part.endswith(b"/tavo") and self.program.folder.encode() in part for part in command) \
                    and b"serve" in command:
                pid = int(stat_path.split("/")[2])
                if alive(pid):
                    return True
        return False

    def test_the_executable_pre_flight_and_the_host_pre_flight_report_linux(self):
        self.start_program()
        answer = self.h.call("agent_preflight", {"cwd": self.work})
        self.assertEqual(answer, {"supported": True, "available": True, "readable": True, "writable": True,
                                  "platform": "linux", "cwd": self.work, "reason": "ready", "message": None})
        host = self.h.call("agent_host_preflight", {"cwd": self.work + "/"})
        self.assertEqual((host["reason"], host["platform"], host["cwd"]), ("ready", "linux", self.work + "/"))
        self.assertEqual([n for n in os.listdir(self.work) if n.startswith(".tavo-")], [])
        self.assertFalse(self.h.call("agent_open_permission_settings"))

    def test_agents_md_conflicts_links_and_sizes(self):
        self.start_program()
        read = self.h.call("agent_read_project_instructions", {"folder": self.work})
        path = os.path.join(self.work, "AGENTS.md")
        self.assertEqual(read, {"path": path, "exists": False, "content": ""})
        saved = self.h.call("agent_write_project_instructions",
                            {"folder": self.work, "content": "rules\r\n", "expectedContent": None, "force": False})
        self.assertEqual(saved, {"path": path, "saved": True, "conflict": False})
        conflict = self.h.call("agent_write_project_instructions",
                               {"folder": self.work, "content": "x", "expectedContent": "rules\n", "force": False})
        self.assertEqual(conflict, {"path": path, "saved": False, "conflict": True})
        with self.assertRaises(CallRejected) as caught:
            self.h.call("agent_write_project_instructions", {"folder": self.work, "content": "x"})
        self.assertIn("force", caught.exception.value)
        with self.assertRaises(CallRejected) as caught:
            self.h.call("agent_write_project_instructions",
                        {"folder": self.work, "content": "x" * 1048577, "force": True})
        self.assertEqual(caught.exception.value, "Le istruzioni superano il limite di 1 MB.")
        os.remove(path)
        os.symlink("/etc/hostname", path)
        with self.assertRaises(CallRejected) as caught:
            self.h.call("agent_read_project_instructions", {"folder": self.work})
        self.assertEqual(caught.exception.value,
                         "AGENTS.md è un collegamento simbolico e non può essere modificato dall'app.")

    def test_the_security_status_of_an_empty_profile_and_clearing_its_data(self):
        self.start_program()
        status = self.h.call("agent_security_status", {"profileKey": "profile-a"})
        self.assertRegex(status.pop("commandSandbox"), r"^commands run (in a kernel sandbox|without a sandbox)")
        self.assertEqual(status, {"legacyGrantsPresent": False, "permanentGrants": [], "recentActions": [],
                                  "sessionCount": 0, "storedBytes": 0, "trustedFolders": []})
        self.assertEqual(self.h.call("agent_list_recent_sessions", {"profileKey": "profile-a", "limit": 0}), [])
        info = self.start()
        self.assertFalse(self.h.call("agent_clear_local_data", {"profileKey": "profile-a"}))
        self.assertFalse(alive(info["pid"]))
        self.assertEqual(self.h.call("agent_serve_status")["running"], None)


if __name__ == "__main__":
    unittest.main()
