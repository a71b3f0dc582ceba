#!/usr/bin/env python3
"""Batch upload throughput: 1,000 files of 100 KB through batch_upload_files with
UPLOAD_MAX_FILES_PER_BATCH=50, against curl posting the same multipart bodies (the same
parts, 50 files each) one after the other to the same local stand-in of
"/api/upload/batch": once as one curl process keeping its connection (the fair peer:
the program keeps its own) and once as a curl process per batch. Runs interleave; prints
min and median of each and the ratios curl/zephrin (goal: at least 0.8).

    ZEPHRIN_BINARY=build/zephrin python3 bench/batch_upload_vs_curl.py [files] [size]
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Harness  # noqa: E402
from upload_fixture import UploadServer  # noqa: E402

BATCH = 50


def run_zephrin(server, paths):
    with Harness(env={"UPLOAD_MAX_FILES_PER_BATCH": str(BATCH)}) as h:
        start = time.monotonic()
        h.call("batch_upload_files", {"files": paths, "serverUrl": server.base, "collection": "bench",
                                      "authHeaders": {}, "cleanupAfterUpload": False})
        done = h.wait_event("upload-completed", timeout=600)["payload"]
        elapsed = time.monotonic() - start
        h.finish()
    assert done["uploaded"] == len(paths), done
    return elapsed


def run_curl(server, paths):
    start = time.monotonic()
    for first in range(0, len(paths), BATCH):
        batch = paths[first:first + BATCH]
        ids = [f"curl-{first + i}" for i in range(len(batch))]
        names = [os.path.basename(p) for p in batch]
        command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                   "-F", "collection=bench",
                   "-F", "client_ids=" + json.dumps(ids, separators=(",", ":")),
                   "-F", "relative_paths=" + json.dumps(names, separators=(",", ":"))]
        for path in batch:
            command += ["-F", f"files=@{path};type=text/plain"]
        command.append(server.base + "/api/upload/batch")
        status = subprocess.run(command, capture_output=True, text=True, check=True).stdout
        assert status == "200", status
    return time.monotonic() - start


def run_curl_one_connection(server, paths):
    """One curl process for every batch (--next between them), so it keeps its
    connection as the program does; checks that it did."""
    start = time.monotonic()
    command = ["curl"]
    for first in range(0, len(paths), BATCH):
        batch = paths[first:first + BATCH]
        ids = [f"curl-{first + i}" for i in range(len(batch))]
        names = [os.path.basename(p) for p in batch]
        if first:
            command.append("--next")
        command += ["-sS", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
                    "-F", "collection=bench",
                    "-F", "client_ids=" + json.dumps(ids, separators=(",", ":")),
                    "-F", "relative_paths=" + json.dumps(names, separators=(",", ":"))]
        for path in batch:
            command += ["-F", f"files=@{path};type=text/plain"]
        command.append(server.base + "/api/upload/batch")
    lines = subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()
    elapsed = time.monotonic() - start
    statuses, connects = lines[0::2], [int(n) for n in lines[1::2]]
    assert statuses == ["200"] * len(statuses), statuses
    return elapsed, sum(connects), len(statuses)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 100 * 1024
    server = UploadServer().start()
    with tempfile.TemporaryDirectory(prefix="zephrin-upload-bench-") as folder:
        paths = []
        for index in range(count):
            path = os.path.join(folder, f"file-{index:04}.txt")
            with open(path, "wb") as handle:
                handle.write(os.urandom(size))
            paths.append(path)
        run_curl(server, paths[:BATCH])  # warm the page cache and the server
        runs = {"zephrin": [], "curl, one connection": [], "curl, a process per batch": []}
        # Interleaved, so a load on the machine falls on every side.
        for _ in range(3):
            runs["zephrin"].append(run_zephrin(server, paths))
            elapsed, connects, requests = run_curl_one_connection(server, paths)
            runs["curl, one connection"].append(elapsed)
            runs["curl, a process per batch"].append(run_curl(server, paths))
    server.shutdown()
    server.server_close()
    print(f"files={count} size={size} batch={BATCH}; load average {os.getloadavg()[0]:.2f}")
    print(f"curl, one connection: one process, {requests} requests over {connects} connection(s)")
    print(f"curl, a process per batch: {requests} processes, a connection each")
    for name, values in runs.items():
        print(f"{name:27} min {min(values):.3f} s median {statistics.median(values):.3f} s "
              f"({count * size / min(values) / 1e6:.1f} MB/s at best)")
    for name in ("curl, one connection", "curl, a process per batch"):
        print(f"ratio {name} / zephrin: min {min(runs[name]) / min(runs['zephrin']):.2f}x, "
              f"median {statistics.median(runs[name]) / statistics.median(runs['zephrin']):.2f}x (goal >= 0.8x)")


if __name__ == "__main__":
    main()
