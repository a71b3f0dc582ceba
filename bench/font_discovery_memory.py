#!/usr/bin/env python3
"""Peak memory of the PDF export's font discovery with a font folder of thousands of
links to (or copies of) one large font collection.

Makes a private profile whose ~/.fonts holds --links links to Noto Sans CJK's
collection (hard links where the file system allows them, else symbolic links, every
tenth one symbolic) and --copies copies of it, starts each program given with --binary on
the headless harness, answers a first call, reads its resident size (idle), resets the
peak (/proc/PID/clear_refs) and makes one generate_pdf call of a paragraph in Chinese,
which needs the discovery. The figure is the peak resident size over idle (VmHWM),
with the resident size once the answer came (or --later seconds after it) and the time
the call took. Each round
starts every program with a fresh profile (fontconfig has no cache of the folder yet)
and then once more with the cache the first start wrote; the programs take turns
within each round (A, B, A, B, ...).

    bench/font_discovery_memory.py [--binary build/zephrin ...] [--links 3000] [--copies 0] [--rounds 3]
                                   [--later 0]
"""

import argparse
import base64
import json
import os
import shutil
import statistics
import tempfile
import time

import headless_process

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
TEXT = "季度回顾涵盖收入、招聘以及来年的产品路线图。"


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def make_folder(home, links, copies):
    fonts = os.path.join(home, ".fonts", "cjk")
    os.makedirs(fonts)
    hard = True
    for i in range(links):
        path = os.path.join(fonts, f"link-{i:05}.ttc")
        if hard and i % 10 != 9:
            try:
                os.link(COLLECTION, path)
                continue
            except OSError:
                hard = False
        os.symlink(COLLECTION, path)
    for i in range(copies):
        shutil.copyfile(COLLECTION, os.path.join(fonts, f"copy-{i:05}.ttc"))


def measure(binary, home, line, later):
    process, answers = headless_process.start([binary, "--headless"], home)
    try:
        headless_process.wait_ready(process, answers)
        idle = status_kib(process.pid, "VmRSS")
        with open(f"/proc/{process.pid}/clear_refs", "w") as clear:
            clear.write("5")
        start = time.perf_counter()
        value = headless_process.answer_to(process, answers, line)
        elapsed = time.perf_counter() - start
        if "ok" not in value:
            raise RuntimeError(f"generate_pdf failed: {value.get('err')}")
        # A discovery past its bound goes on after the answer: --later reads the peak then.
        if later:
            time.sleep(later)
        peak = status_kib(process.pid, "VmHWM")
        after = status_kib(process.pid, "VmRSS")
        data = base64.b64decode(value["ok"]) if isinstance(value["ok"], str) else bytes(value["ok"])
        embedded = b"NotoSansCJK" in data
        process.stdin.close()
        process.wait(60)
        return (peak - idle) * 1024, (after - idle) * 1024, elapsed, embedded
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        answers.close()


def machine():
    """The processor, its cores, the vector units the encodings use, and the load."""
    model, flags = "unknown processor", set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name") and model == "unknown processor":
                model = line.split(":", 1)[1].strip()
            elif line.startswith("flags") and not flags:
                flags = set(line.split(":", 1)[1].split())
    vectors = " ".join(f for f in ("avx2", "avx512f", "avx512bw") if f in flags) or "no AVX2"
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return f"{model}, {os.cpu_count()} cores, {vectors}, load average {load}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append")
    parser.add_argument("--links", type=int, default=3000)
    parser.add_argument("--copies", type=int, default=0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--later", type=float, default=0, help="seconds after the answer to read the peak")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(HERE, "..", "build", "zephrin")])]
    print(machine(), flush=True)
    print(f"{args.links} links and {args.copies} copies of {COLLECTION}", flush=True)
    document = {"type": "doc", "content": [{"type": "paragraph", "text": TEXT}]}
    line = (json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": document}, "bytes": "base64"},
                       ensure_ascii=False) + "\n").encode()
    results = {(binary, cache): [] for binary in binaries for cache in ("cold", "warm")}
    for _ in range(args.rounds):
        for binary in binaries:
            with tempfile.TemporaryDirectory(prefix="zephrin-bench-fonts-") as home:
                make_folder(home, args.links, args.copies)
                for cache in ("cold", "warm"):
                    results[(binary, cache)].append(measure(binary, home, line, args.later))
    for (binary, cache), rounds in results.items():
        peaks = [r[0] / 2**20 for r in rounds]
        afters = [r[1] / 2**20 for r in rounds]
        times = [r[2] for r in rounds]
        print(f"{cache:4} peak over idle median {statistics.median(peaks):7.1f} MiB ("
              + ", ".join(f"{p:.1f}" for p in peaks) + f"), after {statistics.median(afters):7.1f} MiB, "
              f"time median {statistics.median(times):6.2f} s (" + ", ".join(f"{t:.2f}" for t in times)
              + f"), CJK face embedded {sum(r[3] for r in rounds)}/{len(rounds)}  {binary}", flush=True)
    print(machine(), flush=True)


if __name__ == "__main__":
    main()
