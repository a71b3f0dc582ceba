#!/usr/bin/env python3
"""Batch upload throughput: 1,000 files of 100 KB through batch_upload_files with
UPLOAD_MAX_FILES_PER_BATCH=50, against curl posting the same multipart bodies (the same
parts, 50 files each) one after the other to the same local stand-in of
"/api/upload/batch". Prints both times and the ratio curl/zephrin (goal: at least 0.8).

    ZEPHRIN_BINARY=build/zephrin python3 bench/batch_upload_vs_curl.py [files] [size]
"""

import json
import os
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
        zephrin = min(run_zephrin(server, paths) for _ in range(2))
        curl = min(run_curl(server, paths) for _ in range(2))
    server.shutdown()
    server.server_close()
    print(f"files={count} size={size} batch={BATCH}")
    print(f"zephrin: {zephrin:.3f} s ({count * size / zephrin / 1e6:.1f} MB/s)")
    print(f"curl:    {curl:.3f} s ({count * size / curl / 1e6:.1f} MB/s)")
    print(f"ratio curl/zephrin: {curl / zephrin:.2f}x (goal >= 0.8x)")


if __name__ == "__main__":
    main()
