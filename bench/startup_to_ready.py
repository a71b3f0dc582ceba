#!/usr/bin/env python3
"""Start-up to "frontend-ready" on the desktop backend, against a bare WebKitGTK window.

Starts the program on its GTK backend on a private Xvfb display (the same set-up as
tests/e2e/test_desktop.py) several times and measures, per run, the wall time from
starting the process to the point where the page has said "frontend-ready" and the
window is viewable: building the context, the start-up, the first web process, loading
and running the start page, mapping the window.

The reference is bench/bare_window.c, compiled into the build folder: one GtkWindow with
one web view that loads a page from a custom scheme and reports "frontend-ready" through
a script message handler, on the same line and descriptor as the program. By default it
shows the program's own start page (ui/index.html and its style sheet, with a few lines
standing in for the program's bridge) in a window made as the program makes its main
window (1000 x 1500, undecorated, transparent: an RGBA visual, which an X server maps
later than an opaque window, realized when made), and beside it in the same rounds a
plain bare window: its own small page in an opaque window of the same size (--bare
program or --bare plain keeps only one of them). All are started through the same
wrapper, display and session bus, back to back, so a load on the machine falls on all.

Two kinds of start are measured in the same rounds:
- everyday: each contender keeps one HOME for all its runs, after an untimed first start;
- first: a new, empty HOME for every run, the start a user makes once (the program makes
  its folders, writes its settings and registers its deep-link scheme; the bare window
  has only WebKit's own first-start work, its folders and salts, which the program has
  too).
Each round runs both kinds, each kind's contenders back to back, and begins with the
next contender and the next kind (the one that goes first starts while the last round's
helpers may still be exiting, so no side always has it).

Per run it prints the time to ready, how long after the page's signal the window became
viewable, the CPU time the contender's processes (its web processes and every child it
started included) had used at that point, also split by process (the contender's own,
WebKit's web and network processes, other children), the CPU of the contender's own UI
thread and of its live threads from their schedstat (nanoseconds, where the process's
clock ticks are 10 ms), and a page-fault probe. Per kind it
prints the medians, the ratio of the medians, the ratio of each round's pair (the
program's over the bare window's): min and median, over all pairs and over those whose
probes agree, and where the program's extra time goes: the median per pair of its wall
time, its CPU per process and its wait from the page's signal to a viewable window, each
less the bare window's.

    bench/startup_to_ready.py [--runs N] [--binary build/zephrin] [--program-only]
                              [--starts both|everyday|first] [--cpus LIST] [--also OTHER_BUILD]
                              [--bare both|program|plain]

--cpus pins every contender (and so its web processes and children) to the same cores
with taskset, e.g. --cpus 4-7: on a machine shared with other work the scheduler then
gives neither side more cores than the other. --also adds another build of the program
as a third contender in the same rounds (for a before/after comparison under the same
load); its ratios are printed like the program's, and this build over it pair by pair.
--fresh-home is --starts first.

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


def process_role(pid, root, name):
    """Which part of a contender a process is: the contender's own process, WebKit's web
    or network process (their names as the kernel shortens them), or another child."""
    if pid == root:
        return "main"
    if name.startswith("WebKitWebProces"):
        return "web"
    if name.startswith("WebKitNetworkPr"):
        return "network"
    return "other"


ROLES = ("main", "web", "network", "other")
BARE_NAMES = ("bare window", "plain bare window")


def tree_cpu_seconds(root):
    """CPU seconds used so far by `root` and every process below it, with the children
    they have already reaped (the helpers a start runs and waits for), by the role of
    the process that used them (a reaped child's time counts for its parent)."""
    parents = {}
    usage = {}
    names = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as file:
                stat = file.read()
        except OSError:
            continue
        # The name may hold spaces and parentheses; the fields follow the last ")".
        names[int(entry)] = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        parents[int(entry)] = int(fields[1])
        usage[int(entry)] = sum(int(value) for value in fields[11:15])
    below = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in below and pid not in below:
                below.add(pid)
                grew = True
    by_role = dict.fromkeys(ROLES, 0.0)
    for pid in below:
        by_role[process_role(pid, root, names.get(pid, ""))] += usage.get(pid, 0) / os.sysconf("SC_CLK_TCK")
    return by_role


def thread_cpu_seconds(pid):
    """CPU seconds used so far by the process's first thread (its UI thread) and by all
    its threads still alive, read from their schedstat in nanoseconds: the clock ticks of
    /proc/PID/stat are 10 ms, too coarse for a change of a few milliseconds. Threads that
    have ended (the context thread) are in neither figure."""
    def schedstat(task):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as file:
                return int(file.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            return 0.0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0.0, 0.0
    return schedstat(pid), sum(schedstat(task) for task in tasks)


class Contender:
    """One program started by the benchmark: its name, the executable that must run, and
    what to start (the executable itself, or a wrapper that pins it to some cores)."""

    def __init__(self, name, binary, cpus, folder, arguments=()):
        self.name = name
        self.binary = binary
        self.start = binary
        if cpus or arguments:
            self.start = os.path.join(folder, name.replace(" ", "-"))
            pin = f"taskset -c {cpus} " if cpus else ""
            extra = "".join(f' "{argument}"' for argument in arguments)
            with open(self.start, "w") as file:
                file.write(f'#!/bin/sh\nexec {pin}"{binary}" "$@"{extra}\n')
            os.chmod(self.start, 0o755)


def time_to_ready(desktop, windows, contender, home, linger=0):
    """One start of the contender on the desktop: seconds from the start to the point
    where its page has said "frontend-ready" and its window is viewable, the seconds from
    that signal to the window being viewable, the CPU seconds its processes had used by
    then (by role), the CPU seconds of its own process's UI thread and live threads, that
    window's size and the executable that ran. Runs one at a time, so the
    display's only viewable window is this one's. With `linger`, the contender runs that
    many seconds more before it is closed, as a user's start does, so that the work a
    start leaves until after its window is up is done (and its HOME is as a next start
    finds it)."""
    import desktop_session
    import harness
    # DesktopProgram starts whatever harness.BINARY names, through its wrapper.
    saved = harness.BINARY
    harness.BINARY = contender.start
    try:
        started = time.monotonic()
        program = desktop_session.DesktopProgram(desktop, home=home)
    finally:
        harness.BINARY = saved
    try:
        program.wait_event("frontend-ready", timeout=60)
        signalled = time.monotonic()
        deadline = signalled + 30
        while not (seen := windows.sizes()):
            if time.monotonic() > deadline:
                raise RuntimeError(f"{contender.binary}: no viewable window 30 s after frontend-ready")
            time.sleep(0.002)
        viewable = time.monotonic()
        ui_cpu, threads_cpu = thread_cpu_seconds(program.process.pid)
        cpu_by_role = tree_cpu_seconds(program.process.pid)
        # What really ran: the wrappers have exec'd it by now.
        executable = os.readlink(f"/proc/{program.process.pid}/exe")
        if os.path.realpath(executable) != os.path.realpath(contender.binary):
            raise RuntimeError(f"started {contender.binary} but {executable} ran")
        if linger:
            time.sleep(linger)
        program.finish(timeout=30)
        return viewable - started, viewable - signalled, cpu_by_role, (ui_cpu, threads_cpu), seen, executable
    finally:
        program.__exit__(None, None, None)


def describe(label, timings, unit=1000, suffix="ms"):
    median = statistics.median(timings)
    print(f"startup_to_ready: {label} median {median * unit:.0f} {suffix} over {len(timings)} runs "
          f"(min {min(timings) * unit:.0f} {suffix}, max {max(timings) * unit:.0f} {suffix})")
    return median


def report_kind(kind, names, runs):
    """The figures of one kind of start; `runs` maps a contender's name to its runs, each
    a dict of elapsed, signal_to_view, cpu and probe (nothing for a start that failed), the
    same round at the same index."""
    print(f"startup_to_ready: {kind} starts")
    medians = {}
    for name in names:
        values = [r for r in runs[name] if r]
        if len(values) < len(runs[name]):
            print(f"startup_to_ready:   {name}: {len(runs[name]) - len(values)} of {len(runs[name])} starts failed")
        medians[name] = describe(f"  {name} to ready", [r["elapsed"] for r in values])
        describe(f"  {name} window viewable after the signal", [r["signal_to_view"] for r in values])
        describe(f"  {name} CPU to ready", [r["cpu"] for r in values])
        print(f"startup_to_ready:   {name} CPU to ready by process, medians: " + ", ".join(
            f"{role} {statistics.median(r['cpu_by_role'][role] for r in values) * 1000:.0f} ms" for role in ROLES))
        print(f"startup_to_ready:   {name} own process's CPU to ready by thread (schedstat), medians: UI thread "
              f"{statistics.median(r['ui_cpu'] for r in values) * 1000:.1f} ms, live threads "
              f"{statistics.median(r['threads_cpu'] for r in values) * 1000:.1f} ms")
    references = [name for name in names if name in BARE_NAMES]
    for reference in references:
        for name in [name for name in names if name not in BARE_NAMES]:
            report_pairs(name, reference, runs, medians)


def report_pairs(name, reference, runs, medians):
    """One contender against one bare window, round by round."""
    # The rounds where both started.
    both = [(p, b) for p, b in zip(runs[name], runs[reference]) if p and b]
    if not both:
        return
    mine, bare = zip(*both)
    label = f" ({name} over the {reference})"
    print(f"startup_to_ready:   ratio of the medians{label}: "
          f"{medians[name] / medians[reference]:.2f}")
    # Each round's pair started back to back, so a load that comes and goes weighs on
    # both of a pair more alike than on the two medians.
    pairs = [p["elapsed"] / b["elapsed"] for p, b in zip(mine, bare)]
    print(f"startup_to_ready:   ratio per pair{label}: median {statistics.median(pairs):.3f}, "
          f"min {min(pairs):.2f}, max {max(pairs):.2f} over {len(pairs)} pairs")
    cpu_pairs = [p["cpu"] / b["cpu"] for p, b in zip(mine, bare) if b["cpu"] > 0]
    if cpu_pairs:
        print(f"startup_to_ready:   CPU ratio per pair{label}: median {statistics.median(cpu_pairs):.2f}")
    # Where the extra time goes: each process's CPU over the bare window's same
    # process, pair by pair, and the wall time over it.
    print(f"startup_to_ready:   more than the {reference} per pair{label}, medians: wall "
          f"{statistics.median(p['elapsed'] - b['elapsed'] for p, b in zip(mine, bare)) * 1000:+.0f} ms, "
          f"CPU {statistics.median(p['cpu'] - b['cpu'] for p, b in zip(mine, bare)) * 1000:+.0f} ms ("
          + ", ".join(f"{role} {statistics.median(p['cpu_by_role'][role] - b['cpu_by_role'][role] for p, b in zip(mine, bare)) * 1000:+.0f}"
                      for role in ROLES) + "; own process's UI thread "
          f"{statistics.median(p['ui_cpu'] - b['ui_cpu'] for p, b in zip(mine, bare)) * 1000:+.1f}, live threads "
          f"{statistics.median(p['threads_cpu'] - b['threads_cpu'] for p, b in zip(mine, bare)) * 1000:+.1f}"
          "), viewable after the signal "
          f"{statistics.median(p['signal_to_view'] - b['signal_to_view'] for p, b in zip(mine, bare)) * 1000:+.0f} ms")
    alike = [pair for pair, p, b in zip(pairs, mine, bare)
             if max(p["probe"], b["probe"]) <= 1.25 * min(p["probe"], b["probe"])]
    if alike:
        print(f"startup_to_ready:   ratio per pair whose probes agree{label}: "
              f"median {statistics.median(alike):.3f} over {len(alike)} pairs")


def report_builds(kind, runs):
    """This build against the other one (--also), pair by pair in the same rounds."""
    pairs = [(p, o) for p, o in zip(runs["program"], runs["other build"]) if p and o]
    if not pairs:
        return
    print(f"startup_to_ready:   {kind} starts, this build over the other build per pair, medians: wall "
          f"{statistics.median(p['elapsed'] / o['elapsed'] for p, o in pairs):.2f}× "
          f"({statistics.median(p['elapsed'] - o['elapsed'] for p, o in pairs) * 1000:+.0f} ms), CPU "
          f"{statistics.median(p['cpu'] - o['cpu'] for p, o in pairs) * 1000:+.0f} ms (main "
          f"{statistics.median(p['cpu_by_role']['main'] - o['cpu_by_role']['main'] for p, o in pairs) * 1000:+.0f}), "
          f"UI thread {statistics.median(p['ui_cpu'] - o['ui_cpu'] for p, o in pairs) * 1000:+.1f} ms, live threads "
          f"{statistics.median(p['threads_cpu'] - o['threads_cpu'] for p, o in pairs) * 1000:+.1f} ms "
          f"over {len(pairs)} pairs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--binary", default=os.environ.get("ZEPHRIN_BINARY")
                        or os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--program-only", action="store_true", help="leave the bare window out")
    parser.add_argument("--starts", choices=["both", "everyday", "first"], default="both",
                        help="which kinds of start to measure (first: a new HOME for every run)")
    parser.add_argument("--fresh-home", action="store_true", help="the same as --starts first")
    parser.add_argument("--cpus", help="pin every contender to these cores (taskset's list, e.g. 4-7)")
    parser.add_argument("--also", help="another build of the program, started in the same rounds")
    parser.add_argument("--bare", choices=["both", "program", "plain"], default="both",
                        help="which bare windows: one made like the program's main window showing the program's "
                             "start page (ui/), one with its own small page in an opaque window, or both in the "
                             "same rounds")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    os.environ["ZEPHRIN_BINARY"] = binary
    kinds = ["first"] if options.fresh_home else {"both": ["everyday", "first"], "everyday": ["everyday"],
                                                   "first": ["first"]}[options.starts]
    if options.cpus and not shutil.which("taskset"):
        print("startup_to_ready: --cpus needs taskset")
        return 2

    # Imported after ZEPHRIN_BINARY is set: the harness reads it once.
    import desktop_session
    import test_desktop

    missing = test_desktop.missing_tools()
    if missing:
        print(f"startup_to_ready: skipped, missing {missing}")
        return 0
    if not desktop_session.desktop_backend_built():
        print("startup_to_ready: skipped, the program was built without the GTK backend")
        return 0
    bare = None if options.program_only else build_bare_window(os.path.dirname(binary))

    wrappers = tempfile.TemporaryDirectory(prefix="zephrin-bench-wrappers-")
    named = [("program", binary)]
    if options.also:
        named.append(("other build", os.path.abspath(options.also)))
    # The bare window made as the program's main window is, showing the program's own
    # start page, and the plain one: its own small page in an opaque window.
    arguments = {"bare window": ("--transparent", os.path.abspath(os.path.join(HERE, "..", "ui"))),
                 "plain bare window": ()}
    if bare:
        if options.bare in ("both", "program"):
            named.append(("bare window", bare))
        if options.bare in ("both", "plain"):
            named.append(("plain bare window", bare))
    contenders = [Contender(name, path, options.cpus, wrappers.name, arguments.get(name, ()))
                  for name, path in named]
    names = [contender.name for contender in contenders]
    runs = {kind: {name: [] for name in names} for kind in kinds}
    # One HOME per contender for all its everyday runs, as a user starts the program every
    # day; each first start gets a new one from the harness.
    homes = {name: tempfile.TemporaryDirectory(prefix="zephrin-bench-") for name in names}
    for contender in contenders:
        print(f"startup_to_ready: {contender.name} is {contender.binary}")
    if options.cpus:
        print(f"startup_to_ready: every contender pinned to cores {options.cpus}")
    if "bare window" in names:
        print("startup_to_ready: the bare window shows the program's start page, ui/index.html, in a transparent "
              "window made like the program's (RGBA visual, undecorated, 1000x1500, realized when made)")
    if "plain bare window" in names:
        print("startup_to_ready: the plain bare window shows its own small page in an opaque, undecorated "
              "1000x1500 window")
    desktop = test_desktop.Desktop()
    windows = ViewableWindows(desktop.display)
    load_before = os.getloadavg()
    loads = []
    try:
        if "everyday" in kinds:
            # Untimed: the first start's one-time work, with what it leaves until after
            # its window is up (a start closed as soon as it is ready would leave each
            # everyday start a first one's work).
            for contender in contenders:
                time_to_ready(desktop, windows, contender, homes[contender.name].name, linger=3)
        for run in range(options.runs):
            loads.append(os.getloadavg()[0])
            kind_shift = (run // len(contenders)) % len(kinds)
            shift = run % len(contenders)
            for kind in kinds[kind_shift:] + kinds[:kind_shift]:
                for contender in contenders[shift:] + contenders[:shift]:
                    probe = page_fault_probe()
                    home = homes[contender.name].name if kind == "everyday" else None
                    try:
                        elapsed, signal_to_view, cpu_by_role, (ui_cpu, threads_cpu), seen, executable = time_to_ready(
                            desktop, windows, contender, home)
                        cpu = sum(cpu_by_role.values())
                    except (TimeoutError, RuntimeError) as failure:
                        # A start that dies or hangs is counted and left out with its
                        # round's pair; the others go on.
                        runs[kind][contender.name].append(None)
                        print(f"run {run + 1} {kind} {contender.name}: failed: {str(failure)[:300]}", flush=True)
                        continue
                    runs[kind][contender.name].append(
                        {"elapsed": elapsed, "signal_to_view": signal_to_view, "cpu": cpu, "cpu_by_role": cpu_by_role,
                         "ui_cpu": ui_cpu, "threads_cpu": threads_cpu, "probe": probe})
                    print(f"run {run + 1} {kind} {contender.name}: {elapsed * 1000:.0f} ms, "
                          f"viewable {signal_to_view * 1000:.0f} ms after the signal, CPU {cpu * 1000:.0f} ms "
                          f"({', '.join(f'{role} {cpu_by_role[role] * 1000:.0f}' for role in ROLES)}; "
                          f"UI thread {ui_cpu * 1000:.1f}, live threads {threads_cpu * 1000:.1f}) "
                          f"({executable}, window {' '.join(f'{w}x{h}' for w, h in seen)}, "
                          f"page-fault probe {probe * 1000:.0f} ms)", flush=True)
    finally:
        windows.close()
        desktop.stop()
        for home in homes.values():
            home.cleanup()
        wrappers.cleanup()

    load_after = os.getloadavg()[0]
    loads.append(load_after)
    print(f"startup_to_ready: load average {load_before[0]:.2f} before, {load_after:.2f} after, "
          f"{min(loads):.1f}-{max(loads):.1f} over the rounds ({os.cpu_count()} cores); "
          f"{options.runs} interleaved rounds; end point: frontend-ready and the window viewable")
    every_probe = [r["probe"] for kind in kinds for values in runs[kind].values() for r in values if r]
    print(f"startup_to_ready: page-fault probe min {min(every_probe) * 1000:.0f} ms, "
          f"median {statistics.median(every_probe) * 1000:.0f} ms, max {max(every_probe) * 1000:.0f} ms")
    for kind in kinds:
        report_kind(kind, names, runs[kind])
        if "other build" in names:
            report_builds(kind, runs[kind])
    return 0


if __name__ == "__main__":
    sys.exit(main())
