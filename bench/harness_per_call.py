#!/usr/bin/env python3
"""The headless harness per call, against a bare C++ JSON-lines echo.

Both sides are driven by bench/harness_callers (C++, built beside the program), which
writes "greet" calls, checks every answer byte for byte and times each call, so neither
side is held back by a driver that parses answers in an interpreter. The peer is
bench/harness_echo: it reads what has arrived, parses each line with nlohmann-json and
writes the answers of one read in one write, as the harness does with lines that
arrive together; with --echo-each a second echo that writes each answer as its line is
read (on several processors the client then works on the first answers while the echo
reads the rest) runs as one more peer, and each program side is given over both. The
program runs its whole start-up, the strict reader, the
dispatcher, the access check and the command.

Shapes (--shapes, all by default):

  callers   8 callers with one call in flight each; a caller writes its next call,
            with a write of its own, when its answer is read (one driver thread)
  threads   the same callers as threads of their own, each woken by its answer, so
            they drift apart as independent callers do (the driver's wake-ups count)
  batch     every call written at once, as fast as the side takes them (a piped batch)

Per side and shape a run gives the time per call (the first measured call written to
the last answer read, over the calls), the median and slowest 1 % latency (a call's
write to the read that brings its answer), the side's CPU time per call (all its
threads), the driver's CPU share of the run's time, and the end of the input to the
end of the process. Rounds run every side once per shape,
each round starting with the next side, and all processes are pinned with taskset to
the same processors (--cpus). The summary gives each side's medians and the median of
the rounds' own ratios of each program side over the echo, with the load average; with
--echo-each also each program side over the faster of the two echoes in each round (the
goal's figure), and which echo was the faster how often. The machine (processor, its
flags, cores, load) is printed before and after the rounds.

That the driver does not limit a side shows twice: the echo driven in a batch gets far
less time per call than either side gets with 8 callers, and the driver's CPU share
stays well below one processor.

Beside the times, each side's counts per call that a busy machine barely moves, for
comparing builds when no time can be trusted: its voluntary context switches (sleeps that
a wake-up must end), its read-like and write-like system calls, and with --perf EVENTS
any perf events (e.g. raw_syscalls:sys_enter,syscalls:sys_enter_epoll_wait,
syscalls:sys_enter_futex,sched:sched_wakeup) counted over the measured calls alone.

    bench/harness_per_call.py [--rounds N] [--calls N] [--shapes callers,threads,batch]
                              [--cpus 5,6,7] [--binary build/zephrin] [--echo build/bench/harness_echo]
                              [--driver build/bench/harness_callers] [--baseline OTHER_BUILD/zephrin]
                              [--perf EVENTS] [--echo-each]
"""

import argparse
import json
import os
import statistics
import subprocess
import tempfile

import headless_process
import machine

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build")

SHAPES = {
    "callers": ["--callers", "8"],
    "threads": ["--callers", "8", "--threads"],
    "batch": ["--callers", "0"],
}
FIGURES = (("per_call_us", "per call", "us"), ("p50_us", "median latency", "us"), ("p99_us", "slowest 1 %", "us"),
           ("side_cpu_us", "CPU per call", "us"), ("driver_share", "driver CPU share", ""),
           ("exit_s", "input end to exit", "s"), ("side_voluntary_switches", "sleeps per call", ""),
           ("side_read_calls", "reads per call", ""), ("side_write_calls", "writes per call", ""))
UNPAIRED = ("driver_share", "exit_s")


