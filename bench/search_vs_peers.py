#!/usr/bin/env python3
"""The agent's glob and grep tools, one call a process, against `fdfind -j1` and `rg -j1`.

Each round runs every pair back to back, the side that goes first alternating from round
to round, both pinned to the same core (taskset), on the tree of bench/search_bench
(50,000 files, about 500 MB; made by search_bench when missing, then read once so the
page cache is warm). Every run's hits are compared with its peer's: the same paths for
glob, the same "path:line:text" lines for grep, or the script fails. Printed per pair:
the medians of the wall times and of the CPU times (user + system), and the median of
the per-round ratios (ours / peer), with the load average before and after.

    python3 bench/search_vs_peers.py BUILD_DIR [ROUNDS] [CORE]

With PEER_CHECK=1 it first sets each peer beside faster configurations of itself on the
same core (rg with memory maps, with its default thread count; fdfind with its default
thread count), to show the peer as measured is not held back.
"""

import os
import statistics
import subprocess
import sys
import time

PATTERN = "ZQX_[0-9]+_RARE"
GLOB = "config_*.json"
RG_OPTIONS = ["-n", "-m", "30", "--max-filesize", "2M", "--no-mmap",
              "-g", "!.env", "-g", "!.env.*", "-g", "!*.{pem,key,p12,pfx,keystore,jks}",
              "-g", "!{.ssh,.aws,.azure,.gnupg}/**"]


def tree_root(build):
    root = os.environ.get("ZEPHRIN_SEARCH_TREE") or os.path.join(
        os.environ.get("TMPDIR", "/tmp"), "zephrin-search-bench-tree")
    if not os.path.exists(os.path.join(root, ".complete")):
        subprocess.run([os.path.join(build, "bench", "search_bench"), "--benchmark_filter=BM_GlobTool"],
                       env=dict(os.environ, ZEPHRIN_SEARCH_TREE=root), check=True, stdout=subprocess.DEVNULL)
    return root


def run(command, core):
    """Wall seconds, CPU seconds and stdout of one pinned run."""
    start = time.perf_counter()
    child = subprocess.Popen(["taskset", "-c", str(core)] + command, stdout=subprocess.PIPE)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode not in (0, 1):
        raise RuntimeError("%s exited with %d" % (command, child.returncode))
    return wall, usage.ru_utime + usage.ru_stime, out.decode("utf-8", "replace")


def glob_hits(text, root, absolute):
    lines = [line for line in text.splitlines() if line and line != "No files matched."]
    if absolute:
        lines = [line[len(root) + 1:] if line.startswith(root + "/") else line for line in lines]
    return sorted(lines)


def grep_hits(text):
    return sorted(line for line in text.splitlines() if line and line != "No matches found.")


def pairs(build, root):
    ours = os.path.join(build, "bench", "search_tool_once")
    return [
        ("glob", [ours, "glob", GLOB, root], ["fdfind", "-j1", "-H", "-I", "--glob", GLOB, root],
         lambda text: glob_hits(text, root, False), lambda text: glob_hits(text, root, True)),
        ("grep", [ours, "grep", PATTERN, root], ["rg", "-j1"] + RG_OPTIONS + [PATTERN, root],
         grep_hits, grep_hits),
        ("grep -i", [ours, "grep", "-i", PATTERN, root], ["rg", "-j1", "-i"] + RG_OPTIONS + [PATTERN, root],
         grep_hits, grep_hits),
    ]


def peer_check(root, core, rounds):
    variants = [
        ("rg -j1 (as measured)", ["rg", "-j1"] + RG_OPTIONS + [PATTERN, root]),
        ("rg -j1 --mmap", ["rg", "-j1"] + [o for o in RG_OPTIONS if o != "--no-mmap"] + ["--mmap", PATTERN, root]),
        ("rg, default threads, same core", ["rg"] + RG_OPTIONS + [PATTERN, root]),
        ("fdfind -j1 (as measured)", ["fdfind", "-j1", "-H", "-I", "--glob", GLOB, root]),
        ("fdfind, default threads, same core", ["fdfind", "-H", "-I", "--glob", GLOB, root]),
    ]
    times = {name: [] for name, _ in variants}
    for _ in range(rounds):
        for name, command in variants:
            times[name].append(run(command, core)[0])
    for name, _ in variants:
        print("peer check  %-36s %7.1f ms (median of %d)" % (name, 1000 * statistics.median(times[name]), rounds))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    core = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    root = tree_root(build)
    # One unmeasured run of each side fills the page cache and the dentry cache.
    for _, ours, peer, _, _ in pairs(build, root):
        run(ours, core)
        run(peer, core)
    if os.environ.get("PEER_CHECK") == "1":
        peer_check(root, core, max(3, rounds // 2))
    load_before = os.getloadavg()
    for name, ours, peer, our_hits, peer_hits in pairs(build, root):
        walls = {"ours": [], "peer": []}
        cpus = {"ours": [], "peer": []}
        ratios = []
        for round_number in range(rounds):
            order = [("ours", ours, our_hits), ("peer", peer, peer_hits)]
            if round_number % 2:
                order.reverse()
            seen = {}
            for side, command, hits in order:
                wall, cpu, out = run(command, core)
                walls[side].append(wall)
                cpus[side].append(cpu)
                seen[side] = hits(out)
            if seen["ours"] != seen["peer"]:
                sys.exit("%s: different hits (%d against %d)" % (name, len(seen["ours"]), len(seen["peer"])))
            ratios.append(walls["ours"][-1] / walls["peer"][-1])
        print("%-8s ours %7.1f ms (cpu %6.1f)  peer %7.1f ms (cpu %6.1f)  ratio %.2f (min %.2f, max %.2f)  "
              "%d hits, %d rounds" % (
                  name, 1000 * statistics.median(walls["ours"]), 1000 * statistics.median(cpus["ours"]),
                  1000 * statistics.median(walls["peer"]), 1000 * statistics.median(cpus["peer"]),
                  statistics.median(ratios), min(ratios), max(ratios), len(seen["ours"]), rounds))
    print("load average %.1f before, %.1f after; core %d" % (load_before[0], os.getloadavg()[0], core))


if __name__ == "__main__":
    main()
