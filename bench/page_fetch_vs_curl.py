#!/usr/bin/env python3
"""Page fetches through the HTTP plug-in against curl, on one keep-alive connection.

The program side is driven as a page drives it: for each of FETCHES requests
`plugin:http|fetch`, then `fetch_send`, then `fetch_read_body` until the piece whose last
byte is 1, each call waiting for the answer of the one before. The driver is
bench/page_fetch_driver (C++, built beside the program): it reads the answers into one
page-aligned buffer, in reads of at most a mebibyte, and checks every body piece's bytes
against the peer's pattern with a comparison of texts, so it holds the program back by
little (its CPU time is printed). The answers' pipe is left as the program finds it, as a
page's would be: neither reader enlarges it; the program may size its own descriptor 3,
and the size it ended with is printed. With `--bytes base64` the driver asks for the pieces
in Base64, as the program's own page asks with every call, and checks them so. `--python-reader` drives the program from this script instead, as the bench
did before: a Python reader that frames and counts each answer, which costs a round
trip several times the program's own. The peer is one `curl` process fetching the same
URLs one after the other on one connection, writing the bodies to /dev/null. Both fetch
from bench/loopback_http_peer (built beside the program), a C++ server that answers a
request with one write.

Timing: the program's time runs from the first of the FETCHES requests to the last body
piece read, after a first call has been answered (start-up is not counted) and after one
fetch more that opens libcurl (the program loads it on first use; that fetch is printed
apart). curl's time is its whole process (its start-up and libcurl's included, a few
milliseconds) and, beside it, the sum of its transfers' own `time_total` (libcurl's
pace without the process around it). Rounds alternate which side goes first,
so a load that comes and goes falls on both; the summary gives medians and the median
of the per-round ratios program/curl, with the load average before and after.

Checks: every answer of the program is a success; every body piece's bytes are the
peer's (with --python-reader: counted, and compared on the first fetch only); curl's
transfers all answer 200 with the full size over one connection; the peer counts its
connections, so a side that opened more than one is reported. The peer's CPU time in
each run is printed as a share of the run: a peer near 100 % would be holding its
client back.

Where the program's time goes: after its fetches, the same process answers as many
trivial calls (`plugin:app|version`) as the fetches made, each waiting for the last; that
time is the harness's round trips alone, the rest is the fetches' own work.

    bench/page_fetch_vs_curl.py [--build build] [--rounds 11] [--fetches 200]
                                [--sizes 1024,102400] [--baseline OTHER/zephrin] [--taskset CPUS]
                                [--bytes numbers|base64] [--python-reader]
"""

import argparse
import functools
import io
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

import headless_process
import machine

HERE = os.path.dirname(os.path.abspath(__file__))


@functools.cache
def pattern(size):
    return bytes((i * 7 + 3) % 251 for i in range(size))


@functools.cache
def text_length(size):
    """Characters of the peer's first `size` bytes written as numbers with a comma each."""
    return sum(len(str(byte)) + 1 for byte in pattern(size))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Peer:
    def __init__(self, build, options=()):
        self.process = subprocess.Popen([os.path.join(build, "bench", "loopback_http_peer"), *options],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.process.stdout.readline().split()[1])
        self.base = f"http://127.0.0.1:{self.port}"

    def stats(self):
        with urllib.request.urlopen(self.base + "/stats") as answer:
            return json.load(answer)

    def cpu(self):
        return cpu_seconds(self.process.pid)

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


