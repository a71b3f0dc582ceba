"""The embedded-links frame script in a real browser.

Debian's chromium, driven by playwright-core, loads a host page from one loopback
origin with a child frame from another; both are served here by Python. The script
under test is injected into every frame the way the shell injects it. The node driver
(frame_script/run.mjs) acts and records; the checks are below.

The start page set (ui/) is loaded the same way, with a stand-in for the native side.
"""

import functools
import http.server
import json
import os
import shutil
import subprocess
import unittest
from pathlib import Path

import harness

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
SITE = HERE / "frame_script" / "site"
DRIVER = HERE / "frame_script" / "run.mjs"
FRAME_SCRIPT = ROOT / "src" / "core" / "embedded_links" / "frame_script.js"
UI = ROOT / "ui"
CHROMIUM = os.environ.get("ZEPHRIN_CHROMIUM", "/usr/bin/chromium")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


def serve(directory):
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(directory))
    )
    return server, harness.serve_in_background(server)


def missing_tools():
    if not os.access(CHROMIUM, os.X_OK):
        return f"chromium is missing ({CHROMIUM})"
    if shutil.which("node") is None:
        return "node is missing"
    if not (HERE / "node_modules" / "playwright-core").is_dir():
        return "tests/e2e/node_modules/playwright-core is missing (run scripts/setup)"
    return None


# The browser phones home (component updates, name look-ups, an IPv6 probe) whatever its
# switches say, so the pages, the driver and the browser all run in a network of their
# own with only loopback in it.
_network = None


def setUpModule():
    global _network
    if _network is None:
        _network = harness.enter_loopback_only_network() or ""




class BrowserCase(unittest.TestCase):
    SCENARIOS = []
    results = {}

    @classmethod
    def setUpClass(cls):
        missing = missing_tools() or _network
        if missing:
            raise unittest.SkipTest(missing)
        servers = [serve(SITE), serve(SITE), serve(UI)]
        cls.origin_a, cls.origin_b, ui_origin = (origin for _, origin in servers)
        try:
            env = dict(
                os.environ,
                ORIGIN_A=cls.origin_a,
                ORIGIN_B=cls.origin_b,
                UI_ORIGIN=ui_origin,
                FRAME_SCRIPT=str(FRAME_SCRIPT),
                CHROMIUM=CHROMIUM,
                SCENARIOS=",".join(cls.SCENARIOS),
            )
            run = subprocess.run(
                ["node", str(DRIVER)], cwd=HERE, env=env, capture_output=True, text=True, timeout=240
            )
        finally:
            for server, _ in servers:
                server.shutdown()
                server.server_close()
        lines = run.stdout.strip().splitlines()
        if run.returncode != 0 or not lines:
            raise AssertionError(f"the browser driver failed ({run.returncode}): {run.stderr[-4000:]}")
        cls.results = json.loads(lines[-1])
        if "__launch" in cls.results:
            raise AssertionError("chromium did not start: " + cls.results["__launch"]["error"])

    def result(self, name):
        observed = self.results.get(name)
        self.assertIsNotNone(observed, f"scenario {name} did not run")
        if "error" in observed:
            self.fail(f"scenario {name} failed in the browser:\n{observed['error']}")
        return observed


