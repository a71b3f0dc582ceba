#!/usr/bin/env python3
"""Resumable recording upload against curl sending the same chunks.

The program side: one recording through upload_session_audio (the resumable transfer:
create, one PUT per 4 MiB chunk with its Upload-Offset and Upload-Checksum, complete),
timed from the call to its answer, after a first call has been answered (start-up is
not counted). The peer: one curl process sending the same requests on one connection
(create, a PUT per chunk from chunk files cut beforehand, complete), plus two
`openssl dgst -sha256` runs over the file, the two hashing passes the upload makes (the
whole-file digest the transfer is keyed by, and the per-chunk checksums). OpenSSL is
the hasher at its own full speed here: `sha256sum` (coreutils 9.1) takes about four
times as long over the same file (--hasher sha256sum shows it).

Both send to bench/loopback_http_peer (built beside the program), a C++ appliance that
answers the transfer protocol, reads in 1 MiB blocks and hashes each chunk and the whole
file as the bytes arrive, so it checks every byte of both sides without holding either
back. Rounds alternate which side goes first; the summary gives medians, the median of
the per-round ratios (curl + hashing) / program (goal: at least 0.9), each side's CPU
time, the peer's CPU share while it served each side, and the load average. A side that
sent other bytes, more or fewer requests or more than one connection fails the run.

    bench/recording_upload_vs_curl.py [--build build] [--size MiB] [--rounds 5] [--baseline OTHER/zephrin]
"""

import argparse
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import headless_process
from page_fetch_vs_curl import Peer, cpu_seconds

HERE = os.path.dirname(os.path.abspath(__file__))
CHUNK = 4194304
AUTH = "Bearer t"
TRANSFERS = "/api/files/upload/recording/transfers"


def transfer_key(name, digest):
    return hashlib.sha256((name + "\n" + digest).encode()).hexdigest()


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def first_answer(process, answers, call_id, line):
    process.stdin.write(line.encode() + b"\n")
    process.stdin.flush()
    prefix = b'{"id":%d,' % call_id
    while True:
        answer = answers.readline()
        if not answer:
            raise RuntimeError("the program ended")
        if answer.startswith(prefix):
            return json.loads(answer)


def run_program(binary, peer, path, size, name):
    with tempfile.TemporaryDirectory(prefix="zephrin-recording-bench-") as home:
        process, answers = headless_process.start([binary, "--headless"], home)
        try:
            # A first answer means start-up is over.
            first_answer(process, answers, 1, json.dumps(
                {"id": 1, "cmd": "cancel_recording_upload", "args": {"uploadId": "bench-warm-up"}}))
            before = peak_memory_kib(process.pid)
            stats = peer.stats()
            cpu_before, peer_before = cpu_seconds(process.pid), peer.cpu()
            args = {"filePath": path, "serverUrl": f"{peer.base}//", "authHeaders": {"Authorization": AUTH},
                    "fileName": name, "recordingUpload": True, "onProgress": {"__channel": 7}}
            start = time.monotonic()
            answer = first_answer(process, answers, 2, json.dumps(
                {"id": 2, "cmd": "upload_session_audio", "args": args}))
            elapsed = time.monotonic() - start
            cpu = cpu_seconds(process.pid) - cpu_before
            peer_cpu = peer.cpu() - peer_before
            peak = peak_memory_kib(process.pid)
            after = peer.stats()
        finally:
            process.stdin.close()
            process.wait(timeout=30)
    if answer.get("ok") != "https://files.example/" + name:
        raise RuntimeError(f"the upload failed: {answer}")
    check_requests(stats, after, size)
    return {"wall": elapsed, "cpu": cpu, "peer_share": peer_cpu / elapsed, "before": before, "peak": peak}


