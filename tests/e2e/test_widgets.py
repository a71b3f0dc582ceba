"""The floating widget windows, shortcuts, tray, notifications, capture and paste on the
headless backend, with the desktop around them scripted through the harness."""

import base64
import os
import time
import unittest

from harness import CallRejected, Harness, monitor, wait_until

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
# 1 x 1 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAX+XDSwAAAABJRU5ErkJggg==")
SCALED = monitor(0, 0, 1920, 1080, work_area=(0, 0, 1920, 1040), scale=1.5, primary=True)


def rect(frame):
    r = frame["rect"]
    return [r["x"], r["y"], r["width"], r["height"]]


class WidgetGeometry(unittest.TestCase):
    def setUp(self):
        self.program = Harness(edition="tavo")
        self.addCleanup(self.program.__exit__, None, None, None)
        self.program.set_monitors(SCALED)

    def frame(self, label="menubar-widget"):
        return self.program.ctl("window_frame", label=label)

    def test_the_widget_windows_are_made_hidden_floating_and_only_the_panel_takes_the_focus(self):
        for label, focusable in (("menubar-widget", False), ("tavini-panel", True)):
            state = self.program.ctl("window", label=label)
            self.assertTrue(state["exists"], label)
            self.assertFalse(state["visible"], label)
            self.assertFalse(state["decorations"], label)
            self.assertEqual(self.frame(label)["style"],
                             {"always_on_top": True, "skip_taskbar": True, "resizable": False,
                              "focusable": focusable})
        self.assertEqual(self.program.ctl("window", label="tavini-panel")["title"], "Tavo")
        self.assertEqual(self.program.ctl("window", label="menubar-widget")["title"], "Dettatura Tavo")

    def test_the_recorder_pill_sits_above_the_work_area_bottom_and_is_reported_while_shown(self):
        self.assertIsNone(self.program.call("get_widget_frame"))
        self.assertIsNone(self.program.call("place_recorder_pill", {"width": 300, "height": 40}))
        self.assertEqual(self.program.call("get_widget_frame"), [735, 956, 450, 60])
        self.assertEqual(rect(self.frame()), [735, 956, 450, 60])
        self.assertTrue(self.program.ctl("window", label="menubar-widget")["visible"])
        self.program.call("hide_companion")
        self.assertIsNone(self.program.call("get_widget_frame"))
        self.assertEqual(self.program.wait_event("tavini-companion-toggled")["payload"], {"enabled": False})

    def test_each_display_mode_places_the_widget_and_announces_the_mode_as_given(self):
        self.program.call("show_companion")
        self.program.call("set_tavini_display_mode", {"mode": "barra"})
        # 640 x 37 at 1.5 (55.5 rounds up), centred on the whole monitor.
        self.assertEqual(rect(self.frame()), [480, 512, 960, 56])
        self.program.call("set_tavini_display_mode", {"mode": "Barra"})
        self.assertEqual(rect(self.frame()), [765, 512, 390, 56])
        self.program.call("set_tavini_display_mode", {"mode": "punto"})
        # The 280 x 46 dot window with the 84 x 24 dot 18 pixels above the work area's bottom.
        self.assertEqual(rect(self.frame()), [750, 953, 420, 69])
        self.assertEqual(self.program.call("get_widget_frame"), [897, 986, 126, 36])
        modes = [e["payload"] for e in self.program.events("tavini-mode-changed") if e["window"] == "main"]
        self.assertEqual(modes[-3:], ["barra", "Barra", "punto"])

    def test_a_dot_moved_by_other_means_is_put_back_by_the_next_layout(self):
        self.program.call("show_companion")
        self.program.call("set_tavini_display_mode", {"mode": "punto"})
        self.program.ctl("window_frame", label="menubar-widget", x=10, y=10)
        self.program.call("set_tavini_display_mode", {"mode": "punto"})
        self.assertEqual(rect(self.frame()), [750, 953, 420, 69])

    def test_the_panel_opens_centred_and_gives_the_focus_back_when_it_closes(self):
        self.program.set_foreground("editor")
        self.program.call("expand_widget_panel")
        self.program.wait_event("widget-did-expand", window="menubar-widget")
        expanded = [e["window"] for e in self.program.events("widget-did-expand")]
        self.assertEqual(expanded, ["tavini-panel", "menubar-widget"])
        self.assertEqual(rect(self.frame("tavini-panel")), [432, 132, 1056, 816])
        self.assertTrue(self.program.call("is_panel_expanded"))
        self.assertTrue(self.program.ctl("window", label="tavini-panel")["visible"])

        # A second expansion does not take the place of the window to go back to.
        self.program.set_foreground("chat")
        self.program.call("expand_widget_panel")
        self.program.call("collapse_widget_panel")
        self.program.wait_event("widget-did-collapse", window="menubar-widget")
        self.assertEqual(self.program.ctl("foreground")["label"], "editor")
        self.assertFalse(self.program.call("is_panel_expanded"))
        self.assertFalse(self.program.ctl("window", label="tavini-panel")["visible"])

    def test_a_panel_that_loses_the_focus_asks_the_interface_and_a_dot_follows_a_new_scale(self):
        self.program.ctl("window_event", label="tavini-panel", event="focus_lost")
        self.program.call("expand_widget_panel")
        self.program.wait_event("widget-did-expand", window="menubar-widget")
        self.program.ctl("window_event", label="tavini-panel", event="focus_lost")
        self.assertEqual(self.program.wait_event("widget-should-collapse")["window"], "tavini-panel")
        self.assertEqual(len(self.program.events("widget-should-collapse")), 1)

        self.program.call("show_companion")
        self.program.call("set_tavini_display_mode", {"mode": "punto"})
        self.program.set_monitors(monitor(0, 0, 1920, 1080, work_area=(0, 0, 1920, 1040), scale=1.25, primary=True))
        self.program.ctl("window_event", label="menubar-widget", event="scale_changed")
        self.assertEqual(rect(self.frame()), [784, 967, 350, 58])

    def test_the_pointer_over_the_dot_hovers_its_zones_clicks_them_and_lingers_before_leaving(self):
        program = self.program
        program.call("show_companion")
        program.call("set_tavini_display_mode", {"mode": "punto"})
        # An unknown id and a zone past the right edge are dropped; "dictate" stays.
        program.call("set_dot_zones", {"zones": [
            {"id": "bogus", "x": 114, "y": 30, "w": 52, "h": 8},
            {"id": "ask", "x": 200, "y": 10, "w": 81, "h": 20},
            {"id": "dictate", "x": 130, "y": 30, "w": 20, "h": 8},
        ]})
        # Layout point (140, 34) of the 1.5-scaled dot window at (750, 953).
        program.set_cursor(960, 1004, button=False)
        program.wait_event("tavini-dot-zone-hover")
        self.assertEqual(program.events("tavini-dot-hover")[0]["payload"], {"hovered": True})
        self.assertEqual(program.events("tavini-dot-zone-hover")[0]["payload"], {"zone": "dictate"})
        wait_until(lambda: not program.ctl("window_frame", label="menubar-widget")["ignore_cursor_events"]
                   if program.events("tavini-dot-hover") else False, what="clicks on the dot")
        program.set_cursor(960, 1004, button=True)
        # Long enough for the tracker's 40 ms samples to see the button down.
        time.sleep(0.4)
        program.set_cursor(960, 1004, button=False)
        self.assertEqual(program.wait_event("tavini-dot-zone-click")["payload"], {"zone": "dictate"})

        program.set_cursor(10, 10)
        left = wait_until(
            lambda: [e for e in program.events("tavini-dot-hover") if e["payload"] == {"hovered": False}],
            what="dot left")
        self.assertEqual(left[0]["window"], "menubar-widget")
        self.assertEqual(program.events("tavini-dot-zone-hover")[-1]["payload"], {"zone": None})
        # Away from the dot the clicks go to what lies below.
        wait_until(lambda: program.ctl("window_frame", label="menubar-widget")["ignore_cursor_events"],
                   what="pass-through")
        self.assertEqual([e["payload"] for e in program.events("tavini-dot-zone-click")], [{"zone": "dictate"}])


