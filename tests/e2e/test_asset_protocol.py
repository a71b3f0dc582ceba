"""The local-file protocol through the harness: a recording's playback grant is the only
way a file joins its scope, and the harness's "serve" asks the protocol as a page's
request would (with its Range header)."""

import base64
import json
import os
import unittest
import urllib.parse

from harness import Harness


def asset(path, form="asset"):
    encoded = urllib.parse.quote(path)
    return ("asset://localhost" if form == "asset" else "http://asset.localhost") + encoded


class AssetProtocol(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.addCleanup(self.h.__exit__, None, None, None)
        self.vault = self.h.call("recording_vault_prepare", {"dir": None})["dir"]
        self.take = self.write("take 1.wav", bytes(range(256)) * 40)
        self.other = self.write("other.wav", b"RIFF other recording")
        with open(os.path.join(self.vault, "take.json"), "w") as file:
            json.dump({"audioPath": "take 1.wav"}, file)

    def write(self, name, data):
        path = os.path.join(self.vault, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def serve(self, url, **fields):
        answer = self.h.ctl("serve", path=url, **fields)
        answer["body"] = base64.b64decode(answer.pop("body_base64"))
        return answer

    def grant(self):
        manifest = os.path.join(self.vault, "take.json")
        return self.h.call("recording_vault_allow_playback", {"manifestPath": manifest, "filePath": self.take})

    def test_the_scope_starts_empty_and_the_grant_adds_exactly_one_file(self):
        refused = self.serve(asset(self.take))
        self.assertEqual((refused["status"], refused["body"], refused["headers"]), (403, b"", {}))

        self.assertEqual(self.grant(), self.take)
        with open(self.take, "rb") as file:
            data = file.read()
        for form in ("asset", "http"):
            served = self.serve(asset(self.take, form))
            self.assertEqual(served["status"], 200, form)
            self.assertEqual(served["body"], data)
            self.assertEqual(served["headers"]["Content-Type"], "audio/wav")
            self.assertEqual(served["headers"]["Accept-Ranges"], "bytes")

        # Its neighbour, its folder and a path that only passes through it stay out.
        for url in (asset(self.other), asset(self.vault), asset(self.take + "/../other.wav"),
                    asset(self.take) + "%00"):
            self.assertEqual(self.serve(url)["status"], 403, url)

    def test_a_range_gives_206_with_the_exact_bytes(self):
        self.grant()
        with open(self.take, "rb") as file:
            data = file.read()
        part = self.serve(asset(self.take), range="bytes=1000-1099")
        self.assertEqual(part["status"], 206)
        self.assertEqual(part["body"], data[1000:1100])
        self.assertEqual(part["headers"]["Content-Range"], f"bytes 1000-1099/{len(data)}")
        tail = self.serve(asset(self.take), range="bytes=-16")
        self.assertEqual((tail["status"], tail["body"]), (206, data[-16:]))
        past = self.serve(asset(self.take), range=f"bytes={len(data)}-")
        self.assertEqual((past["status"], past["headers"]["Content-Range"]), (416, f"bytes */{len(data)}"))

    def test_a_granted_file_that_is_gone_is_404(self):
        self.grant()
        os.remove(self.take)
        self.assertEqual(self.serve(asset(self.take))["status"], 404)


if __name__ == "__main__":
    unittest.main()
