"""The whole command table through the harness: every name and nothing else is a
command, and every required argument is required."""

import unittest

from harness import Harness

INJECTED = {"app_handle", "calling_window", "calling_webview", "calling_webview_window",
            "managed_state", "raw_request"}
RAW = {"body_base64": "AAEC", "headers": {"x-file-name": "a.pdf"}}

# A valid value of each kind, for the arguments before the one a call leaves out.
SAMPLES = {
    "text": "x",
    "boolean": True,
    "number": 1.5,
    "byte": 1,
    "u32": 1,
    "u64": 1,
    "texts": [],
    "bytes": [],
    "text_map": {},
    "any_json": None,
    "channel": {"__channel": 1},
}
RECORD_SAMPLES = {
    "Channel": "stable",
    "ShareTarget": {"kind": "screen", "id": 1},
}

# Commands without JSON arguments whose bodies do nothing outside the call, so a real
# call may prove the name is known once they are bound.
HARMLESS = {"suite_session_read", "stop_native_screen_share", "native_screen_share_supported",
            "system_audio_supported", "system_audio_capture_path", "can_paste_into_focused_field",
            "open_devtools", "get_initial_deep_link", "call_detection_status"}


def invalid_args(key, command):
    return f"invalid args `{key}` for command `{command}`: "


def unknown(command):
    return f"Command {command} not found"


def sample(param):
    if param["kind"] == "record":
        return RECORD_SAMPLES[param["type"]]
    if param["kind"] == "record_list":
        return []
    return SAMPLES[param["kind"]]


class CommandTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.table = cls.h.ctl("command_table")

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)

    def json_params(self, command):
        return [p for p in command["params"] if p["kind"] not in INJECTED]

    def test_the_table_holds_171_commands_in_three_modes(self):
        self.assertEqual(len(self.table), 171)
        self.assertEqual(len({c["name"] for c in self.table}), 171)
        modes = {}
        for command in self.table:
            modes[command["mode"]] = modes.get(command["mode"], 0) + 1
        self.assertEqual(modes, {"sync": 38, "task": 85, "blocking": 48})

    def test_every_name_is_a_command(self):
        for command in self.table:
            name = command["name"]
            with self.subTest(name):
                if self.json_params(command):
                    # Raw bytes are refused by the first JSON argument: the name was
                    # found and its arguments decoded, and no body ran.
                    answer = self.h.call_raw(name, raw=RAW)
                    first = self.json_params(command)[0]["key"]
                    self.assertTrue(answer.get("err", "").startswith(invalid_args(first, name)), answer)
                    self.assertIn("raw bytes", answer["err"])
                elif not command["bound"] or name in HARMLESS:
                    answer = self.h.call_raw(name, {})
                    self.assertNotEqual(answer.get("err"), unknown(name))
                    if not command["bound"]:
                        self.assertEqual(answer["err"], f"{name} is not available in this build")
                else:
                    # A bound body that acts on the machine: ask the dispatcher's own lookup.
                    self.assertTrue(self.h.ctl("command_table", command=name)["known"])

    def test_every_other_name_is_unknown(self):
        names = set()
        for command in self.table:
            name = command["name"]
            names.update({name.upper(), name[0].upper() + name[1:], name + " ", " " + name, name + "\t"})
        longest = max((c["name"] for c in self.table), key=len)
        for length in (4, 6, 7, 9, 33, 35):
            names.add("a" * length)
            names.add((longest * 2)[:length])
            names.update(c["name"][:length] for c in self.table if len(c["name"]) > length)
        names.update({"", "greet\u00e9", "plugin", "greet_", "gree"})
        names -= {c["name"] for c in self.table}
        for name in sorted(names):
            with self.subTest(repr(name)):
                self.assertEqual(self.h.call_raw(name, {"name": "x"}).get("err"), unknown(name))

    def test_every_required_argument_is_required(self):
        checked = 0
        for command in self.table:
            name = command["name"]
            params = self.json_params(command)
            for index, param in enumerate(params):
                if param["kind"].startswith("optional_"):
                    continue
                key = param["key"]
                args = {p["key"]: sample(p) for p in params[:index] if not p["kind"].startswith("optional_")}
                with self.subTest(f"{name} without {key}"):
                    answer = self.h.call_raw(name, args)
                    self.assertEqual(answer.get("err"),
                                     invalid_args(key, name) + f"command {name} missing required key {key}")
                    checked += 1
        self.assertEqual(checked, 150)

    def test_a_raw_payload_reaches_a_command_that_reads_the_request(self):
        command = next(c for c in self.table if c["name"] == "open_embedded_file")
        self.assertEqual([p["kind"] for p in command["params"]], ["app_handle", "raw_request"])


if __name__ == "__main__":
    unittest.main()
