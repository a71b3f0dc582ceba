#!/usr/bin/env python3
"""Start-up to "frontend-ready" on the desktop backend, against a bare WebKitGTK window.

Starts the program on its GTK backend on a private Xvfb display (the same set-up as
tests/e2e/test_desktop.py) several times and measures, per run, the wall time from
starting the process to the page's "frontend-ready" event: building the context, the
start-up, the first web process, loading and running the start page.

The reference is bench/bare_window.c, compiled into the build folder: one GtkWindow with
one web view that loads a page from a custom scheme and reports "frontend-ready" through
a script message handler, on the same line and descriptor as the program. Both are
started through the same wrapper, display and session bus, one run of each in turn (each round beginning with the next one), so
a load on the machine falls on both. Each keeps one HOME for all its runs, after an
untimed first start, so the runs are the everyday start; --fresh-home measures first
starts instead. Prints every run, both medians and their ratio (the program's over the
bare window's), and the ratio of each run's pair.

    bench/startup_to_ready.py [--runs N] [--binary build/zephrin] [--program-only] [--fresh-home]
                              [--also OTHER_BUILD]

--also adds another build of the program as a third contender in the same rounds (for a
before/after comparison under the same load); its ratios are printed like the program's.

Before every start the benchmark times a fixed amount of page faults (40 MiB of fresh
anonymous memory touched page by page) and prints it with the run. On a virtual machine
whose page faults cost sometimes about twice as much as at other times, start-up (some
10,000 faults in each of the three processes of either contender) follows that probe, and
both contenders are fast or slow together; the ratio is then also given over the pairs
whose two probes agree within a quarter.
"""

