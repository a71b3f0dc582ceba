"""The program's own origin as the harness sees it: paths, fallbacks and the policy."""

import base64
import hashlib
import os
import re
import subprocess
import unittest

from harness import Harness

UI = os.path.join(os.path.dirname(__file__), "..", "..", "ui")


def directive(policy, name):
    for part in policy.split("; "):
        if part == name or part.startswith(name + " "):
            return part
    return None


def inline_scripts(html):
    return re.findall(r"<script(?![^>]*\bsrc=)[^>]*>(.*?)</script>", html, re.S)


class Serving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()
        cls.h.__exit__(None, None, None)

    def serve(self, path):
        answer = self.h.ctl("serve", path=path)
        answer["body"] = base64.b64decode(answer["body_base64"])
        return answer

    def test_the_start_page_and_its_fallbacks(self):
        with open(os.path.join(UI, "index.html"), "rb") as page:
            index = page.read()
        for path in ("", "/", "/index.html", "/huddle", "/widget", "/assets/x.js", "/index%2Ehtml"):
            with self.subTest(path=path):
                answer = self.serve(path)
                self.assertEqual(answer["status"], 200)
                self.assertEqual(answer["body"], index)
                self.assertEqual(answer["headers"]["Content-Type"], "text/html")
                self.assertIn("Content-Security-Policy", answer["headers"])

    def test_page_policy_adds_script_hashes_and_leaves_style_src_alone(self):
        answer = self.serve("/")
        policy = answer["headers"]["Content-Security-Policy"]
        self.assertEqual(directive(policy, "style-src"), "style-src 'self' 'unsafe-inline'")
        script_src = directive(policy, "script-src")
        self.assertTrue(script_src.startswith("script-src 'self' 'unsafe-eval'"), script_src)
        scripts = inline_scripts(answer["body"].decode())
        self.assertTrue(scripts, "the start page has an inline script")
        for script in scripts:
            digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=script.encode(),
                                    capture_output=True, check=True).stdout
            self.assertIn(f"'sha256-{base64.b64encode(digest).decode()}'", script_src)

    def test_embed_launch_carries_no_inline_hash_of_the_start_page(self):
        launch = self.serve("/embed-launch")
        self.assertEqual(launch["status"], 200)
        with open(os.path.join(UI, "embed-launch.html"), "rb") as page:
            self.assertEqual(launch["body"], page.read())
        start_scripts = inline_scripts(self.serve("/")["body"].decode())
        policy = launch["headers"]["Content-Security-Policy"]
        for script in start_scripts:
            digest = base64.b64encode(hashlib.sha256(script.encode()).digest()).decode()
            self.assertNotIn(digest, directive(policy, "script-src"))

    def test_style_sheets_have_no_policy_header(self):
        answer = self.serve("/assets/app.css")
        self.assertEqual(answer["status"], 200)
        self.assertEqual(answer["headers"]["Content-Type"], "text/css")
        self.assertNotIn("Content-Security-Policy", answer["headers"])


if __name__ == "__main__":
    unittest.main()
