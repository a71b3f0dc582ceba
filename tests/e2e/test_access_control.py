"""The access check of plug-in calls: which window may call which plug-in command, from
which page, and what the shell's own command groups answer once a call is granted."""

import os
import unittest

from harness import Harness

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
REMOTE_PAGE = "https://example.com/index.html"

# Windows the interface opens; the check goes by the calling window's label.
WINDOWS = ["huddle", "tab-", "tab-7", "Tab-7", "xtab-1", "notetaker-panel", "tavini-companion", "widget"]


def refusal(key):
    return f"Command {key} not allowed by ACL"


# What happens to a call: OK answers with a value, ACL is refused by the check with its
# text, PASSED gets past the check (to a plug-in that may or may not serve it here).
OK, ACL, PASSED = "ok", "acl", "passed"

CASES = [
    # (window, page, key, args, outcome)
    ("main", None, "plugin:window|set_min_size", {}, ACL),
    ("huddle", None, "plugin:window|set_min_size", {}, PASSED),
    ("huddle", None, "plugin:window|set_size", {"value": {"width": 640, "height": 480}}, OK),
    ("notetaker-panel", None, "plugin:window|hide", {}, OK),
    ("notetaker-panel", None, "plugin:window|is_visible", {}, OK),
    ("notetaker-panel", None, "plugin:event|emit", {"event": "notetaker-ping"}, OK),
    ("notetaker-panel", None, "plugin:window|close", {}, ACL),
    ("notetaker-panel", None, "plugin:window|set_size", {"value": {"width": 1, "height": 1}}, ACL),
    ("notetaker-panel", None, "plugin:app|version", {}, ACL),
    ("notetaker-panel", None, "plugin:clipboard-manager|write_text", {}, PASSED),
    ("notetaker-panel", None, "plugin:log|log", {}, PASSED),
    ("notetaker-panel", None, "plugin:clipboard-manager|read_text", {}, ACL),
    ("notetaker-panel", None, "plugin:fs|read_file", {}, ACL),
    ("notetaker-panel", None, "plugin:http|fetch", {}, ACL),
    ("notetaker-panel", None, "plugin:dialog|open", {}, ACL),
    ("tab-", None, "plugin:app|version", {}, OK),
    ("tab-7", None, "plugin:app|version", {}, OK),
    ("Tab-7", None, "plugin:app|version", {}, ACL),
    ("xtab-1", None, "plugin:app|version", {}, ACL),
    ("widget", None, "plugin:app|name", {}, OK),
    ("main", None, "plugin:global-shortcut|register", {}, PASSED),
    ("main", None, "plugin:window-state|save_window_state", {}, PASSED),
    ("huddle", None, "plugin:global-shortcut|register", {}, ACL),
    ("huddle", None, "plugin:window-state|save_window_state", {}, ACL),
    ("tab-7", None, "plugin:global-shortcut|register", {}, ACL),
    ("tab-7", None, "plugin:window-state|save_window_state", {}, ACL),
    ("main", None, "plugin:app|exit", {}, ACL),
    ("main", None, "plugin:window|set_title", {"title": "x"}, ACL),
    ("main", None, "plugin:fs|remove", {}, ACL),
    ("main", None, "plugin:fs|rename", {}, ACL),
    ("main", None, "plugin:deep-link|register", {}, ACL),
    ("main", None, "plugin:opener|open_path", {}, ACL),
    ("main", None, "plugin:clipboard-manager|clear", {}, ACL),
    # An argument the updater refuses before it asks any server.
    ("main", None, "plugin:updater|check", {"timeout": "soon"}, PASSED),
    ("main", None, "plugin:crash-report|envelope", {}, PASSED),
    ("main", None, "plugin:app|Version", {}, ACL),
    ("main", None, "plugin:App|version", {}, ACL),
    ("main", None, "plugin:window|Hide", {}, ACL),
    ("main", REMOTE_PAGE, "plugin:app|version", {}, ACL),
    ("main", REMOTE_PAGE, "plugin:http|fetch", {}, ACL),
    ("huddle", REMOTE_PAGE, "plugin:window|set_min_size", {}, ACL),
    ("main", "zephrin://localhost.example.com/", "plugin:app|version", {}, ACL),
    ("main", "zephrin://localhost/settings?tab=1", "plugin:app|version", {}, OK),
] + [("tavini-companion", None, key, {}, ACL) for key in (
    "plugin:app|version", "plugin:event|emit", "plugin:event|listen", "plugin:window|hide", "plugin:window|is_visible",
    "plugin:path|resolve_directory", "plugin:log|log", "plugin:clipboard-manager|write_text", "plugin:fs|read_text_file",
    "plugin:http|fetch", "plugin:opener|open_url")]


class AccessCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.h.__enter__()
        for label in WINDOWS:
            cls.h.call("plugin:webview|create_webview_window", {"options": {"label": label, "url": "index.html"}})

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()
        cls.h.__exit__(None, None, None)

    def call(self, window, page, key, args):
        fields = {"window": window}
        if page is not None:
            fields["url"] = page
        return self.h.call_raw(key, args, **fields)

    def test_each_call_is_granted_or_refused_by_window_page_and_key(self):
        for window, page, key, args, outcome in CASES:
            with self.subTest(window=window, page=page, key=key):
                answer = self.call(window, page, key, args)
                if outcome == ACL:
                    self.assertEqual(answer.get("err"), refusal(key))
                elif outcome == OK:
                    self.assertIn("ok", answer, answer)
                else:
                    self.assertNotEqual(answer.get("err"), refusal(key))

    def test_a_refused_window_still_reaches_the_program_commands(self):
        answer = self.call("tavini-companion", None, "greet", {"name": "Ada"})
        self.assertEqual(answer.get("ok"), "Hello, Ada! You've been greeted from the native side.")
        # And keeps calling after a refusal.
        self.assertEqual(self.call("tavini-companion", None, "plugin:app|version", {}).get("err"),
                         refusal("plugin:app|version"))
        self.assertIn("ok", self.call("tavini-companion", None, "greet", {"name": "Bo"}))

    def test_a_remote_page_reaches_neither_plugins_nor_the_program_commands(self):
        self.assertEqual(self.call("main", REMOTE_PAGE, "greet", {"name": "Ada"}).get("err"), refusal("greet"))

    def test_granted_window_commands_act_on_the_calling_window(self):
        self.assertIn("ok", self.call("huddle", None, "plugin:window|set_size",
                                      {"value": {"Logical": {"width": 500, "height": 400}}}))
        state = self.h.ctl("window", label="huddle")
        self.assertEqual((state["width"], state["height"]), (500, 400))
        self.assertEqual(self.call("huddle", None, "plugin:window|inner_size", {}).get("ok"),
                         {"width": 500, "height": 400})

        self.assertIn("ok", self.call("notetaker-panel", None, "plugin:window|hide", {}))
        self.assertFalse(self.h.ctl("window", label="notetaker-panel")["visible"])
        self.assertEqual(self.call("notetaker-panel", None, "plugin:window|is_visible", {}).get("ok"), False)
        self.assertIn("ok", self.call("notetaker-panel", None, "plugin:window|show", {}))
        self.assertTrue(self.h.ctl("window", label="notetaker-panel")["visible"])


