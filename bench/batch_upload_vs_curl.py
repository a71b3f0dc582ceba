#!/usr/bin/env python3
"""Batch upload throughput: 1,000 files of 100 KB through batch_upload_files with
UPLOAD_MAX_FILES_PER_BATCH=50, against curl posting the same multipart bodies (the same
parts, 50 files each) one after the other to the same stand-in of "/api/upload/batch":
once as one curl process keeping its connection (the fair peer: the program keeps its
own) and once as a curl process per batch.

The program's time runs from the call to its "upload-completed" event, after a first
call has been answered, so its start-up is not counted; curl's time is its whole run.
The stand-in is bench/loopback_http_peer (built beside the program), a C++ server that
reads in 1 MiB blocks and takes every file its client_ids field names; --python-peer
uses the Python fixture of the end-to-end tests instead, which holds every side to its
own pace (run both to see it). Rounds alternate the order of the sides; prints medians,
the median of the per-round ratios curl/program (goal: at least 0.8), CPU times and the
load average. The upload waits 10 ms after each delivered batch by design; the ratios
are also given with those waits added to curl's time, which leaves the program's own work
against curl's.

    bench/batch_upload_vs_curl.py [--build build] [--files 1000] [--size 102400] [--rounds 5]
                                  [--baseline OTHER/zephrin] [--python-peer]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import harness  # noqa: E402
from page_fetch_vs_curl import Peer, cpu_seconds  # noqa: E402
from upload_fixture import UploadServer  # noqa: E402

BATCH = 50


class PythonPeer:
    def __init__(self):
        self.server = UploadServer().start()
        self.base = self.server.base

    def requests(self):
        with self.server.lock:
            count = len(self.server.requests)
            # The fixture keeps every part it was sent; the bench needs only the count.
            self.server.requests.clear()
            self.cleared = getattr(self, "cleared", 0) + count
        return self.cleared

    def cpu(self):
        return 0.0

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class NativePeer(Peer):
    asked = 0

    def requests(self):
        """Requests served, without the statistics requests themselves."""
        self.asked += 1
        return self.stats()["requests"] - self.asked


def run_zephrin(binary, peer, paths):
    harness.BINARY = binary
    with harness.Harness(env={"UPLOAD_MAX_FILES_PER_BATCH": str(BATCH)}) as h:
        # A first answer means start-up is over.
        h.call("plugin:app|version")
        before = peer.requests()
        cpu, peer_cpu = cpu_seconds(h.process.pid), peer.cpu()
        start = time.monotonic()
        h.call("batch_upload_files", {"files": paths, "serverUrl": peer.base, "collection": "bench",
                                      "authHeaders": {}, "cleanupAfterUpload": False})
        done = h.wait_event("upload-completed", timeout=600)["payload"]
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(h.process.pid) - cpu
        peer_cpu = peer.cpu() - peer_cpu
        h.finish()
    if done["uploaded"] != len(paths):
        raise RuntimeError(done)
    return {"wall": elapsed, "cpu": cpu, "peer_share": peer_cpu / elapsed, "requests": peer.requests() - before}


def batch_form(paths, first):
    batch = paths[first:first + BATCH]
    ids = [f"curl-{first + i}" for i in range(len(batch))]
    names = [os.path.basename(p) for p in batch]
    form = ["-F", "collection=bench",
            "-F", "client_ids=" + json.dumps(ids, separators=(",", ":")),
            "-F", "relative_paths=" + json.dumps(names, separators=(",", ":"))]
    for path in batch:
        form += ["-F", f"files=@{path};type=text/plain"]
    return form


def timed(peer, commands):
    before = peer.requests()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    peer_cpu = peer.cpu()
    start = time.monotonic()
    outputs = [subprocess.run(command, capture_output=True, text=True, check=True).stdout for command in commands]
    elapsed = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    peer_cpu = peer.cpu() - peer_cpu
    cpu = (after.ru_utime - usage.ru_utime) + (after.ru_stime - usage.ru_stime)
    return outputs, {"wall": elapsed, "cpu": cpu, "peer_share": peer_cpu / elapsed,
                     "requests": peer.requests() - before}


def run_curl(peer, paths):
    commands = [["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", *batch_form(paths, first),
                 peer.base + "/api/upload/batch"] for first in range(0, len(paths), BATCH)]
    outputs, result = timed(peer, commands)
    if outputs != ["200"] * len(commands):
        raise RuntimeError(outputs)
    return result


def run_curl_one_connection(peer, paths):
    """One curl process for every batch (--next between them), so it keeps its
    connection as the program does; checks that it did."""
    command = ["curl"]
    for first in range(0, len(paths), BATCH):
        if first:
            command.append("--next")
        command += ["-sS", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", *batch_form(paths, first),
                    peer.base + "/api/upload/batch"]
    outputs, result = timed(peer, [command])
    lines = outputs[0].split()
    statuses, connects = lines[0::2], [int(n) for n in lines[1::2]]
    if statuses != ["200"] * len(statuses) or sum(connects) != 1:
        raise RuntimeError(f"{statuses} over {sum(connects)} connections")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--binary")
    parser.add_argument("--baseline")
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--size", type=int, default=100 * 1024)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--python-peer", action="store_true")
    options = parser.parse_args()
    count, size = options.files, options.size
    sides = {"zephrin": os.path.abspath(options.binary or os.path.join(options.build, "zephrin"))}
    if options.baseline:
        sides["baseline"] = os.path.abspath(options.baseline)
    peer = PythonPeer() if options.python_peer else NativePeer(options.build)
    load_before = os.getloadavg()
    runners = {"curl, one connection": run_curl_one_connection, "curl, a process per batch": run_curl}
    results = {name: [] for name in list(sides) + list(runners)}
    try:
        with tempfile.TemporaryDirectory(prefix="zephrin-upload-bench-") as folder:
            paths = []
            for index in range(count):
                path = os.path.join(folder, f"file-{index:04}.txt")
                with open(path, "wb") as handle:
                    handle.write(os.urandom(size))
                paths.append(path)
            run_curl(peer, paths[:BATCH])  # warm the page cache and the peer
            for round_index in range(options.rounds):
                order = list(sides) + list(runners)
                if round_index % 2:
                    order.reverse()
                for name in order:
                    if name in sides:
                        result = run_zephrin(sides[name], peer, paths)
                    else:
                        result = runners[name](peer, paths)
                    if result["requests"] != -(-count // BATCH):
                        raise RuntimeError(f"{name}: {result['requests']} requests")
                    results[name].append(result)
    finally:
        peer.stop()
    load_after = os.getloadavg()

    print(f"files={count} size={size} batch={BATCH} rounds={options.rounds} peer="
          f"{'the Python fixture' if options.python_peer else 'loopback_http_peer'}; "
          f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    for name, runs in results.items():
        walls = [r["wall"] for r in runs]
        print(f"{name:27} median {statistics.median(walls):.3f} s (min {min(walls):.3f}, max {max(walls):.3f}; "
              f"{count * size / statistics.median(walls) / 1e6:.0f} MB/s), "
              f"CPU {statistics.median(r['cpu'] for r in runs):.2f} s, "
              f"peer busy {statistics.median(r['peer_share'] for r in runs) * 100:.0f} %")
    for side in sides:
        for name in runners:
            ratios = sorted(c["wall"] / z["wall"] for z, c in zip(results[side], results[name]))
            print(f"per-round ratio {name} / {side}: median {statistics.median(ratios):.2f} "
                  f"(range {ratios[0]:.2f}-{ratios[-1]:.2f}; goal >= 0.8)")
            waits = -(-count // BATCH) * 0.010
            owed = sorted((c["wall"] + waits) / z["wall"] for z, c in zip(results[side], results[name]))
            print(f"  with the upload's {waits * 1000:.0f} ms of waits added to curl: median "
                  f"{statistics.median(owed):.2f} (range {owed[0]:.2f}-{owed[-1]:.2f})")


if __name__ == "__main__":
    sys.exit(main())