class Program:
    """One harness, its answers read raw into one reused buffer: a body piece is checked
    by counting, not parsed, so this side costs little beside the program."""

    def __init__(self, binary, home, taskset):
        command = [binary, "--headless"]
        if taskset:
            command = ["taskset", "-c", taskset] + command
        self.process, answers = headless_process.start(command, home)
        # The pipe as the program finds it (a page's never grows for it), read into a
        # buffer made once, so reading an answer allocates nothing.
        self.answers = io.FileIO(os.dup(answers.fileno()), "rb")
        answers.close()
        self.buffer = bytearray(8 << 20)
        self.view = memoryview(self.buffer)
        self.start = self.end = 0
        self.next_id = 0
        self.call("plugin:app|version", {})

    def line(self):
        """The next answer line, without its line end, as (start, end) in the buffer."""
        scanned = self.start
        while True:
            newline = self.buffer.find(b"\n", scanned, self.end)
            if newline >= 0:
                start, self.start = self.start, newline + 1
                return start, newline
            scanned = self.end
            if self.end == len(self.buffer):
                if self.start == 0:
                    raise RuntimeError("an answer longer than the buffer")
                self.buffer[:self.end - self.start] = self.buffer[self.start:self.end]
                scanned -= self.start
                self.start, self.end = 0, self.end - self.start
            got = self.answers.readinto(self.view[self.end:])
            if not got:
                raise RuntimeError("the program ended")
            self.end += got

    def send(self, cmd, args):
        """Sends a call; returns (start, end) of its value in the buffer."""
        self.next_id += 1
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}, separators=(",", ":"))
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()
        prefix = b'{"id":%d,' % self.next_id
        while True:
            start, end = self.line()
            if self.buffer.startswith(prefix, start, end):
                if not self.buffer.startswith(b'"ok":', start + len(prefix), end):
                    raise RuntimeError(f"{cmd} failed: {bytes(self.buffer[start:min(end, start + 300)])!r}")
                return start + len(prefix) + 5, end - 1

    def call(self, cmd, args):
        start, end = self.send(cmd, args)
        return json.loads(self.buffer[start:end])

    def fetch(self, url, size, expected=None):
        """One fetch as a page makes it. With `expected`, the body's bytes are read back
        and compared; without, its pieces are checked by length alone (a piece is "[",
        a number and a comma per byte, then "0]"), which costs this side nothing
        beside the program."""
        calls_before = self.next_id
        rid = self.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": url}})
        head = self.call("plugin:http|fetch_send", {"rid": rid})
        if head["status"] != 200:
            raise RuntimeError(f"status {head['status']}")
        text = 0
        pieces = 0
        body = bytearray()
        while True:
            start, end = self.send("plugin:http|fetch_read_body", {"rid": head["rid"]})
            if self.buffer.endswith(b",0]", start, end) and self.buffer.startswith(b"[", start, end):
                text += end - start
                pieces += 1
                if expected is not None:
                    body += bytes(json.loads(self.buffer[start:end])[:-1])
            elif self.buffer[start:end] == b"[1]":
                break
            else:
                raise RuntimeError(f"a piece that is no byte array: {bytes(self.buffer[start:start + 100])!r}")
        if text - 3 * pieces != text_length(size):
            raise RuntimeError(f"the pieces hold {text - 3 * pieces} characters of numbers, not {text_length(size)}")
        if expected is not None and bytes(body) != expected:
            raise RuntimeError("the body's bytes differ from the peer's")
        return self.next_id - calls_before

    def finish(self):
        self.process.stdin.close()
        self.process.wait(timeout=20)


def run_driver(build, binary, peer, size, fetches, taskset, base64):
    """One run of the program through bench/page_fetch_driver."""
    with tempfile.TemporaryDirectory(prefix="zephrin-fetch-bench-") as home:
        command = [binary, "--headless"]
        if taskset:
            command = ["taskset", "-c", taskset] + command
        driver = [os.path.join(build, "bench", "page_fetch_driver"), "--url", f"{peer.base}/bytes?n={size}",
                  "--size", str(size), "--fetches", str(fetches), "--trivial"] + (["--base64"] if base64 else []) + ["--"]
        if taskset:
            driver = ["taskset", "-c", taskset] + driver
        connections = peer.stats()["connections"]
        peer_before = peer.cpu()
        answer = subprocess.run(driver + command, capture_output=True, text=True,
                                env=headless_process.private_environment(home))
        peer_cpu = peer.cpu() - peer_before
        if answer.returncode != 0:
            raise RuntimeError(f"page_fetch_driver: {answer.stderr.strip()}")
        result = json.loads(answer.stdout)
        opened = peer.stats()["connections"] - connections
    # The peer's share is of the whole run (start-up included), so it is an upper bound.
    return {"wall": result["wall_s"], "first": result["first_ms"] / 1000, "cpu": result["side_cpu_s"],
            "driver_cpu": result["driver_cpu_s"], "peer_share": peer_cpu / result["wall_s"],
            "connections": opened - 1, "calls": result["calls"], "round_trips": result["trivial_s"],
            "call_us": result["call_us"], "pipe": result["answer_pipe_bytes"]}


