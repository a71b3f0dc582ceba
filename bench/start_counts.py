#!/usr/bin/env python3
"""What a first start does up to its first page's load, counted rather than timed.

Wall times of a start are only worth comparing on cores nothing else uses; these counts
hold on a busy machine too. For the bare WebKitGTK window made like the program's window
(bench/bare_window.c, as in bench/startup_to_ready.py), the program on its GTK backend,
and with --also another build, each in a new HOME as a user's first start:

  - the dynamic loader, up to main (bench/stop_at_main.c, LD_DEBUG=statistics,libs): the
    libraries it initialises, its symbol and relative relocations; and how many libraries
    come ahead of WebKit's speech voice in the loader's order (LD_TRACE_LOADED_OBJECTS):
    most of a start's look-ups are that library's for its own names, and each library
    ahead of it adds a check to every one;
  - page faults of the process up to the first load is asked for (bench/stop_at_first_load.c,
    which ends the start there), the median of --starts starts;
  - system calls of the thread that runs main, up to the first load (strace -f);
  - instructions up to the first load (valgrind's callgrind, each thread apart): the
    thread that runs main, of it the dynamic loader's start-up (_dl_start), and all threads;
  - instructions up to "frontend-ready" (counted the same way to the page's signal, where
    the contender's process is dumped and ended), of a first start and of an everyday one
    (the same HOME after an uncounted start that stayed up 3 s): the thread that runs main
    and all threads of the contender's own process. Less the counts to the first load,
    they are what that process does while its first page loads.

    bench/start_counts.py [--binary build/zephrin] [--also OTHER_BUILD] [--starts N]
                          [--no-callgrind] [--no-strace] [--no-ready]

callgrind makes a start some 30 times slower; the instructions are those of one start,
which vary by a few hundred thousand between starts (other threads' waits).
"""

import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
from startup_to_ready import build_bare_window  # noqa: E402
from start_to_main import build_preload  # noqa: E402
from start_to_first_load import first_load_environment  # noqa: E402


def first_start(command, desktop, preload, wrapper=(), work=None):
    """One first start in a new HOME; the stopper's line (empty when it wrote none)."""
    with tempfile.TemporaryDirectory(prefix="zephrin-start-counts-") as home:
        environment, output = first_load_environment(home, desktop, preload)
        if work:
            environment.update(work(home))
        result = subprocess.run(list(wrapper) + command, env=environment, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=600)
        text = open(output).read() if os.path.exists(output) else ""
        return text, result.stderr


def loader_counts(command, desktop, stop_at_main):
    _, log = first_start(command, desktop, stop_at_main, work=lambda home: {"LD_DEBUG": "statistics,libs"})
    libraries = set(re.findall(r"calling init: (\S+)", log))

    def number(label):
        found = re.search(rf"\s{label}: (\d+)", log)
        return int(found.group(1)) if found else 0

    return len(libraries), number("number of relocations"), number("number of relative relocations")


# The library that makes most of a start's symbol look-ups (31,288 of some 75,000, with
# LD_DEBUG=bindings): a voice of WebKit's speech synthesis, looking up its own names.
BUSIEST_LOOKER = "libflite_cmu_time_awb.so.1"


def libraries_ahead_of_busiest_looker(command):
    """How many objects the loader searches before BUSIEST_LOOKER (its order of loading,
    which is the order of every look-up), or None when the program does not load it."""
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    environment["LD_TRACE_LOADED_OBJECTS"] = "1"
    listing = subprocess.run([command[0]], env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=60).stdout
    names = [line.split()[0] for line in listing.splitlines() if line.strip()]
    return names.index(BUSIEST_LOOKER) if BUSIEST_LOOKER in names else None


def page_faults(command, desktop, stopper, starts):
    faults = []
    for _ in range(starts):
        line, _ = first_start(command, desktop, stopper)
        faults.append(int(line.split()[-1]))
    return statistics.median(faults)


def main_thread_system_calls(command, desktop, stopper):
    with tempfile.TemporaryDirectory(prefix="zephrin-start-trace-") as folder:
        trace = os.path.join(folder, "trace")
        first_start(command, desktop, stopper, wrapper=("strace", "-f", "-o", trace))
        lines = open(trace).read().splitlines()
    main = lines[0].split()[0]
    return sum(1 for line in lines if line.split()[0] == main and "resumed>" not in line)


def instructions(command, desktop, stopper):
    with tempfile.TemporaryDirectory(prefix="zephrin-start-callgrind-") as folder:
        pattern = os.path.join(folder, "callgrind.%p")
        first_start(command, desktop, stopper, wrapper=(
            "valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={pattern}"))
        files = sorted(glob.glob(os.path.join(folder, "callgrind.*-*")))

        def total(path):
            found = re.search(r"^totals: (\d+)", open(path).read(), re.MULTILINE)
            return int(found.group(1)) if found else 0

        main = next(path for path in files if path.endswith("-01"))
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", main], capture_output=True,
                                   text=True).stdout
        loader = re.search(r"^\s*([\d,]+) .*rtld\.c:_dl_start ", annotated, re.MULTILINE)
        return total(main), int(loader.group(1).replace(",", "")) if loader else 0, sum(map(total, files))


