#!/usr/bin/env python3
"""Memory the in-process agent gives back: resident size at idle, after many agent turns
and after the session is forgotten and the host stopped, over several rounds.

Starts one program on the headless harness with the fake model server of the tests. Each
round connects a hub, opens a session in auto mode, runs N turns one after another
(each a short streamed reply, every fourth one a read_file call first, so tools run
too), then forgets the session and stops the host. The resident size (VmRSS), its
anonymous part (RssAnon) and its part mapped from files (RssFile: the program's and its
libraries' code, which the agent's first use maps in, libcurl and its TLS libraries
among them) are read at idle before the first round, after the turns and after the
forget and stop (once the figure has settled), each the same way: /proc/PID/status
for the resident figures and smaps_rollup for the proportional one (PSS), after the
same settling. The part mapped from files grows on the agent's first use by the code
it runs (its own and the libraries it opens then) and stays so from then on; the
anonymous part is what the agent's data and the allocator hold. The goal: after a
forgotten session within 10 % of idle, round after round.

The figure after the forget and stop is read twice: once it has settled, and again
--idle-wait seconds (5 by default) after the forget was answered. That is the figure the
goal is judged on: what the program holds a few seconds after the user forgot the session, not only
once it has sat idle for long. A forget asks the threads that ran work to give way a
second after they fall idle (rather than after the pools' 10-second keep-alive), so
that the allocator takes back their caches; --trace prints the figures every half
second from the stop to the reading, to show when the memory comes back.

The idle figure is read once the start-up's deferred work is done and the program has
then sat idle for --idle-settle seconds (12 by default, past the 10 seconds after which
the threads that ran the start give way to fresh ones and their caches are taken
back): the least the program holds, whatever the wait after the stop. The start defers some work until its
main window first shows (on the headless harness a few seconds after the start, since no
page reports ready): among it the decoding of the trusted bundle's roots, which every
HTTPS request then uses for the life of the program (about 1.1 MB of OpenSSL's
certificates for the system bundle). Read before that, the idle figure lacks memory the
start holds for good, and the figure after the stop counted it as if the agent's session
had left it. That earlier reading is still printed beside ("early idle"), to compare
with figures taken before.

Several programs can be measured in the same run (--binary A --binary B): their rounds
are interleaved, A's first round, B's first round, B's second, A's second, and so on,
each program kept running between its rounds, and each program's figure read its wait
after its own forget, before the next round starts. (The readings used to wait until
every program's round was over, which read the first program's figure a whole round,
tens of seconds, after its forget.)

    bench/agent_memory_return.py [--binary build/zephrin ...] [--turns 1000] [--rounds 3]
                                 [--idle-wait 5] [--idle-settle 12] [--trace]
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

PATH = "/api/v1/chat/completions"


def status_mib(pid):
    figures = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "RssAnon", "RssFile"):
                figures[name] = int(value.split()[0]) / 1024
    # The proportional share: pages of libraries that other processes map too count
    # only in part. Read the same way at idle and after.
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            name, _, value = line.partition(":")
            if name == "Pss":
                figures["Pss"] = int(value.split()[0]) / 1024
    return figures


def settled(pid, seconds=3.0):
    """The figures once they have stopped falling: work posted by the stop (saves, the
    pool's last tasks) may still be ending when its answer comes."""
    last = status_mib(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = status_mib(pid)
        if now["VmRSS"] >= last["VmRSS"]:
            return now
        last = now
    return last


def line(delta, finish=None):
    return "data: " + json.dumps({"choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"


class Program:
    def __init__(self, binary, server):
        import harness
        harness.BINARY = binary
        self.binary = binary
        self.server = server
        self.h = harness.Harness()
        self.wait_until = harness.wait_until
        self.work = os.path.join(self.h.home, "work")
        os.makedirs(self.work)
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("hello\n" * 50)
        self.h.call("plugin:app|version")
        self.channel = 0
        self.seen = 0

    def figures(self):
        return settled(self.h.process.pid)

    def send(self, message):
        self.h.call("agent_send", {"profileKey": "bench", "message": message}, timeout=120)

    def messages_since(self, start):
        return [m["payload"] for m in self.h.channel_messages(self.channel)[start:]]

    def wait_for(self, start, test, what, timeout=120):
        def found():
            for payload in self.messages_since(start):
                if test(payload):
                    return payload
            return None
        try:
            return self.wait_until(found, timeout, what, interval=0.002)
        except AssertionError:
            # What the program said last tells a hung turn from a lost message.
            for payload in self.messages_since(max(start, len(self.h.channel_messages(self.channel)) - 12)):
                print("  last message:", json.dumps(payload)[:300], file=sys.stderr)
            print("  standard error:", self.h.stderr_lines[-10:], file=sys.stderr)
            raise

    def round(self, turns):
        self.channel += 1
        answer = self.h.call_raw("agent_connect", {"boxAddress": self.server.url, "token": "t", "cwd": self.work,
                                                   "profileKey": "bench", "onMessage": {"__channel": self.channel}})
        assert "ok" in answer, answer
        self.send({"type": "open_session"})
        session = self.wait_for(0, lambda p: p.get("type") == "session_opened", "session_opened")["sessionId"]
        self.send({"type": "set_permission_mode", "sessionId": session, "mode": "auto"})
        self.wait_for(0, lambda p: p.get("type") == "permission_mode", "permission_mode")
        for turn in range(turns):
            if turn % 4 == 0:
                call = {"index": 0, "id": f"call_{turn}",
                        "function": {"name": "read_file", "arguments": json.dumps({"path": "a.txt"})}}
                self.server.script({"path": PATH, "send": [line({"tool_calls": [call]}), line({}, "tool_calls"),
                                                           "data: [DONE]\n\n"]})
            start = len(self.h.channel_messages(self.channel))
            self.send({"type": "prompt", "sessionId": session, "text": f"turn {turn}, say ok"})
            # The session is idle again once it says so, after its turn's end and save; a
            # prompt sent between the two is refused as "a turn is already running".
            self.wait_for(start, lambda p: p.get("type") == "session_state" and not p["session"]["running"],
                          f"the end of turn {turn}")
            if turn % 100 == 99:
                # The fake server keeps every request; its memory is not what is measured.
                self.server.reset()
        after_turns = self.figures()
        start = len(self.h.channel_messages(self.channel))
        self.send({"type": "forget_session", "sessionId": session})
        self.wait_for(start, lambda p: p.get("type") == "session_closed", "session_closed")
        forgotten_at = time.monotonic()
        assert self.h.call("agent_host_stop", {"profileKey": "bench"}, timeout=60) is True
        return after_turns, self.figures(), forgotten_at

    def start_done(self, timeout=30):
        """Waits for the main window's first show, which the start-up's deferred work
        follows (its folders' records, the trusted roots' decoding)."""
        self.wait_until(lambda: self.h.ctl("window", label="main").get("visible"), timeout,
                        "the main window's first show", interval=0.1)

    def after_idle(self, seconds, since, trace=False):
        while trace and time.monotonic() < since + seconds:
            figures = status_mib(self.h.process.pid)
            print(f"  {time.monotonic() - since:4.1f} s after: {figures['VmRSS']:5.1f} MiB (anonymous "
                  f"{figures['RssAnon']:5.1f}, files {figures['RssFile']:5.1f})", flush=True)
            time.sleep(min(0.5, max(0.0, since + seconds - time.monotonic())))
        time.sleep(max(0.0, since + seconds - time.monotonic()))
        return self.figures()

    def finish(self):
        self.h.finish(timeout=120)


def describe(figures):
    return (f"{figures['VmRSS']:6.1f} MiB (anonymous {figures['RssAnon']:5.1f}, files {figures['RssFile']:5.1f}; "
            f"PSS {figures['Pss']:5.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append")
    parser.add_argument("--turns", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-wait", type=float, default=5.0,
                        help="seconds of idleness after the stop before the figure the goal is judged on")
    parser.add_argument("--idle-settle", type=float, default=12.0,
                        help="seconds of idleness after the start's deferred work before idle is read")
    parser.add_argument("--trace", action="store_true",
                        help="print the figures every half second from the stop to the reading")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(HERE, "..", "build", "zephrin")])]
    import harness
    server = harness.FakeModelServer()
    programs = []
    try:
        with open("/proc/loadavg") as f:
            print(f"load average {' '.join(f.read().split()[:3])}", flush=True)
        for binary in binaries:
            program = Program(binary, server)
            program.early_idle = program.figures()
            program.start_done()
            program.idle = program.after_idle(args.idle_settle, time.monotonic())
            program.early_returned = []
            program.returned = []
            program.settled = []
            program.anonymous = []
            program.files = []
            program.proportional = []
            programs.append(program)
            print(f"{binary}: idle {describe(program.idle)} (early idle, before the start's deferred work: "
                  f"{describe(program.early_idle)})", flush=True)
        for number in range(1, args.rounds + 1):
            # Each program's figure is read its own wait after its own forget, before
            # the next program's round; the programs take turns at going first.
            shift = (number - 1) % len(programs)
            for program in programs[shift:] + programs[:shift]:
                started = time.monotonic()
                after_turns, settled_after_stop, forgotten_at = program.round(args.turns)
                stop_time = time.monotonic()
                after_stop = program.after_idle(args.idle_wait, forgotten_at, args.trace)
                program.settled.append(settled_after_stop["VmRSS"] / program.idle["VmRSS"])
                program.returned.append(after_stop["VmRSS"] / program.idle["VmRSS"])
                program.anonymous.append(after_stop["RssAnon"] - program.idle["RssAnon"])
                program.files.append(after_stop["RssFile"] - program.idle["RssFile"])
                program.proportional.append(after_stop["Pss"] / program.idle["Pss"])
                program.early_returned.append(after_stop["VmRSS"] / program.early_idle["VmRSS"])
                print(f"{program.binary} round {number}: {args.turns} turns in {stop_time - started:.0f} s, "
                      f"after them {describe(after_turns)}, after forget and stop {describe(settled_after_stop)} "
                      f"= {program.settled[-1]:.2f}x idle, {args.idle_wait:.0f} s after the forget "
                      f"{describe(after_stop)} "
                      f"= {after_stop['VmRSS'] / program.idle['VmRSS']:.3f}x idle (goal 1.10; "
                      f"{program.early_returned[-1]:.3f}x early idle)", flush=True)
        for program in programs:
            print(f"{program.binary}: after forget and stop, settled median "
                  f"{statistics.median(program.settled):.2f}x idle; {args.idle_wait:.0f} s later median "
                  f"{statistics.median(program.returned):.2f}x idle, highest {max(program.returned):.2f}x over {len(program.returned)} rounds; anonymous "
                  f"memory {statistics.median(program.anonymous):+.1f} MiB over idle, mapped from files "
                  f"{statistics.median(program.files):+.1f} MiB (medians); PSS "
                  f"{statistics.median(program.proportional):.2f}x idle's; against the early idle median "
                  f"{statistics.median(program.early_returned):.2f}x", flush=True)
        with open("/proc/loadavg") as f:
            print(f"load average {' '.join(f.read().split()[:3])}", flush=True)
    finally:
        for program in programs:
            program.finish()
        server.stop()


if __name__ == "__main__":
    main()
