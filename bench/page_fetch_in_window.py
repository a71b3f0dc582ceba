#!/usr/bin/env python3
"""Page fetches where a user meets them: in the program's real window (the GTK backend on
a private Xvfb), the program's own page fetching through `plugin:http|fetch` against the
same page fetching with the web view's own `fetch()`.

Both contenders run in the same page, one after the other in every round (which goes
first alternates), each making FETCHES fetches of SIZE bytes from bench/loopback_http_peer
one after the other, each fetch starting when the last one's body has been read:

- plugin: `plugin:http|fetch`, `fetch_send`, then `fetch_read_body` until the piece that
  is the one byte 1, each call through the page's bridge (`window.zephrin.invoke`) waiting
  for the last, each piece read as a page's reader does, `new Uint8Array(piece)` (an
  ArrayBuffer from the program's own bridge, the array of the bytes' numbers from builds
  before it);
- web view: `fetch(url)` and `arrayBuffer()` of its answer.

Each side's bodies are checked at the sink, in the page: every byte against the peer's
pattern (byte i is (i * 7 + 3) mod 251), the same loop for both. Both are timed in the
page with performance.now(), from the first request to the last body checked. Both reuse
one connection; the peer counts the connections each side opened.

The web view's own fetch is the peer a page would use instead, and runs at its full
speed: it is printed beside its own pace with the check left out (`--no-check` leaves it
out of both). The display is a private Xvfb; the program runs with the test protocol,
which lets this script run the page's code (`eval`) and nothing else of the program's
work passes through it.

    bench/page_fetch_in_window.py [--build build] [--binary B] [--rounds 11] [--fetches 200]
                                  [--size 102400] [--taskset CPUS] [--no-check] [--baseline OTHER]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

# The page's side of one round: SIDE is "plugin" or "webview". It answers the time of
# the fetches in milliseconds, and the bytes read.
ROUND_SCRIPT = r"""
const url = URL_TEXT, size = SIZE, fetches = FETCHES, check = CHECK, side = SIDE;
if (!window.__bench_expected || window.__bench_expected.length !== size) {
  const expected = new Uint8Array(size);
  for (let i = 0; i < size; i++) expected[i] = (i * 7 + 3) % 251;
  window.__bench_expected = expected;
}
const expected = window.__bench_expected;
function verify(bytes) {
  if (bytes.length !== size) throw new Error('a body of ' + bytes.length + ' bytes, not ' + size);
  if (!check) return;
  for (let i = 0; i < size; i++) {
    if (bytes[i] !== expected[i]) throw new Error('byte ' + i + ' differs from the peer\'s');
  }
}
const invoke = window.zephrin.invoke;
async function throughPlugin() {
  const rid = await invoke('plugin:http|fetch', { clientConfig: { method: 'GET', url: url } });
  const head = await invoke('plugin:http|fetch_send', { rid: rid });
  if (head.status !== 200) throw new Error('status ' + head.status);
  const pieces = [];
  let length = 0;
  for (;;) {
    // An ArrayBuffer, or from a build before, the array of the bytes' numbers: a page
    // reads both as `new Uint8Array(piece)`. The last byte says whether the body has
    // ended; the others are its bytes.
    const data = new Uint8Array(await invoke('plugin:http|fetch_read_body', { rid: head.rid }));
    if (data[data.length - 1] === 1) break;
    const bytes = data.subarray(0, data.length - 1);
    pieces.push(bytes);
    length += bytes.length;
  }
  const body = pieces.length === 1 ? pieces[0] : new Uint8Array(length);
  if (pieces.length !== 1) {
    let at = 0;
    for (const bytes of pieces) { body.set(bytes, at); at += bytes.length; }
  }
  return body;
}
async function throughWebView() {
  const answer = await fetch(url, { cache: 'no-store' });
  if (answer.status !== 200) throw new Error('status ' + answer.status);
  return new Uint8Array(await answer.arrayBuffer());
}
const one = side === 'plugin' ? throughPlugin : throughWebView;
const start = performance.now();
let bytes = 0;
for (let n = 0; n < fetches; n++) {
  const body = await one();
  verify(body);
  bytes += body.length;
}
return { ms: performance.now() - start, bytes: bytes };
"""


def peer_stats(base):
    with urllib.request.urlopen(base + "/stats") as answer:
        return json.load(answer)


def cpu_seconds_of_tree(pid):
    """CPU seconds of a process and its descendants now alive (the web view's helpers)."""
    total = 0.0
    ticks = os.sysconf("SC_CLK_TCK")
    pids = [pid]
    seen = set()
    while pids:
        current = pids.pop()
        if current in seen:
            continue
        seen.add(current)
        try:
            with open(f"/proc/{current}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / ticks
            with open(f"/proc/{current}/task/{current}/children") as children:
                pids += [int(child) for child in children.read().split()]
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--binary")
    parser.add_argument("--baseline", help="another build of the program, measured in the same rounds")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--fetches", type=int, default=200)
    parser.add_argument("--size", type=int, default=102400)
    parser.add_argument("--taskset", help="CPU list the program (and its web processes) is pinned to")
    parser.add_argument("--no-check", action="store_true", help="do not compare the bodies' bytes in the page")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    import harness
    from desktop_session import DesktopProgram, DesktopSession

    peer = subprocess.Popen([os.path.join(build, "bench", "loopback_http_peer")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    base = f"http://127.0.0.1:{int(peer.stdout.readline().split()[1])}"
    url = f"{base}/bytes?n={options.size}"
    session = DesktopSession("1280x800x24")
    programs = {"zephrin": os.path.abspath(options.binary or os.path.join(build, "zephrin"))}
    if options.baseline:
        programs["baseline"] = os.path.abspath(options.baseline)
    results = {(name, side): [] for name in programs for side in ("plugin", "webview", "webview_unchecked")}
    load_before = os.getloadavg()
    running = {}
    try:
        session.start_bus()
        wrapper = ["taskset", "-c", options.taskset] if options.taskset else None
        for name, binary in programs.items():
            harness.BINARY = binary
            running[name] = DesktopProgram(session, wrapper=wrapper)
            running[name].wait_page_loaded()

        def run(program, side, fetches, check):
            script = (ROUND_SCRIPT.replace("URL_TEXT", json.dumps(url)).replace("SIZE", str(options.size))
                      .replace("FETCHES", str(fetches)).replace("CHECK", "true" if check else "false")
                      .replace("SIDE", json.dumps(side)))
            connections = peer_stats(base)["connections"]
            cpu_before = cpu_seconds_of_tree(program.process.pid)
            answer = program.eval(script, timeout=300)
            cpu = cpu_seconds_of_tree(program.process.pid) - cpu_before
            if answer["bytes"] != fetches * options.size:
                raise RuntimeError(f"{side}: {answer['bytes']} bytes read")
            # Less the one the question of the count itself opens.
            opened = peer_stats(base)["connections"] - connections - 1
            return {"ms": answer["ms"], "cpu": cpu, "connections": opened}

        check = not options.no_check
        # A first fetch each, untimed: the program opens libcurl on its first request,
        # and each side opens the connection it then keeps.
        for program in running.values():
            run(program, "plugin", 1, check)
            run(program, "webview", 1, check)
        contenders = [(name, side) for name in running for side in ("plugin", "webview")]
        for round_index in range(options.rounds):
            order = contenders if round_index % 2 == 0 else list(reversed(contenders))
            for name, side in order:
                results[(name, side)].append(run(running[name], side, options.fetches, check))
            if check:
                for name in running:
                    results[(name, "webview_unchecked")].append(run(running[name], "webview", options.fetches, False))
    finally:
        for program in running.values():
            program.__exit__(None, None, None)
        session.stop()
        peer.stdin.close()
        peer.wait()
    load_after = os.getloadavg()

    print(f"{options.fetches} fetches of {options.size} bytes a round, {options.rounds} rounds, "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after"
          + (f"; the program pinned to CPUs {options.taskset}" if options.taskset else "")
          + ("; bytes not checked" if options.no_check else "; every byte checked in the page"))
    for name in programs:
        print(f"{name} ({programs[name]}):")
        for side in ("plugin", "webview", "webview_unchecked"):
            runs = results[(name, side)]
            if not runs:
                continue
            ms = [r["ms"] for r in runs]
            print(f"  {side:18} median {statistics.median(ms):8.1f} ms (min {min(ms):.1f}, max {max(ms):.1f}), "
                  f"CPU of the program and its web processes {statistics.median(r['cpu'] for r in runs) * 1000:.0f} ms, "
                  f"new connections a run {sorted(set(r['connections'] for r in runs))}")
        ratios = sorted(p["ms"] / w["ms"] for p, w in zip(results[(name, "plugin")], results[(name, "webview")]))
        print(f"  per-round ratio plugin/webview: median {statistics.median(ratios):.2f} "
              f"(range {ratios[0]:.2f}-{ratios[-1]:.2f})")


if __name__ == "__main__":
    sys.exit(main())
