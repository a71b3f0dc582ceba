#!/usr/bin/env python3
"""Time and peak memory of the in-process agent under replies a hostile model sends: one
reply asking for thousands of tool calls, a very large text reply, and a write_file call
with very large arguments.

Each case starts its own program on the headless harness with the fake model server of
the tests, connects a hub, opens a session in auto mode and sends one prompt:

- calls N: one reply holding N read_file calls; the time from the prompt to turn_end, and
  the time an exit request takes when it is sent after N/2 results (the backlog case);
  then the turn time per 1,000 calls for each N, which stays level when the cost of a
  call does not grow with the calls made before it;
- reply MB: a streamed text reply of that size, in pieces of 1 KiB;
- one-line reply MB: the same text as the content of a single event, one line of the
  stream, which the reader must hold whole before it can parse it;
- write MB: one write_file call whose content argument has that size.

For the memory cases the program's peak resident size (VmHWM) is read before the prompt
and after turn_end; the growth is given as a multiple of the payload.

    bench/agent_hostile_replies.py [--binary build/zephrin] [--calls 1000 3000 10000]
                                   [--reply-megabytes 20] [--line-megabytes 16]
                                   [--write-megabytes 10]
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

MB = 1024 * 1024
PATH = "/api/v1/chat/completions"


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("VmHWM is missing")


def line(delta, finish=None):
    return "data: " + json.dumps({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


class Session:
    def __init__(self, server):
        from harness import Harness, wait_until
        self.wait_until = wait_until
        self.h = Harness()
        self.seen = 0
        self.counts = {}
        self.work = os.path.join(self.h.home, "work")
        os.makedirs(self.work)
        answer = self.h.call_raw("agent_connect", {"boxAddress": server.url, "token": "t", "cwd": self.work,
                                                   "profileKey": "bench", "onMessage": {"__channel": 1}})
        assert "ok" in answer, answer
        self.send({"type": "open_session"})
        self.id = wait_until(lambda: self.of_type("session_opened"))[0]["sessionId"]
        self.send({"type": "set_permission_mode", "sessionId": self.id, "mode": "auto"})
        wait_until(lambda: self.of_type("permission_mode"))

    def send(self, message):
        self.h.call("agent_send", {"profileKey": "bench", "message": message}, timeout=120)

    def of_type(self, kind):
        return [m["payload"] for m in self.h.channel_messages(1) if m["payload"].get("type") == kind]

    def events(self, kind):
        return [m["event"] for m in self.of_type("event") if m["event"].get("type") == kind]

    def count_events(self, kind):
        """How many events of that kind have come so far. Only the messages since the last
        call are looked at: polling a backlog of tens of thousands of messages by reading
        each one again took the harness's reader thread ever more of the interpreter, so
        the program's output was read more slowly the more calls had been made."""
        messages = self.h.channel_messages(1)
        for message in messages[self.seen:]:
            payload = message["payload"]
            if payload.get("type") == "event":
                self.counts[payload["event"].get("type")] = self.counts.get(payload["event"].get("type"), 0) + 1
        self.seen = len(messages)
        return self.counts.get(kind, 0)

    def prompt(self):
        self.send({"type": "prompt", "sessionId": self.id, "text": "go"})

    def finish(self):
        self.h.finish(timeout=120)


def tool_calls(server, binary_calls):
    per_thousand = []
    for count in binary_calls:
        send = []
        for i in range(count):
            call = {"index": i, "id": f"call_{i}",
                    "function": {"name": "read_file", "arguments": json.dumps({"path": "a.txt"})}}
            send.append(line({"tool_calls": [call]}))
        send += [line({}, "tool_calls"), "data: [DONE]\n\n"]
        reply = {"path": PATH, "send": ["".join(send)]}

        s = Session(server)
        with open(os.path.join(s.work, "a.txt"), "w") as f:
            f.write("hello\n")
        server.script(reply)
        started = time.monotonic()
        s.prompt()
        s.wait_until(lambda: s.count_events("turn_end"), 1800, "turn_end")
        took = time.monotonic() - started
        s.finish()

        s = Session(server)
        with open(os.path.join(s.work, "a.txt"), "w") as f:
            f.write("hello\n")
        server.script(reply)
        s.prompt()
        s.wait_until(lambda: s.count_events("tool_result") >= count // 2, 1800, "half of the results")
        exit_started = time.monotonic()
        s.h.ctl("exit", code=0, timeout=300)
        s.h.wait(timeout=300)
        exit_took = time.monotonic() - exit_started
        print(f"calls {count}: turn {took:.1f} s, exit during the backlog {exit_took:.1f} s", flush=True)
        per_thousand.append((count, took * 1000 / count))
    if len(per_thousand) > 1:
        # Equal figures mean the time grows linearly with the calls; a figure that rises
        # with the count means each call costs more the more calls came before it.
        print("turn time per 1,000 calls: " + ", ".join(f"{s:.2f} s at {c}" for c, s in per_thousand), flush=True)


def memory(server, name, payload, reply):
    s = Session(server)
    before = peak_kb(s.h.process.pid)
    server.script(reply)
    s.prompt()
    s.wait_until(lambda: s.events("turn_end"), 600, "turn_end")
    after = peak_kb(s.h.process.pid)
    s.finish()
    growth = (after - before) * 1024
    print(f"{name}: payload {payload / MB:.1f} MB, peak RSS {before / 1024:.1f} MB before, {after / 1024:.1f} MB "
          f"after, growth {growth / MB:.1f} MB = {growth / payload:.1f}x the payload", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--calls", type=int, nargs="*", default=[1000, 3000, 10000])
    parser.add_argument("--reply-megabytes", type=float, default=20)
    parser.add_argument("--line-megabytes", type=float, default=16)
    parser.add_argument("--write-megabytes", type=float, default=10)
    args = parser.parse_args()
    os.environ["ZEPHRIN_BINARY"] = os.path.abspath(args.binary)
    import harness
    harness.BINARY = os.path.abspath(args.binary)
    server = harness.FakeModelServer()
    try:
        tool_calls(server, args.calls)

        # Words that never repeat, so the repetition guard does not end the reply early:
        # 113 words of 9 bytes make a piece of 1017 bytes. A size of 0 leaves a case out.
        if args.reply_megabytes > 0:
            size = int(args.reply_megabytes * MB)
            pieces = [" ".join(f"w{n * 113 + k:07x}" for k in range(113)) + " " for n in range(size // 1017 + 1)]
            events = [line({"content": piece}) for piece in pieces]
            memory(server, f"reply {args.reply_megabytes:g} MB", size,
                   {"path": PATH, "send": ["".join(events) + line({}, "stop") + "data: [DONE]\n\n"]})
            del pieces, events

        if args.line_megabytes > 0:
            size = int(args.line_megabytes * MB)
            text = "".join(" ".join(f"w{n * 113 + k:07x}" for k in range(113)) + " "
                           for n in range(size // 1017 + 1))
            memory(server, f"one-line reply {args.line_megabytes:g} MB", len(text),
                   {"path": PATH, "send": [line({"content": text}) + line({}, "stop") + "data: [DONE]\n\n"]})
            del text

        if args.write_megabytes > 0:
            size = int(args.write_megabytes * MB)
            call = {"index": 0, "id": "call_0", "function": {
                "name": "write_file", "arguments": json.dumps({"path": "big.txt", "content": "y" * size})}}
            write_reply = {"path": PATH, "send": [line({"tool_calls": [call]}), line({}, "tool_calls"),
                                                  "data: [DONE]\n\n"]}
            memory(server, f"write_file {args.write_megabytes:g} MB", size, write_reply)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