def run_program(binary, peer, size, fetches, expected, taskset):
    with tempfile.TemporaryDirectory(prefix="zephrin-fetch-bench-") as home:
        program = Program(binary, home, taskset)
        try:
            url = f"{peer.base}/bytes?n={size}"
            connections = peer.stats()["connections"]
            # The program opens libcurl on its first request: that one is timed apart.
            start = time.monotonic()
            program.fetch(url, size, expected)
            first = time.monotonic() - start
            cpu_before, peer_before = cpu_seconds(program.process.pid), peer.cpu()
            start = time.monotonic()
            calls = 0
            for _ in range(fetches):
                calls += program.fetch(url, size)
            elapsed = time.monotonic() - start
            cpu = cpu_seconds(program.process.pid) - cpu_before
            peer_cpu = peer.cpu() - peer_before
            opened = peer.stats()["connections"] - connections
            # Where the time goes: as many trivial calls as the fetches made, each waiting
            # for the last, measure the round trips through the harness alone.
            start = time.monotonic()
            for _ in range(calls):
                program.send("plugin:app|version", {})
            round_trips = time.monotonic() - start
        finally:
            program.finish()
    return {"wall": elapsed, "first": first, "cpu": cpu, "peer_share": peer_cpu / elapsed, "connections": opened - 1,
            "calls": calls, "round_trips": round_trips}


