#!/usr/bin/env python3
"""Peak memory of one large harness line, as a multiple of the line.

Starts build/zephrin --headless, answers a first call, resets the process's peak RSS
(/proc/PID/clear_refs, which needs the process to be ours), sends one line of about
21 MB and reads the peak again once the line is answered. The growth over the RSS
before the line, divided by the line's length, is the figure; the goal is at most 4.

Shapes of the line:
  refused   a call of an unknown command with one 21 MB text argument: the line
            reader, the strict reader and the refusal
  greet     "greet" with a 21 MB name: the same and a 21 MB answer written back
  numbers   an unknown command with an array of ten million small numbers
  document  an unknown command with a document of 200,000 paragraphs, a line of
            21 MiB (the shape of a PDF export call: a tree of many small values,
            which as generic values cost about seven times their text)
  pdf       generate_pdf of that document: the line, the document the command
            reads from it, the PDF writer's pages and the answer's text

Several programs given with --binary are measured in turn within each run (A, B, A,
B, ...), so a load on the machine falls on all of them.

    bench/line_memory.py [--binary build/zephrin ...] [--megabytes 21] [--paragraphs 200000]
                         [--runs 3] [--shapes refused greet numbers document pdf]
"""

import argparse
import json
import os
import statistics
import tempfile
import threading

import headless_process

HERE = os.path.dirname(os.path.abspath(__file__))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def measure(binary, line, home):
    process, answers = headless_process.start([binary, "--headless"], home)
    try:
        process.stdin.write(b'{"id":0,"ctl":"window","label":"main"}\n')
        process.stdin.flush()
        answers.readline()
        before = status_kib(process.pid, "VmRSS")
        with open(f"/proc/{process.pid}/clear_refs", "w") as clear:
            clear.write("5")
        writer = threading.Thread(target=lambda: (process.stdin.write(line), process.stdin.flush()))
        writer.start()
        while True:
            answer = answers.readline()
            if not answer:
                raise RuntimeError("the program ended before it answered")
            if json.loads(answer).get("id") == 1:
                break
        writer.join()
        peak = status_kib(process.pid, "VmHWM")
        process.stdin.close()
        process.wait(60)
        return (peak - before) * 1024
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        answers.close()


def document_of(paragraphs):
    """A document as the PDF export takes it: paragraphs of one text each."""
    return {"type": "doc", "content": [
        {"type": "paragraph", "content": [{"type": "text", "text": f"Paragraph {i} of a long report, with a few words."}]}
        for i in range(paragraphs)]}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append")
    parser.add_argument("--megabytes", type=float, default=21)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paragraphs", type=int, default=200_000)
    parser.add_argument("--shapes", nargs="*", help="the shapes to measure (all by default)")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(HERE, "..", "build", "zephrin")])]
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])}", flush=True)
    text = "x" * int(args.megabytes * 1_000_000)
    shapes = {
        "refused": json.dumps({"id": 1, "cmd": "no_such_command", "args": {"text": text}}),
        "greet": json.dumps({"id": 1, "cmd": "greet", "args": {"name": text}}),
        # Ten million one-digit numbers: as a generic value 16 bytes an element, which
        # only a command that takes such an argument pays.
        "numbers": json.dumps({"id": 1, "cmd": "no_such_command",
                               "args": {"list": [0] * (len(text) // 2)}}, separators=(",", ":")),
    }
    document = document_of(args.paragraphs)
    compact = {"separators": (",", ":")}
    shapes["document"] = json.dumps({"id": 1, "cmd": "no_such_command", "args": {"content": document}}, **compact)
    shapes["pdf"] = json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": document}}, **compact)
    del document
    wanted = args.shapes or list(shapes)
    with tempfile.TemporaryDirectory(prefix="zephrin-bench-") as home:
        for name in wanted:
            body = shapes[name]
            line = (body + "\n").encode()
            growths = {binary: [] for binary in binaries}
            for _ in range(args.runs):
                for binary in binaries:
                    growths[binary].append(measure(binary, line, home))
            for binary in binaries:
                ratios = [g / len(line) for g in growths[binary]]
                print(f"{name:8} line {len(line) / 1e6:5.1f} MB  peak growth "
                      + ", ".join(f"{g / 1e6:6.1f} MB" for g in growths[binary])
                      + f"  ratio min {min(ratios):4.2f} median {statistics.median(ratios):4.2f} (goal 4)"
                      + (f"  {binary}" if len(binaries) > 1 else ""), flush=True)
    with open("/proc/loadavg") as f:
        print(f"load average {' '.join(f.read().split()[:3])}", flush=True)


if __name__ == "__main__":
    main()
