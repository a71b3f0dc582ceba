"""The command-line installer through the harness: the release self-test run and the
commands of the interface, with the assistant's test double among the resources."""

import json
import os
import unittest

import harness
from harness import Harness, CallRejected

TAVO = os.path.join(os.path.dirname(__file__), "..", "fixtures", "tavo")
SELF_TEST_OUTPUT = "TAVO_RELEASE_INSTALL_SELF_TEST_OUTPUT"
MESSAGE = "Fatto. Apri un nuovo terminale, esegui `tavo login`, poi `tavo`."


class WithTheAssistant(unittest.TestCase):
    """Runs a link of the program from a folder that also holds the assistant's double,
    since the program's resources are the files beside it."""

    def setUp(self):
        self.resources, self.home = harness.run_program_from_own_folder(
            self, "cli-install-e2e-", {"tavo": TAVO})
        self.output = os.path.join(self.home, "self-test.json")
        self.bin = os.path.join(self.home, ".local", "share", "Tavo", "bin")

    def test_a_release_test_run_installs_writes_one_json_line_and_exits_0(self):
        with Harness(home=self.home, env={"CI": "true", SELF_TEST_OUTPUT: self.output}) as h:
            self.assertEqual(h.wait(), 0, h.stderr_lines)
        with open(self.output, "rb") as written:
            text = written.read().decode()
        expected = {"ok": True, "command": "tavo", "installedPath": os.path.join(self.bin, "tavo"),
                    "configDir": os.path.join(self.home, ".veltrix", "agent"), "onPath": True, "message": MESSAGE}
        self.assertEqual(text, json.dumps(expected, separators=(",", ":"), ensure_ascii=False))
        self.assertTrue(os.access(os.path.join(self.bin, "tavo"), os.X_OK))
        with open(os.path.join(self.home, ".profile"), encoding="utf-8") as profile:
            self.assertIn(f'export PATH="$PATH:{self.bin}"', profile.read())
        with open(os.path.join(self.home, ".veltrix", "agent", "models.json"), encoding="utf-8") as models:
            self.assertEqual(json.load(models)["providers"]["vxn"]["baseUrl"], "http://127.0.0.1:9/api/v1")

    def test_an_assistant_that_fails_its_version_check_fails_the_start_without_output(self):
        env = {"CI": "true", SELF_TEST_OUTPUT: self.output, "TAVO_DOUBLE_FAIL": "boom"}
        with Harness(home=self.home, env=env) as h:
            self.assertNotEqual(h.wait(), 0)
            self.assertIn("Failed to setup app: Il runtime Tavo non si avvia dal pacchetto: boom.", h.stderr_lines)
        self.assertFalse(os.path.exists(self.output))

    def test_the_interface_installs_reports_and_uninstalls_the_assistant(self):
        with Harness(home=self.home) as h:
            status = h.call("tavo_install_status")
            self.assertEqual(list(status), ["command", "available", "installed", "installedPath", "configExists"])
            self.assertEqual(status, {"command": "tavo", "available": True, "installed": False,
                                      "installedPath": os.path.join(self.bin, "tavo"), "configExists": False})
            with self.assertRaises(CallRejected) as refused:
                h.call("install_tavo", {"boxAddress": "http://box", "token": "  "})
            self.assertEqual(str(refused.exception), "Missing the box address or login token. Sign in first.")

            result = h.call("install_tavo", {"boxAddress": "http://box//", "token": "t", "organizationId": None})
            self.assertEqual(list(result), ["ok", "command", "installedPath", "configDir", "onPath", "message"])
            self.assertEqual(result["message"], MESSAGE)
            self.assertTrue(h.call("tavo_install_status")["installed"])
            self.assertTrue(os.path.exists(os.path.join(self.home, ".tavo", "active.json")))

            self.assertIs(h.call("uninstall_tavo"), True)
            self.assertIs(h.call("uninstall_tavo"), False)
            self.assertFalse(os.path.exists(os.path.join(self.home, ".tavo", "active.json")))
            with open(os.path.join(self.home, ".profile"), encoding="utf-8") as profile:
                self.assertNotIn(self.bin, profile.read())
            self.assertEqual(h.finish(), 0)


class CliSettings(unittest.TestCase):
    def test_settings_are_merged_written_sorted_and_read_back(self):
        with Harness() as h:
            self.assertEqual(h.call("get_cli_settings"), {})
            merged = h.call("set_cli_settings", {"patch": {"b": 2, "a": {"x": None}, "disabledTools": ["bash"]}})
            self.assertEqual(merged, {"a": {"x": None}, "b": 2, "disabledTools": ["bash"]})
            merged = h.call("set_cli_settings", {"patch": {"a": None}})
            self.assertEqual(merged, {"b": 2, "disabledTools": ["bash"]})
            self.assertEqual(h.call("get_cli_settings"), merged)
            with open(os.path.join(h.home, ".veltrix", "agent", "settings.json"), encoding="utf-8") as stored:
                self.assertEqual(stored.read(), '{\n  "b": 2,\n  "disabledTools": [\n    "bash"\n  ]\n}')
            with self.assertRaises(CallRejected):
                h.call("set_cli_settings", {})
            self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main()
