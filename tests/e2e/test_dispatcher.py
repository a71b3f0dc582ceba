"""Decoding rules of the dispatcher and the commands the bridge answers itself,
through the harness."""

import contextlib
import json
import os
import resource
import shutil
import stat
import unittest

from harness import CallRejected, Harness


@contextlib.contextmanager
def no_new_descriptors(pid):
    """While it lasts, the process can open no new descriptor: its lowest free one
    becomes its limit. Makes a file write fail for root too, whatever name it uses."""
    used = {int(name) for name in os.listdir(f"/proc/{pid}/fd")}
    lowest = next(fd for fd in range(len(used) + 1) if fd not in used)
    saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest, saved[1]))
    try:
        yield
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)

LIMIT = 262144


def invalid_args(key, command):
    return f"invalid args `{key}` for command `{command}`: "


class Decoding(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)

    def err(self, command, args=None, **fields):
        answer = self.h.call_raw(command, args, **fields)
        self.assertIn("err", answer, answer)
        return answer["err"]

    def assertRefuses(self, command, args, key, reason=""):
        text = self.err(command, args)
        self.assertTrue(text.startswith(invalid_args(key, command)), text)
        self.assertIn(reason, text)

    def assertDecodes(self, command, args):
        """The arguments pass decoding: the call is answered by its body (or by the
        not-available text), never with an invalid-arguments text."""
        answer = self.h.call_raw(command, args)
        self.assertFalse(answer.get("err", "").startswith("invalid args"), answer)
        return answer

    def test_a_required_argument_given_as_null_is_refused(self):
        self.assertRefuses("greet", {"name": None}, "name", "invalid type: null, expected a string")
        self.assertRefuses("agent_write_project_instructions",
                           {"folder": "f", "content": "c", "force": None}, "force", "null")

    def test_an_optional_argument_given_as_null_counts_as_absent(self):
        # A wrong value after the null shows that decoding went past it.
        # (command, arguments, the optional key given as null, the later key that fails,
        # a value the optional key refuses)
        cases = [
            ("execute_shell_command", {"command": "x", "workingDirectory": None, "timeoutMs": "x"},
             "workingDirectory", "timeoutMs", 7),
            ("read_system_audio_capture_pcm", {"fromFrame": None, "maxSamples": -1},
             "fromFrame", "maxSamples", "7"),
            ("upload_session_audio", {"filePath": "f", "serverUrl": "u", "authHeaders": {}, "fileName": "n",
                                      "recordingUpload": None, "uploadId": None},
             "recordingUpload", "onProgress", "yes"),
            ("set_dot_zones", {"zones": [], "bounds": None, "surfaces": 1}, "bounds", "surfaces", 7),
            ("set_dot_zones", {"zones": [], "surfaces": None, "unused": 1}, "surfaces", None, 7),
        ]
        for command, args, optional, later, wrong in cases:
            with self.subTest(command):
                if later:
                    self.assertRefuses(command, args, later)
                    del args[optional]
                    self.assertRefuses(command, args, later)
                else:
                    self.assertDecodes(command, args)
                args[optional] = wrong
                self.assertRefuses(command, args, optional, "invalid type")
        self.assertDecodes("clear_notifications", {"tags": None})
        self.assertDecodes("set_recorder_hit_areas", {"rest": None, "open": None})
        self.assertRefuses("clear_notifications", {"tags": [1]}, "tags", "expected a string")

    def test_an_any_json_argument_given_as_null_reaches_the_body(self):
        self.assertDecodes("generate_pdf", {"content": None})
        self.assertRefuses("generate_pdf", {}, "content", "missing required key content")

    def test_values_out_of_range_or_of_the_wrong_type(self):
        self.assertRefuses("set_window_theme_color", {"r": 256, "g": 0, "b": 0}, "r", "expected u8")
        self.assertRefuses("set_window_theme_color", {"r": 0, "g": -1, "b": 0}, "g", "expected u8")
        self.assertRefuses("tunnel_connect_to_peer", {"authServerUrl": "u", "authToken": "t", "organizationId": "o",
                                                      "targetPeerId": "p", "localProxyPort": 65536},
                           "localProxyPort", "expected u16")
        self.assertRefuses("install_update_keeping_app", {"rid": 4294967296, "onEvent": {"__channel": 1}},
                           "rid", "expected u32")
        self.assertRefuses("create_temp_file", {"fileName": "a", "content": [1, 256]}, "content", "expected u8")
        self.assertRefuses("create_temp_file", {"fileName": "a", "content": "AAE="}, "content", "expected a sequence")
        self.assertRefuses("check_update_on_channel", {"channel": "beta"}, "channel", "unknown variant `beta`")
        self.assertRefuses("get_version_history", {"channel": "Stable"}, "channel", "unknown variant")
        self.assertRefuses("collect_chat_drop_paths", {"paths": [], "maxFiles": 1, "maxBytes": 1},
                           "maxEntries", "missing required key maxEntries")
        self.assertRefuses("agent_connect", {"boxAddress": "b", "token": "t", "cwd": "c", "profileKey": "p",
                                             "onMessage": 5}, "onMessage")

    def test_record_arguments_are_read_by_their_records(self):
        self.assertRefuses("ble_send_wifi_credentials", {"credentials": 5}, "credentials", "invalid type: integer `5`")
        self.assertRefuses("ble_send_wifi_credentials", {"credentials": {}}, "credentials", "missing field")
        self.assertRefuses("start_native_screen_share", {"target": [], "onFrame": {"__channel": 1}}, "target",
                           "invalid length 0")
        self.assertRefuses("set_dot_zones", {"zones": [{"id": "ask"}]}, "zones", "missing field")

    def test_payloads_that_are_not_an_object(self):
        for payload in ([], "name", None, 3):
            with self.subTest(payload):
                self.assertRefuses("greet", payload, "name", "missing required key name")
                self.assertEqual(self.h.call("can_paste_into_focused_field", payload), True)
                self.assertDecodes("clear_notifications", payload)

    def test_raw_bytes_are_refused_by_optional_arguments_too(self):
        raw = {"body_base64": "AAEC", "headers": {}}
        for command, key in (("clear_notifications", "tags"), ("agent_serve_stop", "profileKey"),
                             ("greet", "name")):
            with self.subTest(command):
                text = self.err(command, raw=raw)
                self.assertTrue(text.startswith(invalid_args(key, command)), text)
        self.assertEqual(self.h.call_raw("system_audio_supported", raw=raw)["ok"], False)

    def test_extra_keys_are_ignored(self):
        self.assertIn("Ada", self.h.call("greet", {"name": "Ada", "surname": 5}))
        self.assertEqual(self.h.call("stop_native_screen_share", {"anything": [1, 2]}), None)

    def test_two_task_calls_sent_together_are_each_answered_once(self):
        work = os.path.join(self.h.home, "work")
        os.makedirs(work, exist_ok=True)
        first = 10_000
        calls = [("get_upload_sessions", {}), ("get_upload_sessions", {}),
                 ("agent_git_status", {"cwd": work}), ("agent_git_status", {"cwd": work}),
                 ("agent_git_status", {}), ("agent_git_status", {})]
        for offset, (command, args) in enumerate(calls):
            self.h.send({"id": first + offset, "cmd": command, "args": args})
        ids = set(range(first, first + len(calls)))
        self.h._wait_for(lambda: True if ids <= {m.get("id") for m in self.h._lines} else None, 20, "answers")
        # A late second answer would show up here.
        self.h.call("greet", {"name": "x"})
        answered = [m["id"] for m in self.h._lines if m.get("id") in ids]
        self.assertEqual(sorted(answered), sorted(ids))
        for call_id in (first + 4, first + 5):
            line = next(m for m in self.h._lines if m.get("id") == call_id)
            self.assertEqual(line["err"], invalid_args("cwd", "agent_git_status") + "command agent_git_status missing required key cwd")


