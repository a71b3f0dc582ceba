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
  document  generate_pdf of a document of 200,000 paragraphs, a line of at least
            25 MiB (--document-megabytes): the line, the document the command reads
            from it a block at a time, the PDF writer's pages and the answer's text
  scripts   the same with a document in many scripts (Chinese, Japanese, Korean,
            Hebrew, Arabic, emoji), a line of at least 25 MiB: the fallback faces,
            shaping and their subsets besides
  mixed     generate_pdf of 50,000 paragraphs of real mixed text, each one sentence
            written eight times, in eight scripts in turn (English, Chinese, Japanese,
            Korean, Hebrew, Arabic, Hindi, Thai; each paragraph begins with the next
            script), a line of about 28 MiB: no Latin padding, every line of the page
            changes face and direction; answered in numbers
  mixed64   the same call asking for the bytes in Base64, as the program's own page
            does ("bytes":"base64")
  trial     the same in eight scripts whose clusters stack, reorder and join the most
            (Khmer, Myanmar, Sinhala, Tibetan, Bengali, Malayalam, Telugu, Ethiopic)
  trial64   the same in Base64

Several programs given with --binary are measured in turn within each run (A, B, A,
B, ...), so a load on the machine falls on all of them.

    bench/line_memory.py [--binary build/zephrin ...] [--megabytes 21] [--paragraphs 200000]
                         [--document-megabytes 25] [--runs 3]
                         [--shapes refused greet numbers document scripts mixed mixed64 trial trial64]
"""

import argparse
import json
import os
import statistics
import tempfile

import headless_process
import machine

HERE = os.path.dirname(os.path.abspath(__file__))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def measure(binary, line, home):
    """The growth of the program's peak resident size over its size before the line, with
    the answer read by bench/answer_reader (C++), so that no answer waits in the program
    for a slow reader; and the length of the answer's value."""
    reader = headless_process.CppReader(binary, line, home)
    try:
        before = status_kib(reader.pid, "VmRSS")
        with open(f"/proc/{reader.pid}/clear_refs", "w") as clear:
            clear.write("5")
        value = reader.send()
        # The real command ran to its end: a refusal would cost far less.
        if not value["ok"] and "no_such_command" not in line[:200].decode(errors="replace"):
            raise RuntimeError(f"the call failed: {value['err']}")
        peak = status_kib(reader.pid, "VmHWM")
        reader.finish()
        return (peak - before) * 1024, value["answer_bytes"] if value["ok"] else 0
    finally:
        reader.kill()


SCRIPT_TEXTS = [
    "The quarterly review covers revenue and hiring.",
    "季度回顾涵盖收入、招聘以及来年的产品路线图。",
    "四半期レビューは売上と採用を扱います。",
    "분기 검토에서는 매출, 채용 및 제품 로드맵을 다룹니다.",
    "הסקירה הרבעונית עוסקת בהכנסות ובגיוס עובדים.",
    "تغطي المراجعة الفصلية الإيرادات والتوظيف.",
    "הפגישה עם Veltrix נקבעה ליום 15 במאי.",
    "Launch day 🎉 went well 😀 and the team 👍🏽 is ready.",
]


MIXED_TEXTS = [
    "The quarterly review covers revenue and hiring.",
    "季度回顾涵盖收入、招聘以及来年的产品路线图。",
    "四半期レビューは売上と採用を扱います。",
    "분기 검토는 매출과 채용을 다룹니다.",
    "הסקירה עוסקת בהכנסות ובגיוס.",
    "تغطي المراجعة الإيرادات والتوظيف.",
    "समीक्षा में राजस्व और भर्ती है।",
    "การทบทวนครอบคลุมรายได้และการจ้างงาน",
]


# Eight of the scripts whose clusters stack, reorder and join the most.
TRIAL_TEXTS = [
    "ការពិនិត្យឡើងវិញគ្របដណ្តប់ប្រាក់ចំណូល",
    "သုံးလပတ်သုံးသပ်ချက်သည် ဝင်ငွေကို ဖော်ပြသည်",
    "කාර්තුමය සමාලෝචනය ආදායම ආවරණය කරයි",
    "དུས་ཚིགས་ཀྱི་བསྐྱར་ཞིབ་ནི་ཡོང་འབབ་ཡིན།",
    "ত্রৈমাসিক পর্যালোচনা আয় এবং নিয়োগ কভার করে",
    "ത്രൈമാസ അവലോകനം വരുമാനവും നിയമനവും ഉൾക്കൊള്ളുന്നു",
    "త్రైమాసిక సమీక్ష ఆదాయం మరియు నియామకాన్ని కవర్ చేస్తుంది",
    "የሩብ ዓመቱ ግምገማ ገቢን እና ቅጥርን ይሸፍናል",
]


