#!/usr/bin/env python3
"""First starts up to the first page's load, against the bare WebKitGTK window.

From the moment the web process starts, WebKit sets the pace of a start and both
contenders wait on it alike; what the program does more than the bare window comes
before it. This starts the program on its GTK backend and bench/bare_window.c (showing
the program's start page in a window made like the program's, as in
bench/startup_to_ready.py) with bench/stop_at_first_load.c preloaded, which ends each
where it asks for its first load, and times the steps on the way: start → main (the
dynamic loader and the initialisers), main → display open (GTK's initialisation, with
whatever the program runs beside it), display → the load asked for (web context, window
and view, and in the program its own start-up). Each start has a new HOME, as a user's
first start; the rounds interleave the contenders, each round beginning with the next.

Without the web process and the page, a start's noise is a fraction of a whole start's,
so differences of a few milliseconds show in 30 rounds.

    bench/start_to_first_load.py [--runs N] [--binary build/zephrin] [--also OTHER_BUILD]
                                 [--cpus LIST]

Prints per contender the medians of each step's wall time and the CPU of the thread that
ran main, the process's CPU and page faults, and per pair the median of each step's
difference from the bare window (and from the other build, with --also).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from startup_to_ready import build_bare_window  # noqa: E402
from start_to_main import build_preload  # noqa: E402

STEPS = ("to main", "to display", "to load", "total")


def first_load_environment(home, desktop, stopper):
    """The environment of a first start in the new HOME `home` that the preloaded `stopper`
    ends at its first load, and the file the stopper writes its steps to."""
    from harness import profile_environment
    environment = {key: value for key, value in os.environ.items()
                   if key != "DISPLAY" and not key.startswith("XDG_")}
    environment.update(profile_environment(home))
    os.makedirs(environment["XDG_RUNTIME_DIR"], mode=0o700)
    os.makedirs(environment["TMPDIR"])
    output = os.path.join(home, "steps")
    environment.update({
        "DISPLAY": desktop.display,
        "NO_AT_BRIDGE": "1",
        "DBUS_SESSION_BUS_ADDRESS": desktop.bus_address or "unix:path=/nonexistent",
        "LD_PRELOAD": stopper,
        "STOP_AT_FIRST_LOAD_OUTPUT": output,
    })
    return environment, output


def one_start(command, desktop, stopper, cpus):
    """One first start up to its first load: the steps' wall and UI-thread CPU in ms, the
    process's CPU in ms and its page faults."""
    with tempfile.TemporaryDirectory(prefix="zephrin-first-load-") as home:
        environment, output = first_load_environment(home, desktop, stopper)
        pin = ["taskset", "-c", cpus] if cpus else []
        started = time.monotonic()
        subprocess.run(pin + command, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        with open(output) as file:
            fields = file.read().split()
    values = dict(zip(fields[0::3], zip(map(float, fields[1::3]), map(float, fields[2::3]))))
    (main_wall, main_cpu), (display_wall, display_cpu), (load_wall, load_cpu) = (
        values["main"], values["display"], values["load"])
    process_cpu, faults = float(fields[-2]), int(fields[-1])
    wall = {"to main": main_wall - started, "to display": display_wall - main_wall,
            "to load": load_wall - display_wall, "total": load_wall - started}
    cpu = {"to main": main_cpu, "to display": display_cpu - main_cpu, "to load": load_cpu - display_cpu,
           "total": load_cpu}
    return ({step: wall[step] * 1000 for step in STEPS}, {step: cpu[step] * 1000 for step in STEPS},
            process_cpu * 1000, faults)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--also", help="another build of the program, started in the same rounds")
    parser.add_argument("--cpus", help="pin every contender to these cores (taskset's list, e.g. 4-7)")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    os.environ["ZEPHRIN_BINARY"] = binary
    import test_desktop  # reads ZEPHRIN_BINARY once

    missing = test_desktop.missing_tools()
    if missing:
        print(f"start_to_first_load: skipped, missing {missing}")
        return 0
    build_folder = os.path.dirname(binary)
    bare = build_bare_window(build_folder)
    if not bare:
        return 1
    stopper = build_preload(build_folder, "stop_at_first_load")

    contenders = [("bare window", [bare, "--transparent", os.path.abspath(os.path.join(HERE, "..", "ui"))]),
                  ("program", [binary])]
    if options.also:
        contenders.append(("other build", [os.path.abspath(options.also)]))
    samples = {name: [] for name, _ in contenders}
    desktop = test_desktop.Desktop()
    load_before = os.getloadavg()[0]
    try:
        for run in range(options.runs):
            shift = run % len(contenders)
            for name, command in contenders[shift:] + contenders[:shift]:
                samples[name].append(one_start(command, desktop, stopper, options.cpus))
    finally:
        desktop.stop()
    load_after = os.getloadavg()[0]

    print(f"start_to_first_load: {options.runs} interleaved first starts, load average {load_before:.2f} before, "
          f"{load_after:.2f} after ({os.cpu_count()} cores)" + (f", pinned to cores {options.cpus}" if options.cpus
                                                                 else ""))
    for name, _ in contenders:
        runs = samples[name]
        print(f"start_to_first_load: {name}, medians: " + ", ".join(
            f"{step} {statistics.median(r[0][step] for r in runs):.1f} ms "
            f"(UI thread CPU {statistics.median(r[1][step] for r in runs):.1f})" for step in STEPS)
            + f"; process CPU {statistics.median(r[2] for r in runs):.1f} ms, "
            f"{statistics.median(r[3] for r in runs):.0f} page faults")

    def compare(name, other):
        pairs = list(zip(samples[name], samples[other]))
        print(f"start_to_first_load: {name} less {other}, medians per pair: " + ", ".join(
            f"{step} {statistics.median(a[0][step] - b[0][step] for a, b in pairs):+.1f} ms "
            f"(UI thread CPU {statistics.median(a[1][step] - b[1][step] for a, b in pairs):+.1f})"
            for step in STEPS)
            + f"; process CPU {statistics.median(a[2] - b[2] for a, b in pairs):+.1f} ms, "
            f"page faults {statistics.median(a[3] - b[3] for a, b in pairs):+.0f}; total "
            f"{statistics.median(a[0]['total'] / b[0]['total'] for a, b in pairs):.3f}x")

    for name, _ in contenders[1:]:
        compare(name, "bare window")
    if options.also:
        compare("program", "other build")
    return 0


if __name__ == "__main__":
    sys.exit(main())
