#!/usr/bin/env python3
"""Peak memory of a long PDF export: generate_pdf of a document of many paragraphs.

Starts the program on the headless harness, reads its peak resident size (VmHWM in
/proc/<pid>/status) once it is ready, sends one generate_pdf call and reads the peak
again. Prints the peak before and after, the growth, the size of the call's text and
of the PDF file. The answer is a JSON array of numbers ("255," for a byte), so it is
about four times the file; the call's own text arrives whole through the harness.

    bench/pdf_export_memory.py [--binary build/zephrin] [--paragraphs 200000]
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

MB = 1024 * 1024


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("VmHWM is missing from /proc/<pid>/status")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.environ.get("ZEPHRIN_BINARY")
                        or os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--paragraphs", type=int, default=200_000)
    parser.add_argument("--padding-only", action="store_true",
                        help="an empty document padded to the same call size: the harness's share of the peak")
    options = parser.parse_args()
    os.environ["ZEPHRIN_BINARY"] = os.path.abspath(options.binary)
    from harness import Harness

    document = {"type": "doc", "content": [
        {"type": "paragraph", "content": [{"type": "text", "text": f"Paragraph {i} of a long report, with a few words."}]}
        for i in range(options.paragraphs)]}
    call_text = len(json.dumps(document))
    if options.padding_only:
        document = {"type": "doc", "content": [], "padding": "x" * call_text}

    harness = Harness()
    try:
        harness.call("plugin:app|version")
        before = peak_kb(harness.process.pid)
        answer = harness.call_raw("generate_pdf", {"content": document}, 600)
        after = peak_kb(harness.process.pid)
        if "ok" not in answer:
            raise SystemExit(f"generate_pdf failed: {answer.get('err')}")
        pdf = bytes(answer["ok"])
        if not pdf.startswith(b"%PDF"):
            raise SystemExit("the answer is no PDF file")
    finally:
        harness.finish(timeout=120)
    growth = (after - before) * 1024
    what = "an empty document padded to" if options.padding_only else f"{options.paragraphs} paragraphs"
    print(f"generate_pdf of {what}: call {call_text / MB:.1f} MB, PDF {len(pdf) / MB:.1f} MB, "
          f"peak RSS {before / 1024:.1f} MB before, {after / 1024:.1f} MB after, growth {growth / MB:.1f} MB "
          f"= {growth / call_text:.1f}x the call's text", flush=True)


if __name__ == "__main__":
    main()