def instructions_to_ready(command, desktop, kind):
    """Instructions of the contender's own process from its start to "frontend-ready", as
    (the thread that runs main, all its threads), for a "first" or an "everyday" start."""
    import time

    import desktop_session
    import harness
    with tempfile.TemporaryDirectory(prefix="zephrin-ready-callgrind-") as folder:
        prefix = os.path.join(folder, "vgdb")
        pattern = os.path.join(folder, "callgrind.%p")
        home = os.path.join(folder, "home")
        os.makedirs(home)

        def start(counted):
            wrapper = os.path.join(folder, "start")
            counting = (f"valgrind --vgdb-prefix={prefix} --tool=callgrind --separate-threads=yes "
                        f"--callgrind-out-file={pattern} " if counted else "")
            arguments = " ".join(f'"{argument}"' for argument in command[1:])
            # A process that is not dumpable cannot be asked for its counts.
            with open(wrapper, "w") as file:
                file.write(f'#!/bin/sh\nZEPHRIN_KEEP_DUMPABLE=1 exec {counting}"{command[0]}" "$@" {arguments}\n')
            os.chmod(wrapper, 0o755)
            saved = harness.BINARY
            harness.BINARY = wrapper
            try:
                return desktop_session.DesktopProgram(desktop, home=home)
            finally:
                harness.BINARY = saved

        if kind == "everyday":
            program = start(False)
            try:
                program.wait_event("frontend-ready", timeout=60)
                # What a start leaves until after its window is up is done.
                time.sleep(3)
                program.finish(timeout=30)
            finally:
                program.__exit__(None, None, None)
        program = start(True)
        try:
            program.wait_event("frontend-ready", timeout=600)
            subprocess.run(["callgrind_control", f"--vgdb-prefix={prefix}", "--dump=ready",
                            str(program.process.pid)], capture_output=True, timeout=120)
            program.process.kill()
        finally:
            try:
                program.__exit__(None, None, None)
            except Exception:  # noqa: BLE001 - the process was ended on purpose
                pass
        files = sorted(glob.glob(os.path.join(folder, f"callgrind.{program.process.pid}.*-*")))

        def total(path):
            found = re.search(r"^totals: (\d+)", open(path).read(), re.MULTILINE)
            return int(found.group(1)) if found else 0

        main = next((path for path in files if path.endswith("-01")), None)
        return (total(main) if main else 0), sum(map(total, files))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--also", help="another build of the program, counted the same way")
    parser.add_argument("--starts", type=int, default=5, help="starts whose page faults give the median")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--no-strace", action="store_true")
    parser.add_argument("--no-ready", action="store_true", help="leave out the counts to frontend-ready")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    os.environ["ZEPHRIN_BINARY"] = binary
    import test_desktop  # reads ZEPHRIN_BINARY once

    missing = test_desktop.missing_tools()
    if missing:
        print(f"start_counts: skipped, missing {missing}")
        return 0
    count_instructions = not options.no_callgrind and shutil.which("valgrind") and shutil.which("callgrind_annotate")
    count_system_calls = not options.no_strace and shutil.which("strace")
    if not options.no_callgrind and not count_instructions:
        print("start_counts: valgrind (callgrind) not found; no instruction counts")
    if not options.no_strace and not count_system_calls:
        print("start_counts: strace not found; no system-call counts")
    build_folder = os.path.dirname(binary)
    bare = build_bare_window(build_folder)
    if not bare:
        return 1
    stopper = build_preload(build_folder, "stop_at_first_load")
    stop_at_main = build_preload(build_folder, "stop_at_main")

    contenders = [("bare window", [bare, "--transparent", os.path.abspath(os.path.join(HERE, "..", "ui"))]),
                  ("program", [binary])]
    if options.also:
        contenders.append(("other build", [os.path.abspath(options.also)]))
    desktop = test_desktop.Desktop()
    try:
        for name, command in contenders:
            libraries, relocations, relative = loader_counts(command, desktop, stop_at_main)
            ahead = libraries_ahead_of_busiest_looker(command)
            line = (f"start_counts: {name}: before main {libraries} libraries, {relocations:,} symbol and "
                    f"{relative:,} relative relocations"
                    + (f", {ahead} ahead of {BUSIEST_LOOKER} in the look-up order" if ahead is not None else "")
                    + "; to the first load "
                    f"{page_faults(command, desktop, stopper, options.starts):,.0f} page faults "
                    f"(median of {options.starts})")
            if count_system_calls:
                line += f", {main_thread_system_calls(command, desktop, stopper):,} system calls of the main thread"
            if count_instructions:
                thread, loader, everything = instructions(command, desktop, stopper)
                line += (f", instructions: main thread {thread:,} (the loader's start-up {loader:,}), "
                         f"all threads {everything:,}")
            if count_instructions and not options.no_ready and shutil.which("callgrind_control"):
                for kind in ("first", "everyday"):
                    thread, everything = instructions_to_ready(command, desktop, kind)
                    line += (f"; to frontend-ready, {kind} start: main thread {thread:,}, "
                             f"all threads of its process {everything:,}")
            print(line, flush=True)
    finally:
        desktop.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
