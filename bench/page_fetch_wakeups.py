#!/usr/bin/env python3
"""Where a page's fetch waits: the wake-ups of sleeping threads a fetch through the harness
costs, counted by who woke whom, and how often each thread went to sleep.

A fetch is made as bench/page_fetch_vs_curl.py makes it (bench/page_fetch_driver:
`fetch`, `fetch_send`, `fetch_read_body` to the end, each call waiting for the last,
100 KB bodies from bench/loopback_http_peer). The driver, the program and the peer run
under `perf record -e sched:sched_waking -e sched:sched_switch`, once with FEW fetches and
once with MANY; the difference divided by MANY - FEW is a fetch's share, without the
start, the first fetch (which loads libcurl) and the end.

Each wake-up on a fetch's way is a thread that had gone to sleep and has to be made to run
again, which a loaded or a virtual machine delays (a halted processor's wake-up), so these
counts say where the time can go whatever the load; they do not depend on it, where the
wall time does. Threads are named by their part:

- driver: the page's side (page_fetch_driver);
- ui: the program's thread that reads the page's calls (the one the driver wakes most);
- client: the HTTP client's own thread (the program's other thread that sleeps most);
- peer: the HTTP server.

A wake-up from a thread to itself's process fellow that sleeps rarely (the runtime's idle
workers) is listed as other-zephrin.

    bench/page_fetch_wakeups.py [--build build] [--binary B] [--baseline OTHER]
                                [--few 200] [--many 600] [--size 102400] [--bytes base64|numbers]
                                [--taskset CPUS]

Needs perf and the rights to record scheduler events (root, or perf_event_paranoid -1).
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

import headless_process

HERE = os.path.dirname(os.path.abspath(__file__))


def inner(options):
    """Under perf: the peer, then the driver with the program, as children of this process."""
    peer = subprocess.Popen([os.path.join(options.build, "bench", "loopback_http_peer")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        port = int(peer.stdout.readline().split()[1])
        with tempfile.TemporaryDirectory(prefix="zephrin-fetch-wakeups-") as home:
            driver = [os.path.join(options.build, "bench", "page_fetch_driver"), "--url",
                      f"http://127.0.0.1:{port}/bytes?n={options.size}", "--size", str(options.size),
                      "--fetches", str(options.inner)] + (["--base64"] if options.bytes == "base64" else []) \
                + ["--", options.binary, "--headless"]
            answer = subprocess.run(driver, capture_output=True, text=True,
                                    env=headless_process.private_environment(home))
            if answer.returncode != 0:
                raise RuntimeError(f"page_fetch_driver: {answer.stderr.strip()}")
    finally:
        peer.stdin.close()
        peer.wait()


def record(options, binary, fetches, folder):
    data = os.path.join(folder, f"{fetches}.data")
    command = ["perf", "record", "-q", "-o", data, "-e", "sched:sched_waking", "-e", "sched:sched_switch", "--",
               sys.executable, os.path.abspath(__file__), "--inner", str(fetches), "--build", options.build,
               "--binary", binary, "--size", str(options.size), "--bytes", options.bytes]
    if options.taskset:
        command = ["taskset", "-c", options.taskset] + command
    subprocess.run(command, check=True)
    text = subprocess.run(["perf", "script", "-i", data, "-F", "tid,event,trace"], capture_output=True,
                          text=True, check=True).stdout
    return counts(text)


def counts(text):
    """Wake-ups by (waker, woken) part and sleeps by part, for one recording."""
    waking = collections.Counter()
    sleeps = collections.Counter()
    comm = {}
    for line in text.splitlines():
        match = re.match(r"\s*(\d+)\s+(sched:\S+):\s*(.*)", line)
        if not match:
            continue
        tid, event, trace = int(match.group(1)), match.group(2), match.group(3)
        if event == "sched:sched_waking":
            woken = re.match(r"comm=(.*?) pid=(\d+)", trace)
            comm[int(woken.group(2))] = woken.group(1)
            waking[(tid, int(woken.group(2)))] += 1
        elif event == "sched:sched_switch":
            left = re.search(r"prev_comm=(.*?) prev_pid=(\d+) .*prev_state=(\S+)", trace)
            comm[int(left.group(2))] = left.group(1)
            if left.group(3) in ("S", "D"):
                sleeps[int(left.group(2))] += 1
    drivers = {tid for tid, name in comm.items() if name.startswith("page_fetch")}
    program = {tid for tid, name in comm.items() if name == "zephrin" or name.startswith("zephrin")}
    by_driver = collections.Counter({woken: n for (waker, woken), n in waking.items() if waker in drivers})
    ui = max((tid for tid in program), key=lambda tid: by_driver[tid], default=None)
    client = max((tid for tid in program if tid != ui), key=lambda tid: sleeps[tid], default=None)

    def part(tid):
        name = comm.get(tid, "")
        if tid in drivers:
            return "driver"
        if name.startswith("loopback"):
            return "peer"
        if tid == ui:
            return "ui"
        if tid == client:
            return "client"
        if tid in program:
            return "other-zephrin"
        return None

    parts = collections.Counter()
    for (waker, woken), n in waking.items():
        if part(waker) and part(woken) and waker != woken:
            parts[(part(waker), part(woken))] += n
    slept = collections.Counter()
    for tid, n in sleeps.items():
        if part(tid):
            slept[part(tid)] += n
    return parts, slept


def per_fetch(options, binary):
    with tempfile.TemporaryDirectory(prefix="zephrin-fetch-perf-") as folder:
        few = record(options, binary, options.few, folder)
        many = record(options, binary, options.many, folder)
    span = options.many - options.few
    wakes = {key: (many[0][key] - few[0][key]) / span for key in set(few[0]) | set(many[0])}
    sleeps = {key: (many[1][key] - few[1][key]) / span for key in set(few[1]) | set(many[1])}
    return wakes, sleeps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--binary")
    parser.add_argument("--baseline", help="another build of the program, counted the same way")
    parser.add_argument("--few", type=int, default=200)
    parser.add_argument("--many", type=int, default=600)
    parser.add_argument("--size", type=int, default=102400)
    parser.add_argument("--bytes", choices=("numbers", "base64"), default="base64")
    parser.add_argument("--taskset", help="CPU list everything is pinned to (taskset -c)")
    parser.add_argument("--inner", type=int, help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.build = os.path.abspath(options.build)
    options.binary = os.path.abspath(options.binary or os.path.join(options.build, "zephrin"))
    if options.inner:
        return inner(options)
    if not shutil.which("perf"):
        print("page_fetch_wakeups: perf is missing (Debian: linux-perf)", file=sys.stderr)
        return 2
    sides = {"this build": options.binary}
    if options.baseline:
        sides["baseline"] = os.path.abspath(options.baseline)
    results = {side: per_fetch(options, binary) for side, binary in sides.items()}
    print(f"{options.size} bytes a body, pieces as {options.bytes}; a fetch's share of "
          f"{options.many} fetches less {options.few}")
    keys = sorted({key for wakes, _ in results.values() for key in wakes},
                  key=lambda key: -max(abs(wakes.get(key, 0)) for wakes, _ in results.values()))
    print(f"  {'wake-ups a fetch':32}" + "".join(f"{side:>14}" for side in sides))
    for key in keys:
        values = [results[side][0].get(key, 0) for side in sides]
        if max(abs(v) for v in values) >= 0.02:
            print(f"  {key[0] + ' -> ' + key[1]:32}" + "".join(f"{v:14.2f}" for v in values))
    print(f"  {'all':32}" + "".join(f"{sum(results[side][0].values()):14.2f}" for side in sides))
    print(f"  {'sleeps a fetch':32}")
    for part in sorted({part for _, sleeps in results.values() for part in sleeps}):
        values = [results[side][1].get(part, 0) for side in sides]
        if max(abs(v) for v in values) >= 0.02:
            print(f"  {part:32}" + "".join(f"{v:14.2f}" for v in values))
    return 0


if __name__ == "__main__":
    sys.exit(main())