def run_curl(peer, size, fetches, taskset):
    url = f"{peer.base}/bytes?n={size}"
    command = ["curl", "-s", "-w", "%{http_code} %{num_connects} %{size_download} %{time_total}\\n"]
    for _ in range(fetches):
        command += ["-o", "/dev/null", url]
    if taskset:
        command = ["taskset", "-c", taskset] + command
    connections = peer.stats()["connections"]
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    peer_before = peer.cpu()
    start = time.monotonic()
    lines = subprocess.run(command, capture_output=True, text=True, check=True).stdout.split("\n")
    elapsed = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    peer_cpu = peer.cpu() - peer_before
    rows = [line.split() for line in lines if line]
    if len(rows) != fetches or any(r[0] != "200" or int(r[2]) != size for r in rows):
        raise RuntimeError(f"curl: {rows[:3]}")
    return {"wall": elapsed, "own": sum(float(r[3]) for r in rows),
            "cpu": (after.ru_utime - usage.ru_utime) + (after.ru_stime - usage.ru_stime),
            "peer_share": peer_cpu / elapsed, "connections": peer.stats()["connections"] - connections - 1,
            "curl_connects": sum(int(r[1]) for r in rows)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--binary")
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--fetches", type=int, default=200)
    parser.add_argument("--sizes", default="1024,102400")
    parser.add_argument("--taskset", help="CPU list both sides are pinned to (taskset -c)")
    parser.add_argument("--bytes", choices=("numbers", "base64"), default="numbers",
                        help="how the driver asks for the pieces: as the bytes' numbers, or in Base64 as the "
                             "program's own page does (a build that does not know it answers numbers)")
    parser.add_argument("--python-reader", action="store_true",
                        help="drive the program from this script (the earlier reader) instead of page_fetch_driver")
    options = parser.parse_args()
    binary = options.binary or os.path.join(options.build, "zephrin")
    sides = {"zephrin": binary}
    if options.baseline:
        sides["baseline"] = options.baseline
    sizes = [int(s) for s in options.sizes.split(",")]
    peer = Peer(options.build)
    print(machine.describe(options.taskset), flush=True)
    load_before = os.getloadavg()
    results = {(side, size): [] for size in sizes for side in list(sides) + ["curl"]}
    try:
        for size in sizes:
            expected = pattern(size)
            run_curl(peer, size, 5, options.taskset)  # warm the peer's pattern and the page cache
            for round_index in range(options.rounds):
                order = list(sides) + ["curl"]
                if round_index % 2:
                    order.reverse()
                for side in order:
                    if side == "curl":
                        result = run_curl(peer, size, options.fetches, options.taskset)
                    elif options.python_reader:
                        result = run_program(sides[side], peer, size, options.fetches, expected, options.taskset)
                    else:
                        result = run_driver(options.build, sides[side], peer, size, options.fetches, options.taskset,
                                            options.bytes == "base64")
                    results[(side, size)].append(result)
    finally:
        peer.stop()
    load_after = os.getloadavg()
    print(machine.describe(options.taskset), flush=True)

    print(f"fetches={options.fetches} rounds={options.rounds} load average {load_before[0]:.1f} before, "
          f"{load_after[0]:.1f} after" + (f"; both sides pinned to CPUs {options.taskset}" if options.taskset else "")
          + f"; pieces asked for as {options.bytes}")
    for size in sizes:
        curl = results[("curl", size)]
        print(f"\n{size} bytes a body:")
        print(f"  curl          wall median {statistics.median(r['wall'] for r in curl) * 1000:8.1f} ms "
              f"(own pace {statistics.median(r['own'] for r in curl) * 1000:.1f} ms), "
              f"CPU {statistics.median(r['cpu'] for r in curl) * 1000:.1f} ms, "
              f"peer busy {statistics.median(r['peer_share'] for r in curl) * 100:.0f} %, "
              f"connections {sorted(set(r['connections'] for r in curl))}")
        for side in sides:
            runs = results[(side, size)]
            walls = [r["wall"] for r in runs]
            ratios = sorted(r["wall"] / c["wall"] for r, c in zip(runs, curl))
            own_ratios = sorted(r["wall"] / c["own"] for r, c in zip(runs, curl))
            print(f"  {side:13} wall median {statistics.median(walls) * 1000:8.1f} ms "
                  f"(min {min(walls) * 1000:.1f}, max {max(walls) * 1000:.1f}; first fetch "
                  f"{statistics.median(r['first'] for r in runs) * 1000:.1f} ms), "
                  f"CPU {statistics.median(r['cpu'] for r in runs) * 1000:.1f} ms, "
                  f"peer busy {statistics.median(r['peer_share'] for r in runs) * 100:.0f} %, "
                  f"connections {sorted(set(r['connections'] for r in runs))}")
            print(f"  {'':13} calls a fetch {statistics.median(r['calls'] for r in runs) / options.fetches:.2f}; "
                  f"as many trivial calls take {statistics.median(r['round_trips'] for r in runs) * 1000:.1f} ms "
                  f"(the harness's round trips alone)")
            if not options.python_reader:
                call_us = {kind: statistics.median(r["call_us"][kind] for r in runs) for kind in runs[0]["call_us"]}
                print(f"  {'':13} mean time a call (medians of the runs): "
                      + ", ".join(f"{kind} {value:.0f} us" for kind, value in call_us.items())
                      + f"; driver CPU {statistics.median(r['driver_cpu'] for r in runs) * 1000:.1f} ms; "
                      f"answer pipe {sorted(set(r['pipe'] for r in runs))} bytes (left as the program made it)")
            print(f"  {'':13} per-round ratio {side}/curl: median {statistics.median(ratios):.2f} "
                  f"(range {ratios[0]:.2f}-{ratios[-1]:.2f}); against curl's own pace "
                  f"{statistics.median(own_ratios):.2f}")
        if "baseline" in sides:
            paired = sorted(r["wall"] / b["wall"] for r, b in zip(results[("zephrin", size)], results[("baseline", size)]))
            print(f"  per-round ratio zephrin/baseline: median {statistics.median(paired):.2f} "
                  f"(range {paired[0]:.2f}-{paired[-1]:.2f})")


if __name__ == "__main__":
    sys.exit(main())
