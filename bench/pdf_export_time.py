#!/usr/bin/env python3
"""Time of generate_pdf for long documents, Latin and in many scripts.

Starts each program given with --binary on the headless harness, answers a first call,
then times one generate_pdf call from the first byte sent to the whole answer read
(the file's bytes checked to start with %PDF). The programs take turns within each
round (A, B, A, B, ...), so a load on the machine falls on all of them. Documents:

  latin   10,000 paragraphs of English text (the build before draws these alike)
  mixed   10,000 paragraphs, each in turn English, Chinese, Japanese, Korean, Hebrew,
          Arabic, Hebrew with an English word and a number, and emoji

    bench/pdf_export_time.py [--binary build/zephrin ...] [--rounds 5] [--paragraphs 10000]
"""

import argparse
import json
import os
import statistics
import tempfile
import time

import headless_process

HERE = os.path.dirname(os.path.abspath(__file__))

TEXTS = [
    "The quarterly review covers revenue, hiring and the product roadmap for the coming year.",
    "季度回顾涵盖收入、招聘以及来年的产品路线图，并列出董事会需要讨论的问题。",
    "四半期レビューでは、売上、採用、そして来年の製品ロードマップについて説明します。",
    "분기 검토에서는 매출, 채용 및 내년 제품 로드맵을 다루고 이사회의 질문을 정리합니다.",
    "הסקירה הרבעונית עוסקת בהכנסות, בגיוס עובדים ובמפת הדרכים של המוצר לשנה הבאה.",
    "تغطي المراجعة الفصلية الإيرادات والتوظيف وخريطة طريق المنتج للعام القادم.",
    "הפגישה עם Veltrix נקבעה ליום 15 במאי בשעה 10 בבוקר במשרד הראשי.",
    "Launch day 🎉 went well 😀 and the team 👍🏽 is ready for the next 🚀 milestone.",
]


def document(kind, paragraphs):
    texts = TEXTS[:1] if kind == "latin" else TEXTS
    return {"type": "doc", "content": [
        {"type": "paragraph", "content": [{"type": "text", "text": f"{i}. {texts[i % len(texts)]}"}]}
        for i in range(paragraphs)]}


def measure(binary, line, home):
    process, answers = headless_process.start([binary, "--headless"], home)
    try:
        headless_process.wait_ready(process, answers)
        start = time.perf_counter()
        value = headless_process.answer_to(process, answers, line)
        elapsed = time.perf_counter() - start
        if "ok" not in value or bytes(value["ok"][:4]) != b"%PDF":
            raise RuntimeError(f"generate_pdf failed: {value.get('err')}")
        process.stdin.close()
        process.wait(60)
        return elapsed, len(value["ok"])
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
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--paragraphs", type=int, default=10_000)
    parser.add_argument("--documents", nargs="*", default=["latin", "mixed"])
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(HERE, "..", "build", "zephrin")])]
    print(machine(), flush=True)
    lines = {kind: (json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": document(kind, args.paragraphs)}},
                               ensure_ascii=False, separators=(",", ":")) + "\n").encode()
             for kind in args.documents}
    times = {(kind, binary): [] for kind in lines for binary in binaries}
    sizes = {}
    with tempfile.TemporaryDirectory(prefix="zephrin-bench-") as home:
        for _ in range(args.rounds):
            for kind, line in lines.items():
                for binary in binaries:
                    elapsed, size = measure(binary, line, home)
                    times[(kind, binary)].append(elapsed)
                    sizes[(kind, binary)] = size
    for (kind, binary), values in times.items():
        print(f"{kind:6} {args.paragraphs} paragraphs  median {statistics.median(values) * 1000:7.0f} ms  "
              f"min {min(values) * 1000:7.0f} ms  file {sizes[(kind, binary)] / 1e3:8.0f} kB  "
              + ", ".join(f"{v * 1000:.0f}" for v in values) + (f"  {binary}" if len(binaries) > 1 else ""),
              flush=True)
    print(machine(), flush=True)


if __name__ == "__main__":
    main()
