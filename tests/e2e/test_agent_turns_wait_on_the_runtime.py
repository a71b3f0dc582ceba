"""Agent turns that wait without a thread: more sessions than the network pool has
threads stream and run their shell tools at the same time while page fetches hang, an
exit during streaming turns ends at once, and an abort ends a turn whose tool is stuck."""

import json
import os
import time
import unittest

from harness import FakeModelServer, Harness, wait_until
from silent_server import SilentServer

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
PATH = "/api/v1/chat/completions"
# More turns than the network pool (32) and the blocking pool (16) have threads: a turn
# that held a thread while it waits could not have all of them running at once.
SESSIONS = 40
HUNG_FETCHES = 20
BATCH = 10


def event_line(delta, finish=None):
    return "data: " + json.dumps({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


def tool_call_reply(command):
    call = {"index": 0, "id": "call_0", "function": {"name": "bash", "arguments": json.dumps({"command": command})}}
    return {"path": PATH, "send": [event_line({"tool_calls": [call]}), event_line({}, "tool_calls"),
                                   "data: [DONE]\n\n"]}


def slow_text_reply(pause):
    return {"path": PATH, "send": [event_line({"content": "half "}), {"pause": pause},
                                   event_line({"content": "done"}, "stop"), "data: [DONE]\n\n"]}


class Hub:
    """One program, one hub on the fake model server, and any number of sessions."""

    def __init__(self, test, server):
        self.h = Harness()
        test.addCleanup(self.h.__exit__, None, None, None)
        self.work = os.path.join(self.h.home, "work")
        os.makedirs(self.work)
        answer = self.h.call_raw("agent_connect", {"boxAddress": server.url, "token": "t", "cwd": self.work,
                                                   "profileKey": "turns", "onMessage": {"__channel": 1}})
        test.assertIn("ok", answer)

    def send(self, message):
        self.h.call("agent_send", {"profileKey": "turns", "message": message})

    def of_type(self, kind):
        return [m["payload"] for m in self.h.channel_messages(1) if m["payload"].get("type") == kind]

    def start_turns(self, count, text="go"):
        """Opens `count` sessions in the auto mode and prompts each; returns their ids. A hub
        keeps at most 12 idle sessions, so they open in batches, each prompted (and so
        running) before the next opens."""
        ids = []
        while len(ids) < count:
            batch = min(BATCH, count - len(ids))
            opened_before = len(self.of_type("session_opened"))
            modes_before = len(self.of_type("permission_mode"))
            for _ in range(batch):
                self.send({"type": "open_session"})
            wait_until(lambda: len(self.of_type("session_opened")) >= opened_before + batch, what="sessions opened")
            fresh = [m["sessionId"] for m in self.of_type("session_opened")[opened_before:]]
            for session in fresh:
                self.send({"type": "set_permission_mode", "sessionId": session, "mode": "auto"})
            wait_until(lambda: len(self.of_type("permission_mode")) >= modes_before + batch, what="modes set")
            for session in fresh:
                self.send({"type": "prompt", "sessionId": session, "text": text})
            ids += fresh
        return ids

    def turn_ends(self):
        return [m for m in self.of_type("event") if m["event"]["type"] == "turn_end"]


class TurnsWaitOnTheRuntime(unittest.TestCase):
    def setUp(self):
        self.server = FakeModelServer()
        self.addCleanup(self.server.stop)
        self.silent = SilentServer()
        self.addCleanup(self.silent.close)

    def hang_fetches(self, hub):
        url = f"{self.silent.base}/never"
        for _ in range(HUNG_FETCHES):
            rid = hub.h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": url}})
            hub.h.send({"id": hub.h._new_id(), "cmd": "plugin:http|fetch_send", "args": {"rid": rid}})
        for _ in range(HUNG_FETCHES):
            self.assertTrue(self.silent.count.acquire(timeout=20))

    def test_more_turns_than_pool_threads_run_their_tools_and_streams_at_once_while_fetches_hang(self):
        hub = Hub(self, self.server)
        # Inside the workspace, where the command sandbox lets a command write.
        markers = os.path.join(hub.work, "markers")
        os.makedirs(markers)
        self.hang_fetches(hub)
        # Every first request runs a shell command that marks its start, then waits long
        # enough that all of them overlap; every second request streams with a pause.
        for _ in range(SESSIONS):
            self.server.script(tool_call_reply(f"mktemp -p {markers} >/dev/null; sleep 15; echo slept"))
        for _ in range(SESSIONS):
            self.server.script(slow_text_reply(5))
        sessions = hub.start_turns(SESSIONS)
        # All commands run at once: the last starts before the first has ended (each
        # sleeps 15 s). On two cores, 40 starts in their sandboxes beside other tests
        # have taken more than 10 s.
        wait_until(lambda: len(os.listdir(markers)) >= SESSIONS, timeout=14, what="every command started")
        # File work still answers at once.
        started = time.monotonic()
        folder = os.path.join(hub.h.home, ".config", IDENTIFIER)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "free.txt")
        self.assertIsNone(hub.h.call("plugin:fs|write_text_file", {"path": path, "data": "yes"}))
        self.assertLess(time.monotonic() - started, 1.0)
        # All replies stream at once: every second request is open while the others pause.
        wait_until(lambda: len(self.server.chat_requests()) >= 2 * SESSIONS, timeout=30, what="every second request")
        self.assertLess(len(hub.turn_ends()), SESSIONS)
        wait_until(lambda: len(hub.turn_ends()) >= SESSIONS, timeout=30, what="every turn_end")
        ends = hub.turn_ends()
        self.assertEqual(sorted(m["sessionId"] for m in ends), sorted(sessions))
        for end in ends:
            self.assertEqual(end["event"].get("finishReason"), "stop", end)
            self.assertFalse(end["event"].get("aborted"), end)
        results = [m["event"] for m in hub.of_type("event") if m["event"]["type"] == "tool_result"]
        self.assertEqual(len(results), SESSIONS)
        self.assertTrue(all(r["result"] == "slept" and not r["isError"] for r in results), results[:3])

    def test_an_exit_during_streaming_turns_ends_within_5_seconds(self):
        hub = Hub(self, self.server)
        for _ in range(20):
            self.server.script(slow_text_reply(60))
        hub.start_turns(20)
        wait_until(lambda: len(self.server.chat_requests()) >= 20, timeout=20, what="every stream open")
        started = time.monotonic()
        hub.h.close_stdin()
        hub.h.wait(timeout=15)
        self.assertLess(time.monotonic() - started, 5.0)

    def test_an_abort_ends_a_turn_whose_tool_is_stuck(self):
        hub = Hub(self, self.server)
        # Inside the workspace, where the command sandbox lets a command write.
        markers = os.path.join(hub.work, "markers")
        os.makedirs(markers)
        # The command ignores the polite signals and keeps its output open in a child.
        self.server.script(tool_call_reply(f"trap '' TERM INT HUP; mktemp -p {markers} >/dev/null; sleep 600"))
        [session] = hub.start_turns(1)
        wait_until(lambda: os.listdir(markers), timeout=15, what="the command started")
        started = time.monotonic()
        hub.send({"type": "abort", "sessionId": session})
        wait_until(lambda: hub.turn_ends(), timeout=10, what="turn_end")
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertTrue(hub.turn_ends()[0]["event"]["aborted"])
        # The session takes the next prompt.
        hub.send({"type": "prompt", "sessionId": session, "text": "again"})
        wait_until(lambda: len(hub.turn_ends()) >= 2, timeout=20, what="second turn_end")
        self.assertFalse(hub.turn_ends()[1]["event"].get("aborted"))


if __name__ == "__main__":
    unittest.main()
