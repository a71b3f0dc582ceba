"""The in-process agent host through the harness, against the fake model server."""

import glob
import hashlib
import json
import os
import unittest

from harness import CallRejected, FakeModelServer, Harness, wait_until

REMOTE_PAGE = "https://example.com/index.html"


class AgentHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = FakeModelServer()
        cls.box = cls.server.url

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.reset()
        self.h = Harness()
        self.addCleanup(self.h.__exit__, None, None, None)
        self.work = os.path.join(self.h.home, "work")
        os.makedirs(self.work)

    def connect(self, channel=1, profile="profile-a", **fields):
        args = {"boxAddress": self.box + "/", "token": "token-1", "cwd": self.work, "profileKey": profile,
                "onMessage": {"__channel": channel}}
        return self.h.call_raw("agent_connect", args, **fields)

    def messages(self, channel, kind=None):
        return [m["payload"] for m in self.h.channel_messages(channel)
                if kind is None or m["payload"].get("type") == kind]

    def send(self, message, profile="profile-a"):
        return self.h.call("agent_send", {"profileKey": profile, "message": message})

    def test_a_connect_gets_the_ready_frame_and_a_prompt_streams_its_turn_and_saves_the_session(self):
        self.assertEqual(self.connect().get("ok", "missing"), None)
        ready = wait_until(lambda: self.messages(1, "ready"), what="ready")
        self.assertEqual(json.dumps(ready[0], separators=(",", ":")),
                         json.dumps({"type": "ready", "protocolVersion": 4, "model": "default", "cwd": self.work,
                                     "sessions": []}, separators=(",", ":")))
        self.assertEqual(len(ready), 1)

        self.assertIsNone(self.send({"type": "open_session"}))
        opened = wait_until(lambda: self.messages(1, "session_opened"), what="session_opened")[0]
        session_id = opened["sessionId"]
        self.assertIsNone(self.send({"type": "prompt", "sessionId": session_id, "text": "hello"}))

        def turn_end():
            return [m for m in self.messages(1, "event") if m["event"].get("type") == "turn_end"]
        ended = wait_until(turn_end, what="turn_end")
        kinds = [m["event"]["type"] for m in self.messages(1, "event")]
        self.assertIn("text_delta", kinds)
        self.assertLess(kinds.index("text_delta"), kinds.index("turn_end"))
        text = "".join(m["event"]["text"] for m in self.messages(1, "event")
                       if m["event"]["type"] == "text_delta")
        self.assertEqual(text, "ok")
        self.assertNotEqual(ended[0]["event"].get("failed"), True, ended[0])

        paths = [r["path"].split("?")[0] for r in self.server.requests()]
        self.assertIn("/api/v1/models", paths)
        self.assertIn("/api/v1/chat/completions", paths)

        profile = os.path.join(self.h.home, ".veltrix", "harness", "profiles",
                               hashlib.sha256(b"profile-a").hexdigest())

        def saved():
            for path in glob.glob(os.path.join(profile, "**", "*"), recursive=True):
                if not os.path.isfile(path):
                    continue
                with open(path, errors="replace") as file:
                    if session_id in file.read():
                        return path
            return None
        wait_until(saved, what="the session file in the profile folder")

    def test_a_tool_call_that_needs_consent_is_asked_on_the_channel_and_runs_once_allowed(self):
        self.server.script_tool_call("write_file", {"path": "made.txt", "content": "written by the agent"})
        self.assertIn("ok", self.connect())
        self.send({"type": "open_session"})
        session_id = wait_until(lambda: self.messages(1, "session_opened"), what="session_opened")[0]["sessionId"]
        self.send({"type": "prompt", "sessionId": session_id, "text": "write the file"})

        asked = wait_until(lambda: self.messages(1, "permission_request"), what="permission_request")[0]
        self.assertEqual(asked["tool"], "write_file")
        made = os.path.join(self.work, "made.txt")
        self.assertFalse(os.path.exists(made))
        self.send({"type": "permission", "sessionId": session_id, "id": asked["id"], "allow": True})

        def turn_end():
            return [m for m in self.messages(1, "event") if m["event"].get("type") == "turn_end"]
        wait_until(turn_end, what="turn_end")
        with open(made) as file:
            self.assertEqual(file.read(), "written by the agent")
        results = [m["event"] for m in self.messages(1, "event") if m["event"]["type"] == "tool_result"]
        self.assertEqual(len(results), 1)

    def test_the_smallest_window_a_model_list_may_give_runs_hi_turn_after_turn(self):
        self.server.script({"path": "/api/v1/models",
                            "body": json.dumps({"data": [{"id": "default", "max_model_len": 8192}]})})
        self.assertIn("ok", self.connect())
        self.send({"type": "open_session"})
        session_id = wait_until(lambda: self.messages(1, "session_opened"), what="session_opened")[0]["sessionId"]

        def turn_ends():
            return [m["event"] for m in self.messages(1, "event") if m["event"].get("type") == "turn_end"]
        for turn in range(1, 3):
            self.send({"type": "prompt", "sessionId": session_id, "text": "hi"})
            ended = wait_until(lambda: len(turn_ends()) >= turn and turn_ends(), what="turn_end")[turn - 1]
            self.assertNotEqual(ended.get("failed"), True, ended)
        errors = [m["event"] for m in self.messages(1, "event") if m["event"].get("type") == "error"]
        self.assertEqual(errors, [])
        chats = [json.loads(r["body"]) for r in self.server.requests()
                 if r["path"].split("?")[0] == "/api/v1/chat/completions"]
        self.assertEqual(len(chats), 2)
        for body in chats:
            self.assertGreaterEqual(body["max_tokens"], 1024)
            self.assertLess(body["max_tokens"], 4096)

    def test_a_profile_key_of_4097_bytes_is_refused_and_4096_is_accepted(self):
        self.assertEqual(self.connect(profile="p" * 4097).get("err"), "Profilo locale non valido.")
        self.assertEqual(self.connect(profile="p" * 4096).get("ok", "missing"), None)
        with self.assertRaises(CallRejected) as refused:
            self.send({"type": "abort"}, profile="p" * 4097)
        self.assertEqual(str(refused.exception), "Profilo locale non valido.")

    def test_a_remote_page_cannot_connect(self):
        answer = self.connect(url=REMOTE_PAGE)
        self.assertEqual(answer.get("err"), "Command agent_connect not allowed by ACL")
        self.assertEqual(self.messages(1), [])

    def test_a_view_that_never_connected_has_lost_the_connection_and_a_stop_reports_its_host(self):
        with self.assertRaises(CallRejected) as refused:
            self.send({"type": "abort"})
        self.assertEqual(str(refused.exception), "connection_lost")
        self.assertIn("ok", self.connect())
        self.assertIsNone(self.h.call("agent_set_auth", {"profileKey": "profile-a", "apiKey": "token-2"}))
        self.assertTrue(self.h.call("agent_host_stop", {"profileKey": "profile-a"}))
        self.assertFalse(self.h.call("agent_host_stop", {"profileKey": "profile-a"}))


if __name__ == "__main__":
    unittest.main()
