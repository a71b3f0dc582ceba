#!/usr/bin/env python3
"""Peak memory of large answers: a 16 MB read_file and SQL selects of a 20 MB blob and of
two million rows.

Each case starts its own program on the headless harness (so one case's peak does not
hide the next), prepares its data from outside the program, reads the program's peak
resident size (VmHWM in /proc/<pid>/status) once it is ready, makes the one large call,
checks the answer and reads the peak again. Prints, per case, the peak before and after
the call, the growth, and the growth as a multiple of the payload. The answer's text is
larger than the payload itself ("255," for a byte), so a growth of a few times the
payload is the floor for a text answer.

    bench/read_file_memory.py [--binary build/zephrin] [--megabytes 16] [--blob-megabytes 20] [--rows 2000000]
"""

import argparse
import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
MB = 1024 * 1024


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("VmHWM is missing from /proc/<pid>/status")


def measure(name, payload_bytes, prepare, call, check):
    from harness import Harness

    harness = Harness()
    try:
        config = os.path.join(harness.home, ".config", IDENTIFIER)
        os.makedirs(config, exist_ok=True)
        prepare(config)
        # A first small call so the start-up has finished before the baseline is taken.
        harness.call("plugin:fs|exists", {"path": config})
        before = peak_kb(harness.process.pid)
        answer = call(harness, config)
        after = peak_kb(harness.process.pid)
        check(answer)
    finally:
        harness.finish(timeout=60)
    growth = (after - before) * 1024
    print(f"{name}: payload {payload_bytes / MB:.1f} MB, peak RSS {before / 1024:.1f} MB before, "
          f"{after / 1024:.1f} MB after, growth {growth / MB:.1f} MB = {growth / payload_bytes:.1f}x the payload",
          flush=True)
    return growth / payload_bytes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.environ.get("ZEPHRIN_BINARY")
                        or os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--megabytes", type=int, default=16)
    parser.add_argument("--blob-megabytes", type=int, default=20)
    parser.add_argument("--rows", type=int, default=2_000_000)
    options = parser.parse_args()
    os.environ["ZEPHRIN_BINARY"] = os.path.abspath(options.binary)

    file_size = options.megabytes * MB
    data = os.urandom(file_size)

    def write_file(config):
        with open(os.path.join(config, "large.bin"), "wb") as f:
            f.write(data)

    measure("read_file", file_size, write_file,
            lambda h, config: answer_of(h, "plugin:fs|read_file", {"path": os.path.join(config, "large.bin")}),
            lambda answer: check_equal(answer, data))

    blob_size = options.blob_megabytes * MB
    blob = os.urandom(blob_size)

    def write_blob(config):
        with sqlite3.connect(os.path.join(config, "blob.db")) as db:
            db.execute("CREATE TABLE b (data BLOB)")
            db.execute("INSERT INTO b VALUES (?)", (blob,))

    def select(query):
        def run(h, config):
            h.call("plugin:sql|load", {"db": "sqlite:blob.db"})
            return answer_of(h, "plugin:sql|select", {"db": "sqlite:blob.db", "query": query, "values": []})
        return run

    measure("select of one blob", blob_size, write_blob, select("SELECT data FROM b"),
            lambda answer: check_equal(answer[0]["data"], blob))

    rows = options.rows
    # Rows of {"x":N}: the payload counted is the answer's own text.
    rows_text = sum(len(f'{{"x":{n}}},') for n in range(1, rows + 1)) + 1
    measure(f"select of {rows} rows", rows_text, write_blob,
            select(f"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT {rows}) SELECT x FROM c"),
            lambda answer: check_rows(answer, rows))
    return 0


def answer_of(h, command, args):
    answer = h.call_raw(command, args, timeout=300)
    if "err" in answer:
        raise RuntimeError(f"{command} failed: {answer['err']}")
    return answer["ok"]


def check_equal(numbers, expected):
    if bytes(numbers) != expected:
        raise RuntimeError("the answer does not hold the bytes written")


def check_rows(answer, rows):
    if len(answer) != rows or answer[-1] != {"x": rows}:
        raise RuntimeError("the answer does not hold every row")


if __name__ == "__main__":
    sys.exit(main())