class FrameScriptInChromium(BrowserCase):
    SCENARIOS = [
        "top_level",
        "greetings",
        "links_before_enable",
        "links_after_enable",
        "targets",
        "modifiers",
        "protocols",
        "button_focus",
        "blob_download",
        "window_open",
        "swipe_right",
        "swipe_cancelled",
        "long_press_zero",
    ]

    def test_a_top_level_document_is_left_alone(self):
        r = self.result("top_level")
        self.assertTrue(r["openIsNative"], "window.open was replaced at the top level")
        self.assertEqual(r["greetingsHeard"], [])
        # The link to another origin is followed as usual.
        self.assertEqual(r["urlAfterClick"], f"{self.origin_a}/landing.html")

    def test_a_child_frame_greets_three_times_and_again_after_navigating(self):
        r = self.result("greetings")
        self.assertEqual(r["greetings"], 3)
        self.assertEqual(r["afterNavigation"], 6)

    def test_links_are_not_handed_over_before_enabling(self):
        r = self.result("links_before_enable")
        self.assertEqual(r["plain"]["opened"], [])
        self.assertEqual(r["plain"]["frameUrl"], f"{self.origin_a}/landing.html")
        # A new-window link goes to the engine, which makes the new-window request.
        self.assertEqual(r["blank"]["opened"], [])
        self.assertEqual(r["blank"]["popups"], [f"{self.origin_a}/landing.html"])

    def test_after_enabling_links_leaving_the_origin_are_handed_to_the_parent(self):
        r = self.result("links_after_enable")
        self.assertEqual(r["cross"]["opened"], [f"{self.origin_a}/landing.html"])
        self.assertTrue(r["cross"]["frameUrl"].startswith(f"{self.origin_b}/child.html"))
        # A link within the frame's own origin navigates the frame.
        self.assertEqual(r["same"]["opened"], [f"{self.origin_a}/landing.html"])
        self.assertEqual(r["same"]["frameUrl"], f"{self.origin_b}/landing.html")

    def test_targets_outside_the_frame_are_handed_over_but_a_named_inner_frame_is_not(self):
        r = self.result("targets")
        landing = f"{self.origin_b}/landing.html"
        self.assertEqual(r["forwarded"], [landing, landing])
        # Frame names are matched without regard to case; the engine itself is stricter.
        self.assertEqual(r["afterNamedUpper"], [landing, landing])
        self.assertEqual(r["afterNamed"], [landing, landing])
        self.assertEqual(r["innerUrl"], landing)
        self.assertTrue(r["frameUrl"].startswith(f"{self.origin_b}/child.html"))
        self.assertTrue(r["pageUrl"].startswith(f"{self.origin_a}/host.html"))

    def test_ctrl_and_middle_clicks_are_handed_over_and_download_links_are_not(self):
        r = self.result("modifiers")
        landing = f"{self.origin_b}/landing.html"
        self.assertEqual(r["withModifiers"], [landing, landing])
        self.assertEqual(r["afterDownloadLink"], [landing, landing])
        self.assertEqual(r["popups"], [])
        self.assertTrue(r["frameUrl"].startswith(f"{self.origin_b}/child.html"))

    def test_mailto_is_handed_over_and_credentials_or_other_protocols_are_not(self):
        r = self.result("protocols")
        self.assertEqual(r["opened"], ["mailto:someone@example.com"])

    def test_a_pressed_button_keeps_the_focus_only_in_an_enabled_frame(self):
        r = self.result("button_focus")
        self.assertFalse(r["beforeEnable"]["prevented"])
        self.assertEqual(r["enabled"], {"prevented": True, "focused": True})
        # A button inside a draggable element is left to the engine.
        self.assertFalse(r["draggableButton"]["prevented"])
        # An anchor without an address is no link to hand over.
        self.assertEqual(r["openedByPlaceholder"], [])

    def test_a_blob_link_is_saved_under_the_page_title(self):
        r = self.result("blob_download")
        self.assertTrue(r["url"].startswith("blob:"), r["url"])
        # The script gives no extension; the engine may add one from the type.
        self.assertIn(r["name"], ("Report 2024 05", "Report 2024 05.txt"))
        self.assertEqual(r["popups"], [])
        self.assertTrue(r["frameUrl"].startswith(f"{self.origin_b}/child.html"))

    def test_window_open_saves_page_files_and_forwards_only_within_a_gesture(self):
        r = self.result("window_open")
        self.assertTrue(r["data"]["returnedNull"])
        self.assertIn(r["data"]["name"], ("Report 2024 05", "Report 2024 05.txt"))
        landing = f"{self.origin_a}/landing.html"
        for case in ("beforeEnable", "withoutGesture"):
            self.assertTrue(r[case]["returnedWindow"], case)
            self.assertEqual(r[case]["opened"], [], case)
            self.assertEqual(r[case]["popups"], [landing], case)
        self.assertTrue(r["inGesture"]["returnedNull"])
        self.assertEqual(r["inGesture"]["opened"], [landing])
        self.assertEqual(r["inGesture"]["popups"], [])

    def test_an_edge_swipe_right_is_forwarded_and_swallows_the_next_click(self):
        r = self.result("swipe_right")
        phases = r["phases"]
        self.assertEqual(phases[0], "down")
        self.assertEqual(phases[-1], "up")
        self.assertGreaterEqual(phases.count("move"), 1)
        self.assertEqual(set(phases[1:-1]), {"move"})
        # Viewport and screen positions both travel; the frame sits 40 px into the page.
        self.assertEqual(r["first"]["x"], 5)
        self.assertEqual(r["first"]["y"], 480)
        self.assertEqual(r["last"]["x"], 90)
        self.assertIsInstance(r["first"]["id"], int)
        self.assertIn("screenX", r["first"])
        self.assertEqual(r["clicksRightAfter"], 0)
        self.assertEqual(r["clicksLater"], 1)

    def test_left_steep_two_finger_and_disabled_swipes_are_not_forwarded(self):
        r = self.result("swipe_cancelled")
        self.assertEqual(r["leftward"], ["down", "cancel"])
        self.assertEqual(r["steep"], ["down", "cancel"])
        self.assertEqual(r["secondFinger"], ["down", "cancel"])
        self.assertEqual(r["disabled"], [])

    def test_gesture_settings_with_a_zero_long_press_are_ignored(self):
        r = self.result("long_press_zero")
        self.assertEqual(r["ignored"], [])
        self.assertEqual(r["earlierKept"][0], "down")
        self.assertEqual(r["earlierKept"][-1], "up")


class StartPageInChromium(BrowserCase):
    SCENARIOS = ["start_page"]

    def test_the_start_page_shows_the_identity_and_reports_ready(self):
        r = self.result("start_page")
        self.assertEqual(r["shown"]["name"], "Zephrin")
        self.assertEqual(r["shown"]["version"], "Version 4.3.51")
        commands = [call["cmd"] for call in r["posted"]]
        self.assertEqual(sorted(commands[:2]), ["plugin:app|name", "plugin:app|version"])
        self.assertEqual(r["posted"][2]["cmd"], "plugin:event|emit")
        self.assertEqual(r["posted"][2]["args"], {"event": "frontend-ready", "payload": None})

    def test_the_bridge_delivers_events_channels_and_rejections(self):
        r = self.result("start_page")["bridge"]
        self.assertEqual(r["seen"], [{"event": "tick", "payload": 1}])
        self.assertEqual(r["channelMessages"], ["part"])
        self.assertEqual(r["rejection"], "Command missing_command not found")
        self.assertEqual(r["lastCall"]["cmd"], "missing_command")
        self.assertEqual(r["lastCall"]["args"], {"channel": {"__channel": 1}})


if __name__ == "__main__":
    unittest.main()
