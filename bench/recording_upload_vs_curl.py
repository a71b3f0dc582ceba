#!/usr/bin/env python3
"""Resumable recording upload throughput: one 200 MB recording through
upload_session_audio (the resumable transfer: create, one PUT per chunk with its
Upload-Offset and Upload-Checksum, complete) against the appliance stand-in of
tests/e2e/test_recordings.py, and curl sending the same bytes to the same server in
the same chunks. The upload reads the file through SHA-256 twice (the whole-file digest
the transfer is keyed by and the per-chunk checksums), so two `sha256sum` runs over
the file are added to curl's time. Prints both times, the ratio curl/zephrin (goal: at
least 0.8) and the program's peak resident memory (VmHWM, read before it exits).

    ZEPHRIN_BINARY=build/zephrin python3 bench/recording_upload_vs_curl.py [size] [rounds]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Harness  # noqa: E402
from test_recordings import TRANSFERS, start_appliance, transfer_key  # noqa: E402

CHUNK = 4194304
NAME = "take.webm"
AUTH = "Bearer t"


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def fresh_appliance(folder):
    # Each run gets an empty transfer store: a store that already holds the file would
    # turn the next upload into a bare "complete".
    state = os.path.join(folder, "state")
    shutil.rmtree(state, ignore_errors=True)
    os.makedirs(state)
    return start_appliance(state, chunk_bytes=CHUNK)


def run_zephrin(folder, path, size):
    server = fresh_appliance(folder)
    port = server.server_address[1]
    try:
        with Harness() as h:
            args = {"filePath": path, "serverUrl": f"http://127.0.0.1:{port}//",
                    "authHeaders": {"Authorization": AUTH}, "fileName": NAME,
                    "recordingUpload": True, "onProgress": {"__channel": 7}}
            # A first answer means start-up is over, so neither the time nor the "before"
            # figure includes it.
            h.call("cancel_recording_upload", {"uploadId": "bench-warm-up"})
            before = peak_memory_kib(h.process.pid)
            start = time.monotonic()
            answer = h.call_raw("upload_session_audio", args, timeout=600)
            elapsed = time.monotonic() - start
            peak = peak_memory_kib(h.process.pid)
            h.finish()
    finally:
        server.shutdown()
    assert answer.get("ok") == "https://files.example/" + NAME, answer
    puts = [r for r in server.requests if r["method"] == "PUT"]
    assert sum(r["length"] for r in puts) == size, "the program sent more or fewer bytes than the file holds"
    return elapsed, before, peak


def split(path, folder):
    """Cuts the file into chunk files once, with their checksums, outside the timed part;
    the checksums are paid for by the second `sha256sum` pass."""
    chunks = []
    with open(path, "rb") as source:
        offset = 0
        while True:
            data = source.read(CHUNK)
            if not data:
                break
            chunk = os.path.join(folder, f"chunk-{len(chunks):04}")
            with open(chunk, "wb") as out:
                out.write(data)
            chunks.append((chunk, offset, hashlib.sha256(data).hexdigest()))
            offset += len(data)
    return chunks


def run_curl(folder, path, size, digest, chunks):
    server = fresh_appliance(folder)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    key = transfer_key(NAME, digest)
    create = json.dumps({"key": key, "name": NAME, "sha256": digest, "size": size}, separators=(",", ":"))
    # One curl process for every request, so the connection is kept like the program's.
    common = ["-sS", "-o", "/dev/null", "-w", "%{http_code}\\n", "-H", "Authorization: " + AUTH, "-H", "Expect:"]
    command = ["curl", *common, "-H", "Content-Type: application/json", "--data-binary", create,
               base + TRANSFERS]
    for chunk, offset, checksum in chunks:
        command += ["--next", *common, "-H", f"Upload-Offset: {offset}", "-H", f"Upload-Checksum: {checksum}",
                    "-H", "Content-Type: application/octet-stream", "-T", chunk, f"{base}{TRANSFERS}/{key}"]
    command += ["--next", *common, "-X", "POST", f"{base}{TRANSFERS}/{key}/complete"]
    try:
        start = time.monotonic()
        statuses = subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()
        elapsed = time.monotonic() - start
        done = server.answer(key)
    finally:
        server.shutdown()
    assert statuses == ["200"] * (len(chunks) + 2), statuses
    assert done.get("url") == "https://files.example/" + NAME, done
    return elapsed


def run_sha256sum(path):
    start = time.monotonic()
    for _ in range(2):
        subprocess.run(["sha256sum", path], capture_output=True, check=True)
    return time.monotonic() - start


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 200 * 1024 * 1024
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    with tempfile.TemporaryDirectory(prefix="zephrin-recording-bench-") as folder:
        path = os.path.join(folder, NAME)
        whole = hashlib.sha256()
        with open(path, "wb") as out:
            left = size
            while left > 0:
                block = os.urandom(min(left, 1 << 20))
                whole.update(block)
                out.write(block)
                left -= len(block)
        digest = whole.hexdigest()
        chunk_folder = os.path.join(folder, "chunks")
        os.makedirs(chunk_folder)
        chunks = split(path, chunk_folder)

        run_curl(folder, path, size, digest, chunks)  # warm the page cache and the server
        ours = [run_zephrin(folder, path, size) for _ in range(rounds)]
        curls = [run_curl(folder, path, size, digest, chunks) for _ in range(rounds)]
        hashes = [run_sha256sum(path) for _ in range(rounds)]

    zephrin, before, peak = min(ours)
    curl, sums = min(curls), min(hashes)
    reference = curl + sums
    mb = size / 1e6
    print(f"size={size} chunk={CHUNK} chunks={len(chunks)} rounds={rounds}")
    print(f"zephrin:          {zephrin:.3f} s ({mb / zephrin:.1f} MB/s)  runs: "
          + " ".join(f"{t:.3f}" for t, _, _ in ours))
    print(f"curl:             {curl:.3f} s  runs: " + " ".join(f"{t:.3f}" for t in curls))
    print(f"2x sha256sum:     {sums:.3f} s  runs: " + " ".join(f"{t:.3f}" for t in hashes))
    print(f"curl+2x sha256:   {reference:.3f} s ({mb / reference:.1f} MB/s)")
    print(f"ratio (curl+2x sha256)/zephrin: {reference / zephrin:.2f}x (goal >= 0.8x)")
    print(f"zephrin peak memory (VmHWM): {peak / 1024:.1f} MiB after the upload, "
          f"{before / 1024:.1f} MiB before it; per run: " + " ".join(f"{p / 1024:.1f}" for _, _, p in ours))


if __name__ == "__main__":
    main()
