"""Under a file-size limit (ulimit -f, RLIMIT_FSIZE) a write past it is an error the
call answers with, as a full disk is: the program neither dies of SIGXFSZ nor leaves a
temporary file, and its later exit runs the ordered shutdown."""

import os
import re
import shutil
import unittest

from harness import Harness
from test_updater import UpdaterTest
from updater_fixture import package

LIMIT = 256 * 1024
PAST_LIMIT = 300 * 1024
TOO_LARGE = "(os error 27)"
TEMPORARY = re.compile(r"^\..*\.zephrin-[0-9a-f]+\.tmp$|^zephrin-download-")


def limited(**harness):
    if shutil.which("prlimit") is None:
        raise unittest.SkipTest("prlimit is not installed (util-linux)")
    return Harness(wrapper=["prlimit", f"--fsize={LIMIT}", "--"], **harness)


def temporaries(home):
    found = []
    for folder, folders, files in os.walk(home):
        found += [os.path.join(folder, name) for name in files + folders if TEMPORARY.match(name)]
    return found


def recording_append(h):
    vault = h.call("recording_vault_prepare", {"dir": None})["dir"]
    take = h.call("recording_vault_create_file", {"dir": vault, "fileName": "take.webm"})
    return "recording_vault_append", {"filePath": take, "content": [7] * PAST_LIMIT}


def project_instructions(h):
    work = os.path.join(h.home, "work")
    os.makedirs(work)
    return "agent_write_project_instructions", {"folder": work, "content": "r" * PAST_LIMIT,
                                                "expectedContent": None, "force": True}


def ssh_servers(h):
    return "set_ssh_servers", {"servers": [{"name": "a", "host": "h" * PAST_LIMIT}]}


class FileSizeLimit(unittest.TestCase):
    def test_saves_and_appends_past_the_limit_fail_with_efbig_and_the_program_runs_on(self):
        cases = [
            (recording_append, "Cannot append to recording file: "),
            (project_instructions, "Salvataggio di AGENTS.md non riuscito: "),
            (ssh_servers, "Cannot write ssh.json: "),
        ]
        for prepare, prefix in cases:
            with self.subTest(prefix), limited() as h:
                cmd, args = prepare(h)
                answer = h.call_raw(cmd, args, timeout=30)
                self.assertIn("err", answer, answer)
                self.assertTrue(answer["err"].startswith(prefix), answer["err"][:200])
                self.assertIn(TOO_LARGE, answer["err"])
                self.assertEqual(temporaries(h.home), [])
                self.assertFalse(os.path.exists(os.path.join(h.home, "work", "AGENTS.md")))
                # A write within the limit still succeeds.
                self.assertEqual(h.call("set_ssh_servers", {"servers": [{"name": "a", "host": "h"}]}),
                                 [{"name": "a", "host": "h"}])
                self.assertEqual(h.finish(), 0)
                self.assertIn("[SHUTDOWN] Exiting...", h.stdout_lines)


class UpdateDownloadPastTheLimit(UpdaterTest):
    def test_a_download_past_the_limit_fails_with_efbig_and_leaves_no_partial_package(self):
        h = self.start(wrapper=["prlimit", f"--fsize={LIMIT}", "--"]) if shutil.which("prlimit") else None
        if h is None:
            self.skipTest("prlimit is not installed (util-linux)")
        self.publish("/u/linux/x86_64/latest.json", data=package({"big": os.urandom(2 * PAST_LIMIT).hex()}))
        answer = h.call_raw("install_update", timeout=30)
        self.assertTrue(answer.get("err", "").startswith("Failed to install update: cannot write the update package"),
                        answer)
        self.assertIn(TOO_LARGE, answer["err"])
        self.assertEqual(temporaries(h.home), [])
        self.assertEqual(os.listdir(self.install_dir.name), [])
        self.assertEqual(h.finish(), 0)
        self.assertIn("[SHUTDOWN] Exiting...", h.stdout_lines)


if __name__ == "__main__":
    unittest.main()
