#!/usr/bin/env python3
"""The program's resident size through one large generate_pdf call, sampled every 2 ms.

Where line_memory.py gives the peak, this shows when it comes: while the line is read,
while the document is laid out, or while the answer is made. Starts the program as
line_memory.py does (the answer read by bench/answer_reader), sends the 25 MiB Latin
document of its `document` shape, and prints each sample that moved by more than 2 MB
from the last one printed, as seconds since the line was sent and MB over the size
before it, then the largest sample.

    bench/line_memory_timeline.py [--binary build/zephrin] [--paragraphs 200000]
                                  [--document-megabytes 25]
"""

import argparse
import json
import os
import tempfile
import threading
import time

import headless_process
import line_memory
import machine

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--paragraphs", type=int, default=200_000)
    parser.add_argument("--document-megabytes", type=float, default=25)
    args = parser.parse_args()
    print(machine.describe(), flush=True)
    document = line_memory.document_of(args.paragraphs, args.document_megabytes)
    line = (json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": document}}, separators=(",", ":"),
                       ensure_ascii=False) + "\n").encode()
    del document
    with tempfile.TemporaryDirectory(prefix="zephrin-bench-") as home:
        reader = headless_process.CppReader(os.path.abspath(args.binary), line, home)
        try:
            before = line_memory.status_kib(reader.pid, "VmRSS")
            samples = []
            done = threading.Event()

            def sample():
                start = time.monotonic()
                while not done.is_set():
                    samples.append((time.monotonic() - start, line_memory.status_kib(reader.pid, "VmRSS") - before))
                    time.sleep(0.002)

            sampler = threading.Thread(target=sample)
            sampler.start()
            value = reader.send()
            done.set()
            sampler.join()
            reader.finish()
        finally:
            reader.kill()
    print(f"line {len(line) / 1e6:.1f} MB, answer {value.get('answer_bytes', 0) / 1e6:.1f} MB, "
          f"{value.get('elapsed_s', 0):.2f} s")
    shown = None
    for at, kib in samples:
        megabytes = kib * 1024 / 1e6
        if shown is None or abs(megabytes - shown) > 2:
            print(f"{at:7.3f} s {megabytes:7.1f} MB")
            shown = megabytes
    print(f"largest sample {max(kib for _, kib in samples) * 1024 / 1e6:.1f} MB")
    print(machine.describe(), flush=True)


if __name__ == "__main__":
    main()