import argparse
import ctypes
import ctypes.util
import mmap
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def build_bare_window(build_folder):
    """Compiles bench/bare_window.c into the build folder; the path of the program, or
    nothing (with the reason printed) when it cannot be built here."""
    source = os.path.join(HERE, "bare_window.c")
    output_folder = os.path.join(build_folder, "bench")
    output = os.path.join(output_folder, "bare_window")
    if os.path.exists(output) and os.path.getmtime(output) >= os.path.getmtime(source):
        return output
    compiler = os.environ.get("CC") or shutil.which("cc")
    if not compiler or not shutil.which("pkg-config"):
        print("startup_to_ready: no C compiler or pkg-config; the bare window is left out")
        return None
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"],
                           capture_output=True, text=True)
    if flags.returncode != 0:
        print(f"startup_to_ready: webkit2gtk-4.1 not found by pkg-config; the bare window is left out "
              f"({flags.stderr.strip()})")
        return None
    os.makedirs(output_folder, exist_ok=True)
    compiled = subprocess.run([compiler, "-O2", "-o", output, source, *flags.stdout.split()],
                              capture_output=True, text=True)
    if compiled.returncode != 0:
        print(f"startup_to_ready: the bare window does not compile:\n{compiled.stderr}")
        return None
    return output


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class ViewableWindows:
    """The display's viewable top-level windows, asked of the X server directly (a tool
    started per look would cost more than the wait it measures)."""

    IS_VIEWABLE = 2

    def __init__(self, display):
        x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                   ctypes.POINTER(ctypes.c_uint)]
        x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_WindowAttributes)]
        x11.XFree.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11 = x11
        self.connection = x11.XOpenDisplay(display.encode())
        if not self.connection:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x11.XDefaultRootWindow(self.connection)

    def sizes(self):
        """(width, height) of each viewable top-level window."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not self.x11.XQueryTree(self.connection, self.root, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        found = []
        try:
            for i in range(count.value):
                attributes = _WindowAttributes()
                if (self.x11.XGetWindowAttributes(self.connection, children[i], ctypes.byref(attributes))
                        and attributes.map_state == self.IS_VIEWABLE and attributes.width > 1):
                    found.append((attributes.width, attributes.height))
        finally:
            if children:
                self.x11.XFree(children)
        return found

    def close(self):
        self.x11.XCloseDisplay(self.connection)


def page_fault_probe():
    """Seconds to fault in 40 MiB of fresh anonymous memory, one small page at a time:
    how dear a page fault is on this machine right now."""
    size = 40 << 20
    started = time.perf_counter()
    with mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS) as memory:
        # Huge pages would take the 10,240 faults down to 20.
        memory.madvise(mmap.MADV_NOHUGEPAGE)
        for offset in range(0, size, mmap.PAGESIZE):
            memory[offset] = 1
    return time.perf_counter() - started


def time_to_ready(desktop, windows, binary, home):
    """One start of `binary` on the desktop: seconds from the start to the point where
    its page has said "frontend-ready" and its window is viewable, and that window's
    size and the executable that ran. Runs one at a time, so the display's only viewable window is this one's."""
    import desktop_session
    import harness
    # DesktopProgram starts whatever harness.BINARY names, through its wrapper.
    saved = harness.BINARY
    harness.BINARY = binary
    try:
        started = time.monotonic()
        program = desktop_session.DesktopProgram(desktop, home=home)
    finally:
        harness.BINARY = saved
    try:
        program.wait_event("frontend-ready", timeout=60)
        deadline = time.monotonic() + 30
        while not (seen := windows.sizes()):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{binary}: no viewable window 30 s after frontend-ready")
            time.sleep(0.002)
        elapsed = time.monotonic() - started
        # What really ran: the wrapper has exec'd it by now.
        executable = os.readlink(f"/proc/{program.process.pid}/exe")
        if os.path.realpath(executable) != os.path.realpath(binary):
            raise RuntimeError(f"started {binary} but {executable} ran")
        program.finish(timeout=30)
        return elapsed, seen, executable
    finally:
        program.__exit__(None, None, None)


def describe(name, timings):
    median = statistics.median(timings)
    print(f"startup_to_ready: {name} median {median * 1000:.0f} ms over {len(timings)} runs "
          f"(min {min(timings) * 1000:.0f} ms, max {max(timings) * 1000:.0f} ms)")
    return median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--binary", default=os.environ.get("ZEPHRIN_BINARY")
                        or os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--program-only", action="store_true", help="leave the bare window out")
    parser.add_argument("--fresh-home", action="store_true", help="a new HOME for every run: first starts only")
    parser.add_argument("--also", help="another build of the program, started in the same rounds")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    os.environ["ZEPHRIN_BINARY"] = binary

    # Imported after ZEPHRIN_BINARY is set: the harness reads it once.
    import test_desktop

    missing = test_desktop.missing_tools()
    if missing:
        print(f"startup_to_ready: skipped, missing {missing}")
        return 0
    if not test_desktop.desktop_backend_built():
        print("startup_to_ready: skipped, the program was built without the GTK backend")
        return 0
    bare = None if options.program_only else build_bare_window(os.path.dirname(binary))

    contenders = [("program", binary)]
    if options.also:
        contenders.append(("other build", os.path.abspath(options.also)))
    if bare:
        contenders.append(("bare window", bare))
    timings = {name: [] for name, _ in contenders}
    probes = {name: [] for name, _ in contenders}
    # One HOME per contender for all its runs, as a user starts the program every day;
    # with --fresh-home every run is a first start (folders made, the deep-link scheme
    # registered).
    homes = {name: tempfile.TemporaryDirectory(prefix="zephrin-bench-") for name, _ in contenders}
    for name, path in contenders:
        print(f"startup_to_ready: {name} is {path}")
    desktop = test_desktop.Desktop()
    windows = ViewableWindows(desktop.display)
    load_before = os.getloadavg()
    try:
        if not options.fresh_home:
            # Untimed: the first start's one-time work.
            for name, path in contenders:
                time_to_ready(desktop, windows, path, homes[name].name)
        for run in range(options.runs):
            # Each round starts with the next contender: the one that goes first starts
            # while the last round's helpers may still be exiting, so no side always has it.
            shift = run % len(contenders)
            for name, path in contenders[shift:] + contenders[:shift]:
                probe = page_fault_probe()
                elapsed, seen, executable = time_to_ready(desktop, windows, path,
                                              None if options.fresh_home else homes[name].name)
                timings[name].append(elapsed)
                probes[name].append(probe)
                print(f"run {run + 1} {name}: {elapsed * 1000:.0f} ms ({executable}, "
                      f"window {' '.join(f'{w}x{h}' for w, h in seen)}, "
                      f"page-fault probe {probe * 1000:.0f} ms)", flush=True)
    finally:
        windows.close()
        desktop.stop()
        for home in homes.values():
            home.cleanup()

    print(f"startup_to_ready: load average {load_before[0]:.2f} before, {os.getloadavg()[0]:.2f} after "
          f"({os.cpu_count()} cores); end point: frontend-ready and the window viewable")
    medians = {name: describe(name, values) for name, values in timings.items()}
    every_probe = [probe for values in probes.values() for probe in values]
    print(f"startup_to_ready: page-fault probe min {min(every_probe) * 1000:.0f} ms, "
          f"median {statistics.median(every_probe) * 1000:.0f} ms, max {max(every_probe) * 1000:.0f} ms")
    if "bare window" in medians:
        mins = {name: min(values) for name, values in timings.items()}
        for name in [name for name, _ in contenders if name != "bare window"]:
            label = "" if name == "program" else f" ({name})"
            print(f"startup_to_ready: ratio {name} / bare window: median "
                  f"{medians[name] / medians['bare window']:.2f}, min {mins[name] / mins['bare window']:.2f}")
            # Each run's pair started back to back, so a load that comes and goes weighs on
            # both of a pair more alike than on the two medians.
            pairs = [p / b for p, b in zip(timings[name], timings["bare window"])]
            print(f"startup_to_ready: ratio per pair of runs{label}: min {min(pairs):.2f}, "
                  f"median {statistics.median(pairs):.2f}")
            alike = [pair for pair, mine, bare_probe in zip(pairs, probes[name], probes["bare window"])
                     if max(mine, bare_probe) <= 1.25 * min(mine, bare_probe)]
            if alike:
                print(f"startup_to_ready: ratio per pair of runs whose probes agree{label}: "
                      f"median {statistics.median(alike):.2f} over {len(alike)} pairs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