class Shortcuts(unittest.TestCase):
    def test_dictation_is_active_from_the_start_and_the_panel_shortcut_only_once_enabled(self):
        with Harness(edition="tavo") as program:
            self.assertEqual(program.ctl("shortcuts"), ["Alt+Space"])
            self.assertEqual(program.ctl("shortcut", accelerator="Control+KeyB"), {"fired": False})
            self.assertEqual(program.ctl("shortcut", accelerator="Alt+Space"), {"fired": True})
            self.assertEqual(program.wait_event("tavini-dictation-toggle")["window"], "menubar-widget")

            self.assertIsNone(program.call("set_tavini_shortcut", {"enabled": True, "accelerator": "Control+KeyB"}))
            program.wait_event("tavini-shortcut-changed")
            program.ctl("shortcut", accelerator="Control+KeyB")
            program.wait_event("widget-did-expand")
            self.assertTrue(program.call("is_panel_expanded"))

    def test_a_refused_or_unreadable_shortcut_leaves_the_one_before_working(self):
        with Harness(edition="all") as program:
            with self.assertRaises(CallRejected) as invalid:
                program.call("set_dictation_shortcut", {"enabled": True, "accelerator": "Ctrl+Nope"})
            self.assertEqual(str(invalid.exception), "invalid dictation shortcut 'Ctrl+Nope': unknown key `Nope`")

            program.ctl("refuse_shortcut", accelerator="Control+KeyJ")
            with self.assertRaises(CallRejected) as refused:
                program.call("set_dictation_shortcut", {"enabled": True, "accelerator": "Control+KeyJ"})
            self.assertTrue(str(refused.exception).startswith("failed to register dictation shortcut 'Control+KeyJ': "))
            self.assertEqual(program.ctl("shortcuts"), ["Alt+Space"])
            self.assertEqual(program.ctl("shortcut", accelerator="Alt+Space"), {"fired": True})
            self.assertEqual(program.events("tavini-shortcut-changed"), [])

            # Disabling takes any text, even one that does not parse.
            self.assertIsNone(program.call("set_dictation_shortcut", {"enabled": False, "accelerator": "??"}))
            self.assertEqual(program.ctl("shortcuts"), [])

    def test_the_zephrin_edition_has_neither_shortcuts_nor_widget_windows(self):
        with Harness(edition="zephrin") as program:
            self.assertIsNone(program.call("set_tavini_shortcut", {"enabled": True, "accelerator": "Nope+"}))
            self.assertEqual(program.ctl("shortcuts"), [])
            self.assertFalse(program.ctl("window", label="menubar-widget")["exists"])
            self.assertIsNone(program.call("show_companion"))
            self.assertIsNone(program.call("get_widget_frame"))
            self.assertEqual(program.events("tavini-shortcut-changed"), [])