def one_run(driver, cpus, shape, calls, command, home, perf):
    line = ["taskset", "-c", cpus, driver, *SHAPES[shape], "--calls", str(calls)]
    line += ["--perf", perf] if perf else []
    line += ["--"] + command
    done = subprocess.run(line, env=headless_process.private_environment(home), capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(line)}: {done.stderr.strip()}")
    result = json.loads(done.stdout)
    result["driver_share"] = result["driver_cpu_s"] / result["wall_s"]
    result["side_cpu_us"] = result["side_cpu_s"] / result["calls"] * 1e6
    for event, count in result.pop("perf").items():
        result[event] = count
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--calls", type=int, default=50000)
    parser.add_argument("--shapes", default="callers,threads,batch")
    parser.add_argument("--cpus", default="5,6,7", help="the processors every process of a run is pinned to")
    parser.add_argument("--binary", default=os.path.join(BUILD, "zephrin"))
    parser.add_argument("--echo", default=os.path.join(BUILD, "bench", "harness_echo"))
    parser.add_argument("--driver", default=os.path.join(BUILD, "bench", "harness_callers"))
    parser.add_argument("--baseline", help="an earlier build of the program, run as one more side")
    parser.add_argument("--perf", help="perf events to count per call on each side (needs perf)")
    parser.add_argument("--echo-each", action="store_true", help="also the echo that writes each answer alone")
    args = parser.parse_args()
    figures = FIGURES + tuple((event, f"{event} per call", "") for event in (args.perf.split(",") if args.perf else []))
    shapes = args.shapes.split(",")
    sides = {"echo": [os.path.abspath(args.echo)], "harness": [os.path.abspath(args.binary), "--headless"]}
    peers = ["echo"]
    if args.echo_each:
        sides["echo-each"] = [os.path.abspath(args.echo), "--write-each"]
        peers.append("echo-each")
    if args.baseline:
        sides["baseline"] = [os.path.abspath(args.baseline), "--headless"]
    programs = [name for name in sides if name not in peers]
    for name, command in sides.items():
        print(f"{name}: {' '.join(command)}")
    names = list(sides)
    results = {(shape, name): [] for shape in shapes for name in names}
    print(machine.describe(args.cpus), flush=True)
    load_before = os.getloadavg()
    with tempfile.TemporaryDirectory(prefix=f"zephrin-bench-{os.getpid()}-") as home:
        for round_index in range(args.rounds):
            order = names[round_index % len(names):] + names[:round_index % len(names)]
            for shape in shapes:
                for name in order:
                    result = one_run(os.path.abspath(args.driver), args.cpus, shape, args.calls, sides[name], home,
                                     args.perf)
                    results[(shape, name)].append(result)
                    print(f"round {round_index + 1} {shape:8} {name:9} per call {result['per_call_us']:6.2f} us  "
                          f"median {result['p50_us']:7.1f} us  1 % {result['p99_us']:7.1f} us  "
                          f"driver {result['driver_share']:4.2f}  exit {result['exit_s']:5.3f} s", flush=True)
    load_after = os.getloadavg()

    print(f"\n{args.calls} calls a run, {args.rounds} interleaved rounds, pinned to processors {args.cpus}; "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after ({os.cpu_count()} cores)")
    for shape in shapes:
        print(shape)
        for key, label, unit in figures:
            medians = "  ".join(f"{name} {statistics.median(r[key] for r in results[(shape, name)]):8.3f}"
                                for name in names)
            ratios = "  ".join(
                f"{program}/{peer} {statistics.median(m[key] / e[key] if e[key] else float('nan') for m, e in zip(results[(shape, program)], results[(shape, peer)])):5.2f}"
                for program in programs for peer in peers) if key not in UNPAIRED else ""
            print(f"  {label:18} {unit:2}  {medians}   {ratios}")
        if len(peers) > 1:
            # The goal's figure: each round's program figure over the faster of the echoes
            # in that round, so neither echo's way of writing is assumed to be the fast one.
            for key, label in (("per_call_us", "per call"), ("p50_us", "median latency")):
                for program in programs:
                    ratios = [m[key] / min(results[(shape, peer)][i][key] for peer in peers)
                              for i, m in enumerate(results[(shape, program)])]
                    faster = [min(peers, key=lambda peer: results[(shape, peer)][i][key])
                              for i in range(len(ratios))]
                    wins = ", ".join(f"{peer} {faster.count(peer)}" for peer in peers)
                    print(f"  {program}/faster echo, {label}: median {statistics.median(ratios):.2f} "
                          f"(min {min(ratios):.2f}, max {max(ratios):.2f}; faster echo per round: {wins})")
    print(machine.describe(args.cpus))


if __name__ == "__main__":
    main()
