#!/usr/bin/env python3
"""Start-up to "frontend-ready" on the desktop backend.

Starts the program on its GTK backend on a private Xvfb display (the same set-up as
tests/e2e/test_desktop.py) several times and measures, per run, the wall time from
starting the process to the page's "frontend-ready" event: building the context, the
start-up, the first web process, loading and running the start page. Prints every run
and the median. The first run also pays for cold caches; the median smooths that out.

    bench/startup_to_ready.py [--runs N] [--binary build/zephrin]
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--binary", default=os.environ.get("ZEPHRIN_BINARY")
                        or os.path.join(HERE, "..", "build", "zephrin"))
    options = parser.parse_args()
    os.environ["ZEPHRIN_BINARY"] = os.path.abspath(options.binary)

    # Imported after ZEPHRIN_BINARY is set: the harness reads it once.
    import test_desktop

    missing = test_desktop.missing_tools()
    if missing:
        print(f"startup_to_ready: skipped, missing {missing}")
        return 0
    if not test_desktop.desktop_backend_built():
        print("startup_to_ready: skipped, the program was built without the GTK backend")
        return 0

    desktop = test_desktop.Desktop()
    timings = []
    try:
        for run in range(options.runs):
            started = time.monotonic()
            program = test_desktop.DesktopProgram(desktop)
            try:
                program.wait_event("frontend-ready", timeout=60)
                elapsed = time.monotonic() - started
                timings.append(elapsed)
                print(f"run {run + 1}: {elapsed * 1000:.0f} ms", flush=True)
                program.finish(timeout=30)
            finally:
                program.__exit__(None, None, None)
    finally:
        desktop.stop()

    median = statistics.median(timings)
    print(f"startup_to_ready: median {median * 1000:.0f} ms over {len(timings)} runs "
          f"(min {min(timings) * 1000:.0f} ms, max {max(timings) * 1000:.0f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
