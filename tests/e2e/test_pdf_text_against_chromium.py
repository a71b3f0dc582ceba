"""The PDF export's text, read back with pdftotext, beside Chromium's print of the same
paragraphs with the same faces (the document's Inter, then what fontconfig finds); and
its emoji, drawn by poppler, beside Chromium's: the same pictures in the same colours.

Chromium runs in a network namespace of its own, so nothing it starts reaches a host.
Left-to-right paragraphs must read as Chromium's print reads; right-to-left ones, whose
marks and ligatures poppler turns around in Chromium's print, must read as written."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Harness
from pdf_checks import assert_sound_pdf

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.environ.get("ZEPHRIN_BINARY", os.path.join(HERE, "..", "..", "build", "zephrin"))
FONTS = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "fonts")
MISSING = [tool for tool in ("chromium", "pdftotext", "unshare") if shutil.which(tool) is None]

CORPUS = [
    ("Latin with accents", "Cr\u00e8me br\u00fbl\u00e9e, na\u00efve cafe\u0301 \u00c5ngstr\u00f6m", "ltr"),
    ("Vietnamese", "Ti\u1ebfng Vi\u1ec7t c\u00f3 d\u1ea5u: Xin ch\u00e0o th\u1ebf gi\u1edbi", "ltr"),
    ("Chinese", "\u4f60\u597d\uff0c\u4e16\u754c\u3002\u4ea7\u54c1\u8def\u7ebf\u56fe", "ltr"),
    ("Japanese", "\u3053\u3093\u306b\u3061\u306f\u3001\u30ab\u30bf\u30ab\u30ca\u3068\u6f22\u5b57", "ltr"),
    ("Korean", "\uc548\ub155\ud558\uc138\uc694 \uc138\uacc4", "ltr"),
    ("Hebrew with niqqud", "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd \u05e2\u05d5\u05b9\u05dc\u05b8\u05dd", "rtl"),
    ("Arabic with harakat", "\u0645\u064e\u0631\u0652\u062d\u064e\u0628\u064b\u0627 "
     "\u0628\u0650\u0627\u0644\u0652\u0639\u064e\u0627\u0644\u064e\u0645\u0650", "rtl"),
    ("Persian", "\u0633\u0644\u0627\u0645 \u062f\u0646\u06cc\u0627 \u06af\u0641\u062a\u06af\u0648", "rtl"),
    ("Devanagari", "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e", "ltr"),
    ("Bengali", "\u0986\u09ae\u09be\u09b0 \u09b8\u09cb\u09a8\u09be\u09b0 \u09ac\u09be\u0982\u09b2\u09be", "ltr"),
    ("Tamil", "\u0bb5\u0ba3\u0b95\u0bcd\u0b95\u0bae\u0bcd \u0b89\u0bb2\u0b95\u0bae\u0bcd", "ltr"),
    ("Thai", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e0a\u0e32\u0e27\u0e42\u0e25\u0e01 "
     "\u0e19\u0e49\u0e33\u0e43\u0e08", "ltr"),
    ("emoji sequences", "\U0001F469\u200D\U0001F4BB then \U0001F469 \U0001F44D\U0001F3FD "
     "\U0001F1EB\U0001F1F7 1\uFE0F\u20E3 \U0001F468\u200D\U0001F469\u200D\U0001F467", "ltr"),
]


def read_back(text):
    """The text without the direction marks pdftotext puts around right-to-left runs,
    spaces collapsed."""
    for mark in "\u202a\u202b\u202c\u202d\u202e":
        text = text.replace(mark, " ")
    return " ".join(text.split())


def pdftotext(path, page=None):
    pages = ["-f", str(page), "-l", str(page)] if page else []
    return subprocess.run(["pdftotext", *pages, path, "-"], capture_output=True, text=True, check=True).stdout


class ChromiumCase(unittest.TestCase):
    """A folder for the files, and Chromium in a network namespace of its own."""

    def setUp(self):
        if subprocess.run(["unshare", "-n", "--", "true"], capture_output=True).returncode != 0:
            self.skipTest("needs root for a network namespace of Chromium's own (unshare -n)")
        self.folder = tempfile.TemporaryDirectory(prefix="zephrin-pdf-chromium-")
        self.addCleanup(self.folder.cleanup)


@unittest.skipIf(MISSING, f"needs {', '.join(MISSING)}")
class PdfTextAgainstChromium(ChromiumCase):

    def chromium_print(self):
        page = os.path.join(self.folder.name, "corpus.html")
        paragraphs = "\n".join(f'<p dir="{direction}">{text}</p>' for _, text, direction in CORPUS)
        with open(page, "w", encoding="utf-8") as file:
            file.write(f"""<!doctype html><meta charset="utf-8"><style>
