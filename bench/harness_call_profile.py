#!/usr/bin/env python3
"""What one harness call costs the loop's thread, in counts no load moves.

The program (and, for reference, bench/harness_echo) runs under callgrind with its
cache simulation, driven by bench/harness_callers (8 callers, one "greet" call in flight
each, every answer checked). Two runs differ only in their number of calls, so what the
start-up and the end cost cancels out: per call = (count of the longer run - count of
the shorter) / the difference in calls. For the thread that reads, runs and answers the
calls (the first one) it gives instructions, first-level instruction-cache misses and
calls of operator new per call, and with --functions N the N functions that miss the
instruction cache most, their own code only, per call.

Each --binary is measured in turn, so two builds compare side by side:

    bench/harness_call_profile.py [--binary build/zephrin] [--binary OTHER/zephrin]
                                  [--echo build/bench/harness_echo] [--no-echo]
                                  [--calls 5000,25000] [--functions 20] [--cpus 0-10]

Needs valgrind (callgrind, callgrind_annotate). The counts are the simulated cache's
(valgrind's model of the host's first-level caches), not the processor's; they compare
builds, not machines.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build")


def run_once(driver, command, calls, out, cpus):
    line = ["taskset", "-c", cpus, driver, "--callers", "8", "--warmup", "0", "--calls", str(calls), "--"]
    line += ["valgrind", "--tool=callgrind", "--cache-sim=yes", "--separate-threads=yes",
             f"--callgrind-out-file={out}"] + command
    result = subprocess.run(line, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"harness_call_profile: the driver failed ({result.returncode}): {result.stderr.strip()}")
    # Thread 1 is the one that runs main: the loop that reads and answers the calls.
    first = out + "-01"
    if not os.path.exists(first):
        sys.exit(f"harness_call_profile: callgrind wrote no {first}")
    return first


def totals_and_functions(path):
    """Ir and I1mr over the run, and each function's own share of them."""
    out = subprocess.run(["callgrind_annotate", "--show=Ir,I1mr", "--sort=I1mr", "--threshold=100",
                          "--auto=no", "--inclusive=no", path], capture_output=True, text=True, check=True).stdout
    totals = None
    functions = collections.Counter(), collections.Counter()
    for line in out.splitlines():
        found = re.match(r"\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$", line)
        if not found:
            continue
        ir, misses = (int(found.group(i).replace(",", "")) for i in (1, 2))
        name = re.sub(r"\s*\[.*\]$", "", found.group(3))
        if "PROGRAM TOTALS" in name:
            totals = (ir, misses)
            continue
        functions[0][name] += ir
        functions[1][name] += misses
    return totals, functions


def calls_of(path, prefix):
    """How often the run called functions whose name starts with `prefix`."""
    names = {}
    called = None
    count = 0
    with open(path, errors="replace") as profile:
        for line in profile:
            found = re.match(r"cfn=\((\d+)\)(?: (.*))?", line)
            if found:
                if found.group(2):
                    names[found.group(1)] = found.group(2)
                called = names.get(found.group(1), "")
                continue
            found = re.match(r"calls=(\d+)", line)
            if found and called is not None:
                if called.startswith(prefix):
                    count += int(found.group(1))
                called = None
    return count


def profile(driver, command, calls, cpus, top):
    with tempfile.TemporaryDirectory() as scratch:
        runs = [run_once(driver, command, n, os.path.join(scratch, f"cg.{n}"), cpus) for n in calls]
        (short, short_functions), (long, long_functions) = (totals_and_functions(run) for run in runs)
        news = [calls_of(run, "operator new(") for run in runs]
    span = calls[1] - calls[0]
    result = {
        "instructions": (long[0] - short[0]) / span,
        "i1_misses": (long[1] - short[1]) / span,
        "operator_new": (news[1] - news[0]) / span,
    }
    if top:
        per_function = []
        for name in set(short_functions[1]) | set(long_functions[1]):
            misses = (long_functions[1][name] - short_functions[1][name]) / span
            instructions = (long_functions[0][name] - short_functions[0][name]) / span
            per_function.append((misses, instructions, name))
        per_function.sort(reverse=True)
        result["functions"] = [{"i1_misses": round(m, 2), "instructions": round(i), "name": n}
                               for m, i, n in per_function[:top]]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append", help="the program (again for another build)")
    parser.add_argument("--echo", default=os.path.join(BUILD, "bench", "harness_echo"))
    parser.add_argument("--no-echo", action="store_true", help="leave the echo out")
    parser.add_argument("--driver", default=os.path.join(BUILD, "bench", "harness_callers"))
    parser.add_argument("--calls", default="5000,25000", help="the two runs' numbers of calls")
    parser.add_argument("--functions", type=int, default=0, help="list the N functions that miss most")
    parser.add_argument("--cpus", default="0-10", help="taskset's list for the runs (counts, not times)")
    args = parser.parse_args()
    calls = [int(n) for n in args.calls.split(",")]
    if len(calls) != 2 or calls[1] <= calls[0]:
        sys.exit("harness_call_profile: --calls takes two numbers, the second larger")
    sides = [(binary, [binary, "--headless"]) for binary in (args.binary or [os.path.join(BUILD, "zephrin")])]
    if not args.no_echo:
        sides.append(("echo", [args.echo]))
    report = {}
    for name, command in sides:
        report[name] = profile(args.driver, command, calls, args.cpus, args.functions)
        counts = report[name]
        print(f"{name}: {counts['instructions']:.0f} instructions, {counts['i1_misses']:.1f} "
              f"instruction-cache misses, {counts['operator_new']:.2f} operator new a call", file=sys.stderr)
        for function in counts.get("functions", []):
            print(f"  {function['i1_misses']:7.2f} {function['instructions']:7d}  {function['name'][:140]}",
                  file=sys.stderr)
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
