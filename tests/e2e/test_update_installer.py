"""The installer step with signed packages that should not be installed: special files
and set-id files are refused before the program ends, with the reason as the call's
error; a package signed as another release than the one offered, or not in the
installer's layout, leaves the old install whole, and the next start tells why."""

import io
import os
import tarfile
import time
import unittest

from harness import Harness
from test_updater import NEWER, VERSION, UpdaterTest, call_in_background
from updater_fixture import package


def crafted(entries):
    """A tar.gz holding (name, type, mode, link or text) entries, made without making them."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, kind, mode, text in entries:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mode = mode
            data = None
            if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = text
            elif kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
                info.devmajor, info.devminor = 1, 3
            elif kind == tarfile.REGTYPE:
                data = text.encode()
                info.size = len(data)
            archive.addfile(info, io.BytesIO(data) if data is not None else None)
    return buffer.getvalue()


MARKER = ("./marker.txt", tarfile.REGTYPE, 0o644, NEWER)
# The program and its stamp at the top, as the installer's layout has them.
LAYOUT = [("./zephrin", tarfile.REGTYPE, 0o755, "#!/bin/sh\n"),
          ("./package-stamp", tarfile.REGTYPE, 0o644, f"version={NEWER}\n")]
REPORT = ".zephrin-install-failure"


class RefusedPackages(UpdaterTest):
    def test_a_signed_package_with_special_or_set_id_files_installs_nothing_and_the_program_goes_on(self):
        cases = [
            (("./null", tarfile.CHRTYPE, 0o666, ""), "the package holds a character device: ./null"),
            (("./pipe", tarfile.FIFOTYPE, 0o644, ""), "the package holds a FIFO: ./pipe"),
            (("./tool", tarfile.REGTYPE, 0o4755, "x"), "the package holds a set-id file: ./tool"),
            (("./passwd", tarfile.SYMTYPE, 0o777, "/etc/passwd"),
             "the package holds a link that leads outside the install folder: ./passwd"),
        ]
        h = self.start()
        for entry, reason in cases:
            with self.subTest(reason):
                data = crafted(LAYOUT + [MARKER, entry])
                self.publish("/u/linux/x86_64/latest.json", data=data)
                answer = call_in_background(h, "install_update")()
                self.assertEqual(answer.get("err"), "Failed to install update: " + reason)
                self.assertEqual(os.listdir(self.install_dir.name), [])
        # Still running and answering.
        self.assertIsNone(h.ctl("updater_settings", settings=None))

    def test_a_package_signed_as_another_release_or_in_another_layout_is_refused_and_the_next_start_says_why(self):
        older = "4.3.0"
        genuine_older = package({"marker.txt": older}, older)
        cases = [
            # A mirror offers a genuine older release under a newer version.
            ("an older release offered as newer", genuine_older, self.key.sign(genuine_older, older),
             f"the package is signed as `zephrin {older} linux-x86_64`, not as the offered version {NEWER} "
             "for linux-x86_64"),
            ("the running release offered as newer", package({}, VERSION),
             self.key.sign(package({}, VERSION), VERSION),
             f"the package is signed as `zephrin {VERSION} linux-x86_64`, not as the offered version {NEWER} "
             "for linux-x86_64"),
            ("a signature without the release", package({}, NEWER), self.key.sign(package({}, NEWER)),
             f"the package is signed as `zephrin test`, not as the offered version {NEWER} for linux-x86_64"),
            ("a stamp of another release", package({}, older), self.key.sign(package({}, older), NEWER),
             f"the package's stamp names version {older}, not the offered version {NEWER}"),
            ("the folder one level down",
             crafted([(f"./zephrin-{NEWER}/", tarfile.DIRTYPE, 0o755, "")]
                     + [(f"./zephrin-{NEWER}/" + name[2:], kind, mode, text) for name, kind, mode, text in LAYOUT]),
             None, "the package is not in the installer's layout: the program (zephrin) and its stamp "
                   "(package-stamp) are not at its top"),
        ]
        for what, data, signature, reason in cases:
            with self.subTest(what):
                h = self.start()
                self.publish("/u/linux/x86_64/latest.json", data=data,
                             signature=signature if signature is not None else self.key.sign(data, NEWER))
                self.assertEqual(h.call("check_for_updates")["version"], NEWER)
                answer = call_in_background(h, "install_update")()
                self.assertEqual(answer.get("err"), "Failed to install update: " + reason)
                # Nothing was moved; the reason waits for the next start.
                self.assertEqual(os.listdir(self.install_dir.name), [REPORT])
                self.assertEqual(self.beside(), [])
                h.finish()

                with Harness() as again:
                    self.h = again
                    self.configure()
                    expected = "the last update was not installed, the program was left as it was: " + reason
                    again._wait_for(lambda: next((e for e in again.events("log://log")
                                                  if e["payload"].get("message") == expected), None),
                                    20, "the log line of the refused install")
                    again.finish()
                self.assertEqual(os.listdir(self.install_dir.name), [])

    def wait_until_exists(self, path):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(path):
                return
            time.sleep(0.05)
        self.fail(f"{path} did not appear")


if __name__ == "__main__":
    unittest.main()
