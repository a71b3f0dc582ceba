"""The PDF export when the user's font folders hold a FIFO where fontconfig would open a
font or a folder: exports that need an installed face still answer, drawn with the
system's faces, and leave the blocking pool to the other commands."""

import base64
import json
import os
import tempfile
import unittest

from harness import Harness, assert_other_commands_answer
from pdf_checks import assert_sound_pdf

# Thai is in none of the document's own faces: the export needs an installed one.
THAI = "สวัสดีชาวโลก"
DOCUMENT = {"type": "doc", "content": [{"type": "paragraph", "content": [{"type": "text", "text": f"Hello {THAI}"}]}]}
THAI_FONT = "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf"


def poisoned_home(case):
    """A home whose font folders hold a FIFO: `file` a font that is one, `fonts` and
    `local` the folders themselves."""
    home = tempfile.TemporaryDirectory(prefix="zephrin-e2e-fonts-")
    fonts = os.path.join(home.name, ".fonts")
    local = os.path.join(home.name, ".local", "share", "fonts")
    if case == "file":
        os.makedirs(fonts)
        os.mkfifo(os.path.join(fonts, "evil.ttf"))
    elif case == "fonts":
        os.mkfifo(fonts)
    elif case == "local":
        os.makedirs(os.path.dirname(local))
        os.mkfifo(local)
    return home


def export_answer(h, call_id, timeout=60):
    return h._wait_for(lambda: h._answers.get(json.dumps(call_id)), timeout, "the export's answer")


@unittest.skipUnless(os.path.isfile(THAI_FONT), f"needs {THAI_FONT} (fonts-noto-core)")
class PoisonedFontFolders(unittest.TestCase):
    def test_an_export_answers_with_the_system_faces_whatever_fifo_stands_in_the_font_folders(self):
        for case in ("file", "fonts", "local"):
            with self.subTest(case), poisoned_home(case) as home, Harness(home=home) as h:
                answer = h.call_raw("generate_pdf", {"content": DOCUMENT}, timeout=30)
                self.assertIn("ok", answer, answer)
                pdf = bytes(answer["ok"])
                self.assertTrue(pdf.startswith(b"%PDF-1.3"))
                assert_sound_pdf(self, pdf)
                # The Thai words are drawn with the system's Thai face, embedded.
                self.assertIn(b"NotoSansThai", pdf)

    def test_exports_beyond_the_blocking_pool_leave_other_commands_answering(self):
        with poisoned_home("file") as home, Harness(home=home) as h:
            ids = []
            for _ in range(24):
                call_id = h._new_id()
                h.send({"id": call_id, "cmd": "generate_pdf", "args": {"content": DOCUMENT}})
                ids.append(call_id)
            assert_other_commands_answer(self, h, timeout=30)
            for call_id in ids:
                self.assertIn("ok", export_answer(h, call_id))


class PdfBytesInBase64(unittest.TestCase):
    def test_an_export_asked_for_base64_answers_with_the_same_file(self):
        with Harness() as h:
            numbers = h.call_raw("generate_pdf", {"content": DOCUMENT}, timeout=30)
            text = h.call_raw("generate_pdf", {"content": DOCUMENT}, timeout=30, bytes="base64")
        self.assertNotIn("bytes", numbers)
        self.assertEqual(text.get("bytes"), "base64", list(text))
        self.assertIsInstance(text["ok"], str)
        self.assertEqual(base64.b64decode(text["ok"], validate=True), bytes(numbers["ok"]))
        assert_sound_pdf(self, bytes(numbers["ok"]))

    def test_a_refusal_asked_for_base64_stays_a_text(self):
        with Harness() as h:
            answer = h.call_raw("generate_pdf", {"content": {"type": "doc", "content": [["x"]]}}, bytes="base64")
        self.assertNotIn("bytes", answer)
        self.assertTrue(answer["err"].startswith("Failed to parse Tiptap content: "), answer)


if __name__ == "__main__":
    unittest.main()
