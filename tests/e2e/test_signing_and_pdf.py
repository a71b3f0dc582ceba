"""Smart-card listing and signing against a SoftHSM2 token, the e-filing proxy's checks,
and the PDF export, all through the program's own commands."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import CallRejected, Harness
from pdf_checks import assert_sound_pdf

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "..", "core", "smart_card", "card_fixture.py")
OTHER_MODULE = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"
MISSING = [tool for tool in ("softhsm2-util", "pkcs11-tool", "openssl", "pdfinfo") if shutil.which(tool) is None]


@unittest.skipIf(MISSING, f"needs {', '.join(MISSING)}")
class SmartCardCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="zephrin-card-")
        subprocess.run(["/usr/bin/python3", FIXTURE, cls.folder.name], check=True, capture_output=True)
        with open(os.path.join(cls.folder.name, "token.json")) as file:
            cls.token = json.load(file)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def harness(self):
        return Harness(env={"SOFTHSM2_CONF": self.path("softhsm2.conf"), "VX_PKCS11_MODULE": self.token["module"]})

    def verifies(self, certificate, data, signature):
        key = self.path("e2e-key.pem")
        subprocess.run(["openssl", "x509", "-in", self.path(certificate), "-pubkey", "-noout", "-out", key],
                       check=True, capture_output=True)
        with open(self.path("e2e-data"), "wb") as file:
            file.write(data)
        with open(self.path("e2e-signature"), "wb") as file:
            file.write(signature)
        return subprocess.run(["openssl", "dgst", "-sha256", "-verify", key, "-signature", self.path("e2e-signature"),
                               self.path("e2e-data")], capture_output=True).returncode == 0

    def test_the_token_seen_through_two_module_paths_is_listed_once(self):
        with self.harness() as h:
            tokens = h.call("signature_list_tokens", {"extraModule": OTHER_MODULE})
        self.assertEqual(len(tokens), 1, tokens)
        token = tokens[0]
        self.assertEqual(list(token), ["module", "slot", "label", "manufacturer", "model", "serial", "certificates"])
        self.assertEqual(token["module"], OTHER_MODULE)
        self.assertEqual(token["label"], "Zephrin Test")
        self.assertEqual(token["serial"], self.token["serial"])
        certificates = {c["id"]: c for c in token["certificates"]}
        self.assertEqual(sorted(certificates), ["02", "0aff"])
        self.assertEqual(list(certificates["0aff"]), ["id", "label", "der"])
        with open(self.path("rsa.der"), "rb") as file:
            self.assertEqual(base64.b64decode(certificates["0aff"]["der"]), file.read())

    def test_signatures_verify_and_failures_have_their_texts(self):
        data = b"document to sign"
        with self.harness() as h:
            slot = h.call("signature_list_tokens")[0]["slot"]
            sign = {"module": self.token["module"], "slot": slot, "pin": self.token["pin"],
                    "data": base64.b64encode(data).decode()}
            rsa = base64.b64decode(h.call("signature_sign", {**sign, "keyId": "0aff"}))
            ec = base64.b64decode(h.call("signature_sign", {**sign, "keyId": "02"}))
            failures = {}
            for name, change in (("pin_incorrect", {"keyId": "0aff", "pin": "0000"}),
                                 ("error: bad key id", {"keyId": "0af"}),
                                 ("error: bad data", {"keyId": "0aff", "data": "abc"}),
                                 ("key_not_found", {"keyId": "ffff"})):
                with self.assertRaises(CallRejected) as refused:
                    h.call("signature_sign", {**sign, **change})
                failures[name] = refused.exception.value
        self.assertTrue(self.verifies("rsa.pem", data, rsa))
        self.assertEqual(len(ec), 64)
        self.assertEqual(failures, {name: name for name in failures})

    def test_the_e_filing_proxy_refuses_other_hosts_before_the_card(self):
        with self.harness() as h:
            request = {"module": "/nonexistent.so", "slot": 0, "keyId": "0aff", "certificate": "", "pin": "1",
                       "body": "<Envelope/>"}
            texts = []
            for url in ("http://a.processotelematico.giustizia.it/x", "https://example.com/x",
                        "https://processotelematico.giustizia.it/x"):
                with self.assertRaises(CallRejected) as refused:
                    h.call("pct_proxy_request", {**request, "url": url})
                texts.append(refused.exception.value)
        self.assertEqual(texts, ["error: host non ammesso"] * 3)


class PdfExport(unittest.TestCase):
    DOCUMENT = {"type": "doc", "content": [
        {"type": "heading", "attrs": {"level": 1}, "content": [{"type": "text", "text": "Hello world"}]},
        {"type": "bulletList", "content": [{"type": "listItem", "content": [
            {"type": "paragraph", "content": [{"type": "text", "text": "a"}]}]}]},
    ]}

    @unittest.skipIf(shutil.which("pdfinfo") is None, "needs pdfinfo (poppler-utils)")
    def test_a_document_comes_back_as_the_bytes_of_an_a4_pdf(self):
        with Harness() as h:
            data = h.call("generate_pdf", {"content": self.DOCUMENT})
        self.assertEqual(data[:8], list(b"%PDF-1.3"))
        assert_sound_pdf(self, bytes(data))
        with tempfile.NamedTemporaryFile(suffix=".pdf") as file:
            file.write(bytes(data))
            file.flush()
            info = subprocess.run(["pdfinfo", file.name], capture_output=True, text=True).stdout
            text = subprocess.run(["pdftotext", "-raw", file.name, "-"], capture_output=True, text=True).stdout
        self.assertIn("Title:           Document Export", info)
        self.assertIn("(A4)", info)
        self.assertIn("Hello world", text)
        self.assertIn("\u2022 a", text)

    def test_a_document_that_does_not_read_is_refused(self):
        with Harness() as h:
            cases = {}
            for name, content in (("string", json.dumps(self.DOCUMENT)),
                                  ("short node", {"type": "doc", "content": [["paragraph", None, None, None]]})):
                with self.assertRaises(CallRejected) as refused:
                    h.call("generate_pdf", {"content": content})
                cases[name] = refused.exception.value
        self.assertTrue(cases["string"].startswith("Failed to parse Tiptap content: "), cases)
        self.assertIn("struct TiptapDocument", cases["string"])
        self.assertIn("struct TiptapNode with 5 elements", cases["short node"])


if __name__ == "__main__":
    unittest.main()
