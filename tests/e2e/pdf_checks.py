"""What every PDF file the export writes must pass: qpdf finds its structure sound, and
every font poppler lists is embedded, so no reader draws its text with a font of its own."""

import os
import re
import shutil
import subprocess
import tempfile

MISSING = [tool for tool in ("qpdf", "pdffonts") if shutil.which(tool) is None]


def assert_sound_pdf(test, data):
    """Checks the file's bytes (or the path of a file) with qpdf --check and pdffonts."""
    if MISSING:
        test.skipTest(f"needs {', '.join(MISSING)} (qpdf, poppler-utils)")
    with tempfile.TemporaryDirectory(prefix="zephrin-pdf-check-") as folder:
        if isinstance(data, (bytes, bytearray)):
            path = os.path.join(folder, "file.pdf")
            with open(path, "wb") as file:
                file.write(data)
        else:
            path = data
        checked = subprocess.run(["qpdf", "--check", path], capture_output=True, text=True, timeout=60)
        test.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        listed = subprocess.run(["pdffonts", path], capture_output=True, text=True, timeout=60, check=True)
        # The rows below the two lines of headings end in "emb sub uni object ID".
        for row in listed.stdout.splitlines()[2:]:
            if not row.strip():
                continue
            columns = re.search(r"\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+\s*$", row)
            test.assertIsNotNone(columns, row)
            test.assertEqual(columns.group(1), "yes", f"not embedded: {row}")
