"""The installer step with signed packages that should not be installed: special files
and set-id files are refused before the program ends, with the reason as the call's
error; a package that does not fit what is installed leaves the old install whole, and
the next start tells why."""

import io
import os
import tarfile
import time
import unittest

from harness import Harness
from test_updater import NEWER, UpdaterTest, call_in_background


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
                data = crafted([MARKER, entry])
                self.publish("/u/linux/x86_64/latest.json", data=data)
                answer = call_in_background(h, "install_update")()
                self.assertEqual(answer.get("err"), "Failed to install update: " + reason)
                self.assertEqual(os.listdir(self.install_dir.name), [])
        # Still running and answering.
        self.assertIsNone(h.ctl("updater_settings", settings=None))

    def test_a_package_folder_that_meets_an_installed_link_leaves_the_install_whole_and_the_next_start_says_why(self):
        elsewhere = os.path.join(self.install_dir.name, "..", os.path.basename(self.install_dir.name) + "-elsewhere")
        os.makedirs(elsewhere)
        self.addCleanup(lambda: os.rmdir(elsewhere))
        with open(os.path.join(self.install_dir.name, "marker.txt"), "w") as f:
            f.write("old")
        os.symlink(elsewhere, os.path.join(self.install_dir.name, "plugins"))
        h = self.start()
        data = crafted([MARKER, ("./plugins/", tarfile.DIRTYPE, 0o755, ""),
                        ("./plugins/a.so", tarfile.REGTYPE, 0o644, "a")])
        self.publish("/u/linux/x86_64/latest.json", data=data)
        h.send({"id": 900, "cmd": "install_update"})
        self.assertEqual(h.wait(30), 0)
        report = os.path.join(self.install_dir.name, ".zephrin-install-failure")
        self.wait_until_exists(report)
        with open(os.path.join(self.install_dir.name, "marker.txt")) as f:
            self.assertEqual(f.read(), "old")
        self.assertEqual(os.listdir(elsewhere), [])

        with Harness() as again:
            self.h = again
            self.configure()
            expected = ("the last update was not installed, the program was left as it was: "
                        "the package folder plugins meets an installed entry that is not a folder")
            again._wait_for(lambda: next((e for e in again.events("log://log")
                                          if e["payload"].get("message") == expected), None),
                            20, "the log line of the failed install")
        self.assertFalse(os.path.exists(report))

    def wait_until_exists(self, path):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(path):
                return
            time.sleep(0.05)
        self.fail(f"{path} did not appear")


if __name__ == "__main__":
    unittest.main()