def mixed_document_of(paragraphs, texts=MIXED_TEXTS):
    """Paragraphs of one sentence in each of the eight scripts in turn."""
    count = len(texts)
    return {"type": "doc", "content": [
        {"type": "paragraph", "content": [{"type": "text", "text": " ".join(
            texts[(i + k) % count] for k in range(count))}]}
        for i in range(paragraphs)]}


def document_of(paragraphs, megabytes, scripts=False):
    """A document as the PDF export takes it: paragraphs of one text each, their
    texts long enough that the call's line is at least `megabytes` MiB."""
    texts = SCRIPT_TEXTS if scripts else ["of a long report, with a few words."]

    def build(extra):
        return {"type": "doc", "content": [
            {"type": "paragraph", "content": [{"type": "text",
                                               "text": f"Paragraph {i} {texts[i % len(texts)]}" + " more" * extra}]}
            for i in range(paragraphs)]}

    size = len(json.dumps(build(0), ensure_ascii=False, separators=(",", ":")).encode())
    wanted = int(megabytes * 1024 * 1024)
    extra = max(0, -(-(wanted - size) // (5 * paragraphs)))
    return build(extra)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", action="append")
    parser.add_argument("--megabytes", type=float, default=21)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paragraphs", type=int, default=200_000)
    parser.add_argument("--document-megabytes", type=float, default=25)
    parser.add_argument("--mixed-paragraphs", type=int, default=50_000)
    parser.add_argument("--shapes", nargs="*", help="the shapes to measure (all by default)")
    args = parser.parse_args()
    binaries = [os.path.abspath(b) for b in (args.binary or [os.path.join(HERE, "..", "build", "zephrin")])]
    with open("/proc/loadavg") as f:
        print(machine.describe(), flush=True)
    text = "x" * int(args.megabytes * 1_000_000)
    shapes = {
        "refused": json.dumps({"id": 1, "cmd": "no_such_command", "args": {"text": text}}),
        "greet": json.dumps({"id": 1, "cmd": "greet", "args": {"name": text}}),
        # Ten million one-digit numbers: as a generic value 16 bytes an element, which
        # only a command that takes such an argument pays.
        "numbers": json.dumps({"id": 1, "cmd": "no_such_command",
                               "args": {"list": [0] * (len(text) // 2)}}, separators=(",", ":")),
    }
    compact = {"separators": (",", ":"), "ensure_ascii": False}
    for name, scripts in (("document", False), ("scripts", True)):
        document = document_of(args.paragraphs, args.document_megabytes, scripts)
        shapes[name] = json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": document}}, **compact)
        del document
    mixed = mixed_document_of(args.mixed_paragraphs)
    shapes["mixed"] = json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": mixed}}, **compact)
    shapes["mixed64"] = json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": mixed}, "bytes": "base64"},
                                   **compact)
    del mixed
    trial = mixed_document_of(args.mixed_paragraphs, TRIAL_TEXTS)
    shapes["trial"] = json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": trial}}, **compact)
    shapes["trial64"] = json.dumps({"id": 1, "cmd": "generate_pdf", "args": {"content": trial}, "bytes": "base64"},
                                   **compact)
    del trial
    wanted = args.shapes or list(shapes)
    with tempfile.TemporaryDirectory(prefix="zephrin-bench-") as home:
        for name in wanted:
            body = shapes[name]
            line = (body + "\n").encode()
            growths = {binary: [] for binary in binaries}
            answers = {binary: 0 for binary in binaries}
            for _ in range(args.runs):
                for binary in binaries:
                    growth, answers[binary] = measure(binary, line, home)
                    growths[binary].append(growth)
            for binary in binaries:
                ratios = [g / len(line) for g in growths[binary]]
                print(f"{name:8} line {len(line) / 1e6:5.1f} MB  answer {answers[binary] / 1e6:5.1f} MB  peak growth "
                      + ", ".join(f"{g / 1e6:6.1f} MB" for g in growths[binary])
                      + f"  ratio min {min(ratios):4.2f} median {statistics.median(ratios):4.2f} (goal 4)"
                      + (f"  {binary}" if len(binaries) > 1 else ""), flush=True)
    with open("/proc/loadavg") as f:
        print(machine.describe(), flush=True)


if __name__ == "__main__":
    main()