class CoreCommands(unittest.TestCase):
    def test_app_group_reports_the_program(self):
        with Harness() as h:
            self.assertEqual(h.call("plugin:app|version"), "4.3.51")
            self.assertEqual(h.call("plugin:app|name"), "Zephrin")
            self.assertEqual(h.call("plugin:app|identifier"), IDENTIFIER)
            self.assertIsInstance(h.call("plugin:app|shell_version"), str)
            self.assertTrue(h.call("plugin:app|supports_multiple_windows"))
            self.assertEqual(h.finish(), 0)

    def test_a_page_emitting_frontend_ready_shows_the_main_window(self):
        with Harness() as h:
            if h.ctl("window", label="main")["visible"]:
                self.skipTest("the main window's 3-second fallback fired before the test could emit")
            self.assertIsNone(h.call("plugin:event|emit", {"event": "frontend-ready"}))
            self.assertTrue(h.ctl("window", label="main")["visible"])
            h.wait_event("frontend-ready", window="main")
            self.assertEqual(h.finish(), 0)

    def test_events_go_to_every_window_or_to_one(self):
        with Harness() as h:
            h.call("plugin:webview|create_webview_window", {"options": {"label": "tab-1"}})
            listener = h.call("plugin:event|listen", {"event": "sync", "target": {"kind": "Any"}, "handler": 7},
                              window="tab-1")
            self.assertIsInstance(listener, int)
            h.call("plugin:event|emit_to", {"target": "tab-1", "event": "only-tab", "payload": {"n": 1}})
            event = h.wait_event("only-tab")
            self.assertEqual((event["window"], event["payload"]), ("tab-1", {"n": 1}))
            h.call("plugin:event|emit", {"event": "everyone", "payload": 2}, window="tab-1")
            h.wait_event("everyone", window="main")
            h.wait_event("everyone", window="tab-1")
            self.assertEqual([e["window"] for e in h.events("only-tab")], ["tab-1"])
            self.assertIsNone(h.call("plugin:event|unlisten", {"event": "sync", "eventId": listener}, window="tab-1"))
            answer = h.call_raw("plugin:event|emit", {"event": "no spaces"})
            self.assertIn("event names contain only", answer["err"])
            self.assertEqual(h.finish(), 0)

    def test_path_group_resolves_the_application_folders(self):
        with Harness() as h:
            config = os.path.join(h.home, ".config", IDENTIFIER)
            self.assertEqual(h.call("plugin:path|resolve_directory", {"directory": 14}), config)
            self.assertEqual(h.call("plugin:path|resolve_directory", {"directory": 15, "path": "a/../b.txt"}),
                             os.path.join(h.home, ".local", "share", IDENTIFIER, "b.txt"))
            self.assertEqual(h.call("plugin:path|resolve_directory", {"directory": "AppLog"}),
                             os.path.join(h.home, ".local", "state", IDENTIFIER, "logs"))
            self.assertIn("err", h.call_raw("plugin:path|resolve_directory", {"directory": 99}))
            self.assertEqual(h.call("plugin:path|join", {"paths": ["/a", "b", "../c"]}), "/a/c")
            self.assertEqual(h.call("plugin:path|basename", {"path": "/x/report.txt", "ext": ".txt"}), "report")
            self.assertEqual(h.call("plugin:path|extname", {"path": "/x/report.txt"}), "txt")
            self.assertEqual(h.call("plugin:path|dirname", {"path": "/x/report.txt"}), "/x")
            self.assertTrue(h.call("plugin:path|is_absolute", {"path": "/x"}))
            self.assertEqual(h.finish(), 0)

    def test_windows_made_from_a_page_are_listed_and_labels_are_checked(self):
        with Harness() as h:
            h.call("plugin:webview|create_webview_window",
                   {"options": {"label": "tab-9", "url": "index.html", "title": "Tab", "width": 300, "height": 200}})
            self.assertIn("tab-9", h.call("plugin:window|get_all_windows"))
            self.assertEqual(h.call("plugin:window|title", {"label": "tab-9"}), "Tab")
            self.assertIn({"label": "tab-9", "windowLabel": "tab-9"}, h.call("plugin:webview|get_all_webviews"))
            for label in ("", "has space", "a.b"):
                answer = h.call_raw("plugin:webview|create_webview_window", {"options": {"label": label}})
                self.assertIn("err", answer, label)
            self.assertIn("already exists",
                          h.call_raw("plugin:webview|create_webview_window", {"options": {"label": "tab-9"}})["err"])
            self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main()