class TrayAndRoutes(unittest.TestCase):
    def menu(self, program):
        # The tray is made a moment after the main window first shows, with nothing
        # asking for it before.
        program.ctl("emit", event="frontend-ready", payload=None)
        tray = wait_until(lambda: program.ctl("tray_menu", tray="tray"), 10, "the tray after the first show")
        return [(i["kind"], i.get("text", "")) for i in tray["items"]]

    def test_each_edition_has_its_tray_menu(self):
        with Harness(edition="zephrin") as program:
            self.assertEqual(self.menu(program), [
                ("action", "Apri Zephrin"), ("separator", ""), ("separator", ""),
                ("action", "Controlla aggiornamenti"), ("separator", ""), ("action", "Esci")])
        with Harness(edition="all") as program:
            texts = [text for kind, text in self.menu(program) if kind == "action"]
            self.assertEqual(texts, ["Apri Veltrix", "Nuova chat", "Messaggi", "Calendario",
                                     "Controlla aggiornamenti", "Esci"])

    def test_routes_wait_for_the_interface_and_then_go_out_at_once(self):
        with Harness(edition="all") as program:
            program.ctl("tray_click", item="Messaggi")
            program.ctl("tray_click", item="Calendario")
            self.assertEqual(program.call("frontend_navigation_ready"), "/calendar")
            self.assertIsNone(program.call("frontend_navigation_ready"))
            program.ctl("tray_click", item="Nuova chat")
            self.assertEqual(program.wait_event("tray:navigate")["payload"], "/")
            program.ctl("tray_click", item="Controlla aggiornamenti")
            program.wait_event("tray:check-updates")