class BridgeCommands(unittest.TestCase):
    def test_fixed_answers(self):
        with Harness() as h:
            self.assertIn("Ada", h.call("greet", {"name": "Ada"}))
            self.assertIsNone(h.call("open_devtools"))
            self.assertIs(h.call("can_paste_into_focused_field", {"x": 1}), True)
            for args in (None, {}, {"kind": "screen"}, [1]):
                self.assertIs(h.call("native_screen_share_supported", args), False)
                self.assertIs(h.call("system_audio_supported", args), False)
                self.assertIsNone(h.call("system_audio_capture_path", args))
                self.assertIsNone(h.call("stop_native_screen_share", args))


class SuiteSession(unittest.TestCase):
    def setUp(self):
        self.h = Harness()
        self.folder = os.path.join(self.h.home, ".veltrix", "suite")
        self.file = os.path.join(self.folder, "session.json")

    def tearDown(self):
        self.h.__exit__(None, None, None)

    def write(self, payload):
        return self.h.call_raw("suite_session_write", {"payload": payload})

    def read(self):
        return self.h.call("suite_session_read")

    def on_disk(self):
        with open(self.file, "rb") as f:
            return f.read()

    def test_a_session_round_trips_byte_for_byte(self):
        self.assertIsNone(self.read())
        self.assertFalse(os.path.exists(os.path.join(self.h.home, ".veltrix")))
        self.assertEqual(self.write("{}"), {"id": self.h._next_id - 1, "ok": None})
        self.assertEqual(self.read(), "{}")
        self.assertEqual(self.on_disk(), b"{}")
        text = ' \n{"z": 1,   "a": ["\u00e9", {"k": null}]}\t\n'
        self.assertIn("ok", self.write(text))
        self.assertEqual(self.read(), text)
        self.assertEqual(self.on_disk(), text.encode())
        self.assertEqual([n for n in os.listdir(self.folder)], ["session.json"])

    def test_the_size_limit_on_writing(self):
        exact = '{"k":"' + "x" * (LIMIT - 8) + '"}'
        self.assertEqual(len(exact), LIMIT)
        self.assertIn("ok", self.write(exact))
        self.assertEqual(self.read(), exact)
        self.assertEqual(self.write(exact[:-2] + 'x"}')["err"], "The suite session is too large.")
        # Too large is refused before the text is read as JSON.
        self.assertEqual(self.write("[" * (LIMIT + 1))["err"], "The suite session is too large.")
        self.assertEqual(self.read(), exact)

    def test_a_file_over_the_limit_reads_as_no_session_and_stays(self):
        os.makedirs(self.folder)
        big = b'{"k":"' + b"y" * (300000 - 8) + b'"}'
        with open(self.file, "wb") as f:
            f.write(big)
        self.assertIsNone(self.read())
        self.assertEqual(self.on_disk(), big)
        with open(self.file, "wb") as f:
            f.write(b"x" * (LIMIT + 1))
        self.assertIsNone(self.read())
        self.assertIn("ok", self.write('{"a":1}'))
        self.assertEqual(self.read(), '{"a":1}')

    def test_the_file_is_read_unparsed(self):
        os.makedirs(self.folder)
        for content in ("not json at all", "", "[1,2]"):
            with open(self.file, "w") as f:
                f.write(content)
            self.assertEqual(self.read(), content)
        with open(self.file, "wb") as f:
            f.write(b'{"a":"\xff"}')
        with self.assertRaises(CallRejected) as refused:
            self.read()
        self.assertTrue(str(refused.exception).startswith("Cannot read the suite session: "))

    def test_refused_payloads_leave_the_previous_file(self):
        self.assertIn("ok", self.write('{"kept":true}'))
        refusals = {
            "[]": "The suite session must be a JSON object.",
            "null": "The suite session must be a JSON object.",
            "42": "The suite session must be a JSON object.",
            '"{}"': "The suite session must be a JSON object.",
            "x" * (LIMIT + 1): "The suite session is too large.",
        }
        for payload, text in refusals.items():
            with self.subTest(payload[:10]):
                self.assertEqual(self.write(payload)["err"], text)
        for payload in ("{", '{"a":1} {}', "{'a':1}", ""):
            with self.subTest(payload):
                self.assertTrue(self.write(payload)["err"].startswith("Invalid suite session: "))
        self.assertRefusesArgument()
        self.assertEqual(self.read(), '{"kept":true}')

    def assertRefusesArgument(self):
        answer = self.h.call_raw("suite_session_write", {"payload": {"a": 1}})
        self.assertTrue(answer["err"].startswith(invalid_args("payload", "suite_session_write")), answer)

    def test_failed_writes_on_disk_leave_the_previous_file(self):
        self.assertIn("ok", self.write('{"v":1}'))
        # No descriptor left for a temporary file: it cannot be written.
        with no_new_descriptors(self.h.process.pid):
            answer = self.write('{"v":2}')
        self.assertTrue(answer["err"].startswith("Cannot write the suite session: "), answer)
        self.assertEqual(self.read(), '{"v":1}')
        # The target is a folder that holds something: the rename fails.
        os.remove(self.file)
        os.makedirs(os.path.join(self.file, "inside"))
        answer = self.write('{"v":3}')
        self.assertTrue(answer["err"].startswith("Cannot save the suite session: "), answer)
        self.assertEqual(os.listdir(self.folder), ["session.json"])
        shutil.rmtree(self.file)
        self.assertIn("ok", self.write('{"v":4}'))
        self.assertEqual(self.read(), '{"v":4}')

    def test_a_veltrix_file_in_place_of_the_folder(self):
        with open(os.path.join(self.h.home, ".veltrix"), "w") as f:
            f.write("a file")
        answer = self.write("{}")
        self.assertTrue(answer["err"].startswith(f"Cannot create {self.folder}: "), answer)
        # Not a missing file: the path cannot be looked into.
        with self.assertRaises(CallRejected) as refused:
            self.read()
        self.assertTrue(str(refused.exception).startswith("Cannot read the suite session: "))
        with open(os.path.join(self.h.home, ".veltrix")) as f:
            self.assertEqual(f.read(), "a file")

    def test_tavo_home_does_not_move_the_file(self):
        self.h.__exit__(None, None, None)
        elsewhere = os.path.join(self.h.home, "tavo")
        self.h = Harness(env={"TAVO_HOME": elsewhere})
        self.folder = os.path.join(self.h.home, ".veltrix", "suite")
        self.file = os.path.join(self.folder, "session.json")
        self.assertIn("ok", self.write("{}"))
        self.assertEqual(self.on_disk(), b"{}")


if __name__ == "__main__":
    unittest.main()
