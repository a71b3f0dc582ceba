#!/usr/bin/env python3
"""The program's cost before main, against the bare WebKitGTK window's.

Every library linked to the program is mapped, relocated and initialised before main,
on every start, whether its feature is used or not. This starts the program and
bench/bare_window.c with bench/stop_at_main.c preloaded, which ends each where its main
would begin, one run of each in turn so a load on the machine falls on both, and prints:
the medians of wall and CPU time to main and their differences; the minor page faults;
the shared libraries loaded; and the dynamic loader's relocation counts
(LD_DEBUG=statistics). The counts do not depend on the machine's load; the times do.

    bench/start_to_main.py [--runs N] [--binary build/zephrin] [--also OTHER_BUILD]

--also adds another build of the program (a before/after comparison in the same rounds).
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from startup_to_ready import build_bare_window  # noqa: E402


def build_preload(build_folder, name):
    """Compiles bench/NAME.c into a library to preload, in the build folder; its path."""
    source = os.path.join(HERE, f"{name}.c")
    output = os.path.join(build_folder, "bench", f"{name}.so")
    if os.path.exists(output) and os.path.getmtime(output) >= os.path.getmtime(source):
        return output
    os.makedirs(os.path.dirname(output), exist_ok=True)
    compiler = os.environ.get("CC") or shutil.which("cc")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-o", output, source, "-ldl"], check=True)
    return output


def loader_counts(binary, stopper):
    """The loaded libraries and the loader's relocation counts of one start."""
    environment = dict(os.environ, LD_PRELOAD=stopper, LD_DEBUG="statistics,libs")
    result = subprocess.run([binary], env=environment, capture_output=True, text=True, check=True)
    libraries = set(re.findall(r"calling init: (\S+)", result.stderr))
    relocations = re.search(r"number of relocations: (\d+)", result.stderr)
    relative = re.search(r"number of relative relocations: (\d+)", result.stderr)
    return (len(libraries), int(relocations.group(1)) if relocations else 0,
            int(relative.group(1)) if relative else 0)


def one_start(binary, stopper):
    environment = dict(os.environ, LD_PRELOAD=stopper)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    subprocess.run([binary], env=environment, check=True)
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return wall * 1000, cpu * 1000, after.ru_minflt - before.ru_minflt


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--also", help="another build of the program, started in the same rounds")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    build_folder = os.path.dirname(binary)
    bare = build_bare_window(build_folder)
    if not bare:
        return 1
    stopper = build_preload(build_folder, "stop_at_main")

    contenders = [("bare window", bare), ("program", binary)]
    if options.also:
        contenders.append(("other build", os.path.abspath(options.also)))
    samples = {name: [] for name, _ in contenders}
    load_before = os.getloadavg()[0]
    for _ in range(options.runs):
        for name, path in contenders:
            samples[name].append(one_start(path, stopper))
    load_after = os.getloadavg()[0]

    print(f"start_to_main: {options.runs} rounds, load average {load_before:.2f} before, {load_after:.2f} after "
          f"({os.cpu_count()} cores)")
    bare_wall = statistics.median(s[0] for s in samples["bare window"])
    bare_cpu = statistics.median(s[1] for s in samples["bare window"])
    for name, path in contenders:
        wall = statistics.median(s[0] for s in samples[name])
        cpu = statistics.median(s[1] for s in samples[name])
        faults = statistics.median(s[2] for s in samples[name])
        libraries, relocations, relative = loader_counts(path, stopper)
        print(f"start_to_main: {name}: median {wall:.1f} ms wall ({wall - bare_wall:+.1f} against the bare window), "
              f"{cpu:.1f} ms CPU ({cpu - bare_cpu:+.1f}); {faults:.0f} page faults; {libraries} libraries; "
              f"{relocations} symbol and {relative} relative relocations")
    return 0


if __name__ == "__main__":
    sys.exit(main())
