#!/usr/bin/env python3
"""The system calls of one page fetch through the harness, by name.

A fetch is made as bench/page_fetch_vs_curl.py makes it (bench/page_fetch_driver:
`fetch`, `fetch_send`, `fetch_read_body` to the end, each call waiting for the last,
100 KB bodies from bench/loopback_http_peer). The program runs once with FEW fetches and
once with MANY; the difference of its calls' counts divided by MANY - FEW is a fetch's
share, without the start, the first fetch (which loads libcurl) and the end. Only the
program's own calls are counted, in all its threads; the driver and the peer are left
out.

Two ways to count, which see different fetches, since the counting slows the program:

- perf (the default) counts the calls at the kernel's trace points, which slows each
  call a little: the program's threads take their turns much as they do without it
  (the response mostly arrives after the request's turn has ended, and the HTTP client's
  thread reads it);
- strace (`--tool strace`, `strace -f -c`) stops the program at every call, so the thread
  that sends the request is slow enough to find the response there in the same turn.

With --empty-reads, the reads that found nothing (EAGAIN) are counted apart (perf only).

    bench/page_fetch_syscalls.py [--build build] [--binary B] [--baseline OTHER]
                                 [--few 50] [--many 250] [--size 102400]
                                 [--bytes base64|numbers] [--tool perf|strace]
                                 [--taskset CPUS] [--empty-reads]

perf needs the rights to record trace points (root, or perf_event_paranoid -1).
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile

import headless_process

HERE = os.path.dirname(os.path.abspath(__file__))

# The calls perf counts: what a fetch makes, and what it should not.
PERF_CALLS = ("read", "write", "writev", "poll", "recvfrom", "sendto", "epoll_wait", "epoll_ctl", "futex", "brk",
              "mmap", "munmap", "madvise", "timerfd_settime", "ioctl", "fcntl", "close")


def run(options, binary, fetches, folder):
    """The program's calls over `fetches` fetches, by name."""
    peer = subprocess.Popen([os.path.join(options.build, "bench", "loopback_http_peer")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        port = int(peer.stdout.readline().split()[1])
        output = os.path.join(folder, f"{fetches}.out")
        if options.tool == "strace":
            counter = ["strace", "-f", "-c", "-o", output]
        else:
            events = [f"syscalls:sys_enter_{name}" for name in PERF_CALLS]
            if options.empty_reads:
                events.append("syscalls:sys_exit_read")
            counter = ["perf", "record", "-q", "-o", output, "-e", ",".join(events), "--"]
        with tempfile.TemporaryDirectory(prefix="zephrin-fetch-syscalls-") as home:
            driver = [os.path.join(options.build, "bench", "page_fetch_driver"), "--url",
                      f"http://127.0.0.1:{port}/bytes?n={options.size}", "--size", str(options.size),
                      "--fetches", str(fetches)] + (["--base64"] if options.bytes == "base64" else []) \
                + ["--"] + counter + [binary, "--headless"]
            if options.taskset:
                driver = ["taskset", "-c", options.taskset] + driver
            answer = subprocess.run(driver, capture_output=True, text=True,
                                    env=headless_process.private_environment(home))
            if answer.returncode != 0:
                raise RuntimeError(f"page_fetch_driver: {answer.stderr.strip()}")
    finally:
        peer.stdin.close()
        peer.wait()
    return strace_counts(output) if options.tool == "strace" else perf_counts(output)


def strace_counts(path):
    counts = collections.Counter()
    with open(path) as summary:
        for line in summary:
            fields = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    return counts


def perf_counts(path):
    text = subprocess.run(["perf", "script", "-i", path, "-F", "event,trace"], capture_output=True, text=True,
                          check=True).stdout
    counts = collections.Counter()
    for line in text.splitlines():
        fields = line.split()
        if not fields:
            continue
        event = fields[0].rstrip(":").split(":")[-1]
        if event == "sys_exit_read":
            # The value returned is the last field; EAGAIN and other failures are negative.
            if int(fields[-1], 16) >= 1 << 63:
                counts["read (found nothing)"] += 1
            continue
        counts[event.removeprefix("sys_enter_")] += 1
    return counts


def per_fetch(options, binary):
    with tempfile.TemporaryDirectory(prefix="zephrin-fetch-syscalls-") as folder:
        many = run(options, binary, options.many, folder)
        few = run(options, binary, options.few, folder)
    span = options.many - options.few
    return {name: (many[name] - few[name]) / span for name in set(many) | set(few)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--binary")
    parser.add_argument("--baseline", help="another build of the program, counted the same way")
    parser.add_argument("--few", type=int, default=50)
    parser.add_argument("--many", type=int, default=250)
    parser.add_argument("--size", type=int, default=102400)
    parser.add_argument("--bytes", choices=("numbers", "base64"), default="base64")
    parser.add_argument("--tool", choices=("perf", "strace"), default="perf")
    parser.add_argument("--taskset", help="CPU list everything is pinned to (taskset -c)")
    parser.add_argument("--empty-reads", action="store_true", help="count the reads that found nothing apart")
    options = parser.parse_args()
    binary = options.binary or os.path.join(options.build, "zephrin")
    sides = [("this build", binary)] + ([("baseline", options.baseline)] if options.baseline else [])
    figures = [(label, per_fetch(options, path)) for label, path in sides]
    print(f"{options.size} bytes a body, pieces as {options.bytes}; counted with {options.tool}; a fetch's share of "
          f"{options.many} fetches less {options.few}")
    print(f"  {'call':<24}" + "".join(f"{label:>14}" for label, _ in figures))
    names = sorted({name for _, counts in figures for name, value in counts.items() if abs(value) >= 0.005},
                   key=lambda name: -max(counts.get(name, 0) for _, counts in figures))
    for name in names:
        print(f"  {name:<24}" + "".join(f"{counts.get(name, 0):14.2f}" for _, counts in figures))


if __name__ == "__main__":
    sys.exit(main())