class NotificationsCaptureAndPaste(unittest.TestCase):
    def test_a_routed_notification_shows_the_cached_sender_picture_and_opens_its_route_on_click(self):
        with Harness(edition="all") as program:
            folder = os.path.join(program.home, ".cache", IDENTIFIER, "notification-avatars")
            os.makedirs(folder)
            cached = os.path.join(folder, "88859d8d34cc9f98.png")
            with open(cached, "wb") as file:
                file.write(PNG)
            self.assertIsNone(program.call("send_notification", {
                "title": "Anna", "body": "Ciao", "route": "/messaggi/7", "image": "https://example.com/a.png"}))
            data_url = "data:image/png;base64," + base64.b64encode(PNG).decode()
            program.call("send_notification", {"title": "Bea", "body": "Hi", "route": "/m", "image": data_url})
            # Without a route the picture is not even looked at.
            program.call("send_notification", {"title": "Upload", "body": "done", "image": data_url})
            shown = program.ctl("notifications")
            self.assertEqual(shown[0]["icon"], cached)
            stored = [n for n in os.listdir(folder) if n != "88859d8d34cc9f98.png"]
            self.assertEqual(len(stored), 1)
            self.assertTrue(stored[0].endswith(".png"))
            self.assertEqual(shown[1]["icon"], os.path.join(folder, stored[0]))
            self.assertEqual((shown[2]["icon"], shown[2]["clickable"]), ("", False))

            program.ctl("notification_click", notification=shown[0]["id"])
            self.assertEqual(program.call("frontend_navigation_ready"), "/messaggi/7")

    def test_a_sender_picture_that_is_not_an_image_only_leaves_the_picture_out(self):
        with Harness(edition="all") as program:
            for image in ("http://example.com/a.png", "data:image/svg+xml;base64,PHN2Zz4=", "data:image/png,abc"):
                program.call("send_notification", {"title": "T", "body": "B", "route": "/", "image": image})
            self.assertEqual([n["icon"] for n in program.ctl("notifications")], ["", "", ""])

    def test_a_capture_hides_the_widgets_and_answers_the_picture_in_base64(self):
        with Harness(edition="tavo") as program:
            program.call("show_companion")
            picture = program.call("capture_screenshot")
            self.assertEqual(base64.b64decode(picture), PNG)
            self.assertFalse(program.ctl("window", label="menubar-widget")["visible"])
            self.assertEqual(os.listdir(os.path.join(program.home, "tmp")), [])
            program.ctl("capture", fail="no screen")
            with self.assertRaises(CallRejected) as failed:
                program.call("capture_screenshot")
            self.assertEqual(str(failed.exception), "Screenshot failed: no screen")

    def test_pasting_needs_a_focused_window(self):
        with Harness(edition="tavo") as program:
            self.assertFalse(program.call("paste_into_focused_field"))
            self.assertTrue(program.call("can_paste_into_focused_field"))
            program.set_foreground("editor")
            self.assertTrue(program.call("paste_into_focused_field"))
            self.assertEqual(program.ctl("pastes"), 1)


if __name__ == "__main__":
    unittest.main()