@font-face {{ font-family: "Document Inter"; src: url("file://{FONTS}/Inter-Regular.ttf"); }}
body {{ font-family: "Document Inter", sans-serif; font-size: 12pt; }}
p {{ margin: 0; break-after: page; }}
</style>{paragraphs}""")
        output = os.path.join(self.folder.name, "chromium.pdf")
        subprocess.run(["unshare", "-n", "--", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--no-first-run", f"--user-data-dir={self.folder.name}/profile", "--no-pdf-header-footer",
                        f"--print-to-pdf={output}", f"file://{page}"],
                       capture_output=True, timeout=120, check=True)
        return output

    def test_every_paragraph_extracts_as_chromium_prints_it_or_as_written(self):
        chromium = self.chromium_print()
        with Harness() as h:
            for page, (name, text, direction) in enumerate(CORPUS, start=1):
                document = {"type": "doc", "content": [{"type": "paragraph", "text": text}]}
                data = h.call("generate_pdf", {"content": document})
                path = os.path.join(self.folder.name, f"export-{page}.pdf")
                with open(path, "wb") as file:
                    file.write(bytes(data))
                with self.subTest(name, check="qpdf and pdffonts"):
                    assert_sound_pdf(self, path)
                ours = read_back(pdftotext(path))
                theirs = read_back(pdftotext(chromium, page))
                with self.subTest(name):
                    if direction == "ltr":
                        self.assertEqual(ours, theirs)
                    else:
                        # Poppler turns the marks and ligatures of Chromium's print of
                        # these around: the export is held to the text as written.
                        self.assertEqual(ours, text, f"Chromium's print reads {theirs!r}")

# Emoji sequences that each draw as one colour picture: flags, a family joined by zero
# width joiners, skin tones, a keycap, a tag sequence, a heart asked for as an emoji.
EMOJI = ["\U0001F1EB\U0001F1F7", "\U0001F468\u200D\U0001F469\u200D\U0001F467", "\U0001F44D\U0001F3FD",
         "1\uFE0F\u20E3", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
         "\u2764\uFE0F", "\U0001F469\U0001F3FE\u200D\U0001F4BB", "\U0001F1EF\U0001F1F5"]
EMOJI_PARAGRAPH = "Emoji " + " and ".join(EMOJI) + " end"


def colour_runs(pdf, folder, name, dpi=100):
    """The stretches of columns of the first page that hold colour (pixels whose channels
    differ by more than a grey's), left to right, each with its mean colour."""
    prefix = os.path.join(folder, name)
    subprocess.run(["pdftoppm", "-r", str(dpi), "-f", "1", "-l", "1", pdf, prefix], check=True, capture_output=True)
    with open(prefix + "-1.ppm", "rb") as file:
        data = file.read()
    header = data.split(maxsplit=4)
    width, height = int(header[1]), int(header[2])
    pixels = header[4][:width * height * 3]
    runs, current = [], None
    for x in range(width):
        coloured = []
        for y in range(height):
            at = 3 * (y * width + x)
            red, green, blue = pixels[at], pixels[at + 1], pixels[at + 2]
            if max(red, green, blue) - min(red, green, blue) > 60:
                coloured.append((red, green, blue))
        if not coloured:
            if current:
                runs.append(current)
                current = None
            continue
        if current is None:
            current = {"from": x, "to": x, "pixels": []}
        current["to"] = x
        current["pixels"].extend(coloured)
    if current:
        runs.append(current)
    return [(run["from"], run["to"], tuple(sum(p[c] for p in run["pixels"]) / len(run["pixels"]) for c in range(3)))
            for run in runs]


@unittest.skipIf(MISSING or shutil.which("pdftoppm") is None, "needs chromium, pdftoppm, pdftotext and unshare")
@unittest.skipUnless(os.path.isfile("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"),
                     "needs fonts-noto-color-emoji (scripts/setup installs it)")
class EmojiAgainstChromium(ChromiumCase):
    def chromium_print(self):
        page = os.path.join(self.folder.name, "emoji.html")
        with open(page, "w", encoding="utf-8") as file:
            file.write(f"""<!doctype html><meta charset="utf-8"><style>
@font-face {{ font-family: "Document Inter"; src: url("file://{FONTS}/Inter-Regular.ttf"); }}
body {{ font-family: "Document Inter", sans-serif; font-size: 12pt; }}
p {{ margin: 0; }}
</style><p>{EMOJI_PARAGRAPH}</p>""")
        output = os.path.join(self.folder.name, "chromium-emoji.pdf")
        subprocess.run(["unshare", "-n", "--", "chromium", "--headless", "--no-sandbox", "--disable-gpu",
                        "--no-first-run", f"--user-data-dir={self.folder.name}/profile", "--no-pdf-header-footer",
                        f"--print-to-pdf={output}", f"file://{page}"],
                       capture_output=True, timeout=120, check=True)
        return output

    def test_emoji_are_drawn_as_chromium_prints_them_one_picture_each_in_the_same_colours(self):
        chromium = self.chromium_print()
        with Harness() as h:
            document = {"type": "doc", "content": [{"type": "paragraph", "text": EMOJI_PARAGRAPH}]}
            data = h.call("generate_pdf", {"content": document})
        ours = os.path.join(self.folder.name, "export-emoji.pdf")
        with open(ours, "wb") as file:
            file.write(bytes(data))
        assert_sound_pdf(self, ours)
        self.assertEqual(read_back(pdftotext(ours)), EMOJI_PARAGRAPH)
        our_runs = colour_runs(ours, self.folder.name, "ours")
        their_runs = colour_runs(chromium, self.folder.name, "theirs")
        self.assertEqual(len(their_runs), len(EMOJI), f"Chromium's print: {their_runs}")
        self.assertEqual(len(our_runs), len(their_runs), f"ours {our_runs}, Chromium's {their_runs}")
        for index, (mine, theirs) in enumerate(zip(our_runs, their_runs)):
            with self.subTest(EMOJI[index]):
                # The same picture at the same place: its stretch begins within a few
                # pixels of Chromium's from the first picture (the pages' margins differ),
                # and its mean colour within a few steps.
                self.assertLess(abs((mine[0] - our_runs[0][0]) - (theirs[0] - their_runs[0][0])), 12,
                                f"ours {mine}, Chromium's {theirs}")
                self.assertLess(max(abs(a - b) for a, b in zip(mine[2], theirs[2])), 24,
                                f"ours {mine}, Chromium's {theirs}")


if __name__ == "__main__":
    unittest.main()