def check_requests(stats, after, size):
    chunks = -(-size // CHUNK)
    # The stats request after the run is one more connection and request.
    if after["connections"] - stats["connections"] - 1 != 1:
        raise RuntimeError(f"{after['connections'] - stats['connections'] - 1} connections")
    if after["requests"] - stats["requests"] - 1 != chunks + 2:
        raise RuntimeError(f"{after['requests'] - stats['requests'] - 1} requests for {chunks} chunks")
    if after["putBytes"] - stats["putBytes"] != size:
        raise RuntimeError("a side sent more or fewer bytes than the file holds")


def split(path, folder):
    """Cuts the file into chunk files once, with their checksums, outside the timed part;
    the checksums are paid for by the second hashing pass."""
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


def curl_command(base, size, digest, chunks, name):
    key = transfer_key(name, digest)
    create = json.dumps({"key": key, "name": name, "sha256": digest, "size": size}, separators=(",", ":"))
    common = ["-sS", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", "-H", "Authorization: " + AUTH,
              "-H", "Expect:"]
    command = ["curl", *common, "-H", "Content-Type: application/json", "--data-binary", create, base + TRANSFERS]
    for chunk, offset, checksum in chunks:
        command += ["--next", *common, "-H", f"Upload-Offset: {offset}", "-H", f"Upload-Checksum: {checksum}",
                    "-H", "Content-Type: application/octet-stream", "-T", chunk, f"{base}{TRANSFERS}/{key}"]
    command += ["--next", *common, "-X", "POST", f"{base}{TRANSFERS}/{key}/complete"]
    return command


def run_curl(peer, path, size, command, hasher):
    stats = peer.stats()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    peer_before = peer.cpu()
    start = time.monotonic()
    lines = subprocess.run(command, capture_output=True, text=True, check=True).stdout.split("\n")
    upload = time.monotonic() - start
    peer_cpu = peer.cpu() - peer_before
    middle = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    for _ in range(2):
        subprocess.run(hasher + [path], capture_output=True, check=True)
    hashing = time.monotonic() - start
    after_usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    statuses = [line.split()[0] for line in lines if line]
    if statuses != ["200"] * len(statuses):
        raise RuntimeError(f"curl: {statuses}")
    check_requests(stats, peer.stats(), size)

    def cpu(a, b):
        return (b.ru_utime - a.ru_utime) + (b.ru_stime - a.ru_stime)

    return {"wall": upload + hashing, "upload": upload, "hashing": hashing, "cpu": cpu(usage, after_usage),
            "upload_cpu": cpu(usage, middle), "peer_share": peer_cpu / upload}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--binary")
    parser.add_argument("--baseline")
    parser.add_argument("--size", type=int, default=200, help="MiB")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--hasher", choices=["openssl", "sha256sum"], default="openssl")
    parser.add_argument("--no-verify", action="store_true",
                        help="the peer checks no checksum: shows what its hashing costs curl")
    options = parser.parse_args()
    sides = {"zephrin": options.binary or os.path.join(options.build, "zephrin")}
    if options.baseline:
        sides["baseline"] = options.baseline
    size = options.size * 1024 * 1024
    hasher = ["openssl", "dgst", "-sha256"] if options.hasher == "openssl" else ["sha256sum"]
    peer = Peer(options.build, ["--no-verify"] if options.no_verify else [])
    load_before = os.getloadavg()
    results = {side: [] for side in list(sides) + ["curl"]}
    try:
        with tempfile.TemporaryDirectory(prefix="zephrin-recording-bench-") as folder:
            path = os.path.join(folder, "take.webm")
            whole = hashlib.sha256()
            with open(path, "wb") as out:
                left = size
                while left > 0:
                    block = os.urandom(min(left, 1 << 20))
                    whole.update(block)
                    out.write(block)
                    left -= len(block)
            chunk_folder = os.path.join(folder, "chunks")
            os.makedirs(chunk_folder)
            chunks = split(path, chunk_folder)
            runs = 0
            for round_index in range(options.rounds + 1):
                order = list(sides) + ["curl"]
                if round_index % 2:
                    order.reverse()
                for side in order:
                    # Each run is a new transfer: the peer keys transfers by name and
                    # digest, so every run sends the same bytes under a name of its own.
                    runs += 1
                    name = f"take-{runs}.webm"
                    if side == "curl":
                        command = curl_command(peer.base, size, whole.hexdigest(), chunks, name)
                        result = run_curl(peer, path, size, command, hasher)
                    else:
                        result = run_program(sides[side], peer, path, size, name)
                    # The first round warms the page cache and the peer.
                    if round_index > 0:
                        results[side].append(result)
    finally:
        peer.stop()
    load_after = os.getloadavg()

    mib = size / (1 << 20)
    curl = results["curl"]
    print(f"size={mib:.0f} MiB chunk={CHUNK} chunks={len(chunks)} rounds={options.rounds} "
          + ("peer without checksums " if options.no_verify else "")
          + f"load average {load_before[0]:.1f} before, {load_after[0]:.1f} after")
    print(f"curl + 2x {options.hasher:10} median {statistics.median(r['wall'] for r in curl):.3f} s "
          f"(upload {statistics.median(r['upload'] for r in curl):.3f} s, "
          f"{mib / statistics.median(r['upload'] for r in curl):.0f} MiB/s; "
          f"hashing {statistics.median(r['hashing'] for r in curl):.3f} s), "
          f"CPU {statistics.median(r['cpu'] for r in curl):.2f} s, "
          f"peer busy {statistics.median(r['peer_share'] for r in curl) * 100:.0f} % of curl's upload")
    for side in sides:
        runs = results[side]
        walls = [r["wall"] for r in runs]
        ratios = sorted(c["wall"] / r["wall"] for r, c in zip(runs, curl))
        print(f"{side:20} median {statistics.median(walls):.3f} s (min {min(walls):.3f}, max {max(walls):.3f}; "
              f"{mib / statistics.median(walls):.0f} MiB/s), CPU {statistics.median(r['cpu'] for r in runs):.2f} s, "
              f"peer busy {statistics.median(r['peer_share'] for r in runs) * 100:.0f} %, "
              f"peak memory {statistics.median(r['peak'] for r in runs) / 1024:.0f} MiB "
              f"({statistics.median(r['before'] for r in runs) / 1024:.0f} MiB before)")
        print(f"{'':20} per-round ratio (curl + hashing) / {side}: median {statistics.median(ratios):.2f} "
              f"(range {ratios[0]:.2f}-{ratios[-1]:.2f}; goal >= 0.9)")


if __name__ == "__main__":
    sys.exit(main())
