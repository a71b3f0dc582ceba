"""Updates and release channels against a loopback update server: the air-gap and
Flatpak guards, the check with its console lines and date text, downloads with progress
events, signatures made with minisign (a wrong one refused after the download, before
anything is written), the install through the installer step and the exit with code 0,
channel URLs with the fresh query, the version history and rollback."""

import json
import os
import tempfile
import threading
import time
import types
import unittest

from harness import CallRejected, Harness
from updater_fixture import SigningKey, UpdateServer, package

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
VERSION = "4.3.51"
NEWER = "4.4.0"
AIRGAP_TEXT = "Updater disabled: air-gapped build (VITE_AIRGAPPED)"
UNAVAILABLE_TEXT = "Updater unavailable in this session: restart the app"
PLATFORM = "linux-x86_64"


def call_in_background(h, cmd, args=None, **fields):
    """Starts a call; the returned function waits for its whole answer line."""
    answer = []
    thread = threading.Thread(target=lambda: answer.append(h.call_raw(cmd, args, timeout=30, **fields)), daemon=True)
    thread.start()

    def wait():
        thread.join(40)
        if not answer:
            raise TimeoutError(f"no answer to {cmd}")
        return answer[0]
    return wait


class UpdaterTest(unittest.TestCase):
    """One program and one update server per test; the program is told where the server is."""

    @classmethod
    def setUpClass(cls):
        cls.key = SigningKey()

    @classmethod
    def tearDownClass(cls):
        cls.key.close()

    def setUp(self):
        self.server = UpdateServer()
        self.addCleanup(self.server.close)
        # The install folder in a private one: its installer works beside it.
        self.install_parent = tempfile.TemporaryDirectory(prefix="zephrin-install-")
        self.addCleanup(self.install_parent.cleanup)
        self.install_dir = types.SimpleNamespace(name=os.path.join(self.install_parent.name, "zephrin"))
        os.mkdir(self.install_dir.name)

    def start(self, insecure=True, endpoint="/u/{{target}}/{{arch}}/latest.json", **harness):
        h = Harness(**harness)
        self.addCleanup(h.__exit__, None, None, None)
        self.h = h
        self.configure(insecure=insecure, endpoints=[self.server.base + endpoint])
        return h

    def configure(self, insecure=True, endpoints=None):
        settings = {
            "endpoints": endpoints,
            "pubkey": self.key.pubkey(),
            "dangerousInsecureTransportProtocol": insecure,
            "linux": {"installDir": self.install_dir.name},
        }
        self.h.ctl("updater_settings", settings=settings)

    def publish(self, path, version=NEWER, data=None, signature=None, notes=None, pub_date=None, **route):
        """A manifest at `path` offering the package `data`, served at /pkg/<version>.tar.gz."""
        data = data if data is not None else package({"marker.txt": version}, version)
        package_path = f"/pkg/{version}.tar.gz"
        self.server.route(package_path, data, **route)
        manifest = {"version": version, "platforms": {PLATFORM: {
            "url": self.server.base + package_path,
            "signature": signature if signature is not None else self.key.sign(data, version)}}}
        if notes is not None:
            manifest["notes"] = notes
        if pub_date is not None:
            manifest["pub_date"] = pub_date
        self.server.route(path, manifest)
        return manifest

    def marker(self):
        return os.path.join(self.install_dir.name, "marker.txt")

    def wait_for_install(self):
        """The installed marker, once the install is whole: it is made before the
        program ends, and nothing of the installer stays beside the folder."""
        names = os.listdir(self.install_dir.name)
        self.assertIn("marker.txt", names)
        self.assertEqual(self.beside(), [])
        with open(self.marker()) as f:
            return f.read()

    def beside(self):
        """The installer's folders beside the install folder."""
        return [name for name in os.listdir(self.install_parent.name) if name != "zephrin"]

    def events(self, name):
        return [event["payload"] for event in self.h.events(name) if event.get("window") == "main"]


class Guards(UpdaterTest):
    def test_air_gap_mode_refuses_the_update_commands_without_a_console_line(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json")
        self.assertIsNone(h.call("set_airgap_cached", {"enabled": True}))
        calls = [("check_for_updates", {}), ("install_update", {}),
                 ("install_update_keeping_app", {"rid": 7, "onEvent": {"__channel": 1}}),
                 ("check_update_on_channel", {"channel": "stable"}),
                 ("rollback_to_version", {"version": "2.3.1"})]
        for cmd, args in calls:
            with self.subTest(cmd=cmd):
                self.assertEqual(h.call_raw(cmd, args).get("err"), AIRGAP_TEXT)
        # The history is empty without a request.
        self.assertEqual(h.call("get_version_history", {"channel": "nightly"}),
                         {"current_version": VERSION, "versions": []})
        self.assertEqual(self.server.requests, [])
        self.assertFalse([line for line in h.stdout_lines if "Checking for updates" in line or "rollback" in line])

    def test_an_air_gap_file_at_start_refuses_with_the_air_gap_text(self):
        home = tempfile.TemporaryDirectory(prefix="zephrin-e2e-")
        self.addCleanup(home.cleanup)
        folder = os.path.join(home.name, ".config", IDENTIFIER)
        os.makedirs(folder)
        with open(os.path.join(folder, "airgap-mode"), "w") as f:
            f.write("1")
        with Harness(home=home.name) as h:
            self.assertEqual(h.call_raw("check_for_updates").get("err"), AIRGAP_TEXT)
            # Leaving air-gap mode does not bring the updater into this run.
            self.assertIsNone(h.call("set_airgap_cached", {"enabled": False}))
            self.assertEqual(h.call_raw("check_for_updates").get("err"), UNAVAILABLE_TEXT)
            h.finish()

    def test_inside_flatpak_the_updater_is_unavailable_in_this_session(self):
        with Harness(env={"FLATPAK_ID": "com.example.App"}) as h:
            calls = [("check_for_updates", {}), ("install_update", {}),
                     ("install_update_keeping_app", {"rid": 7, "onEvent": {"__channel": 1}}),
                     ("check_update_on_channel", {"channel": "nightly"}),
                     ("rollback_to_version", {"version": "2.3.1"})]
            for cmd, args in calls:
                with self.subTest(cmd=cmd):
                    self.assertEqual(h.call_raw(cmd, args).get("err"), UNAVAILABLE_TEXT)
            h.finish()


class Check(UpdaterTest):
    def test_a_newer_release_is_reported_with_its_notes_and_date_text(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json", notes="Faster start", pub_date="2025-01-02T09:05:00Z")
        answer = h.call("check_for_updates")
        self.assertEqual(answer, {"available": True, "version": NEWER, "body": "Faster start",
                                  "date": "2025-01-02 9:05:00.0 +00:00:00"})
        h.wait_stdout("Download URL:")
        lines = [line for line in h.stdout_lines if not line.startswith("[")]
        self.assertEqual(lines, [
            "Checking for updates...",
            f"Current version: {VERSION}",
            "System info: target=linux, arch=x86_64",
            f"Update found: {NEWER}",
            f"Update details: current={VERSION}, available={NEWER}",
            f"Download URL: {self.server.base}/pkg/{NEWER}.tar.gz",
        ])

    def test_no_newer_release_answers_available_false_and_notes_and_dates_may_be_missing(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json", version=VERSION)
        self.assertEqual(h.call("check_for_updates"), {"available": False})
        self.assertEqual(h.call_raw("install_update").get("err"), "No update available")
        h.wait_stdout("install_update: No update available")
        self.publish("/u/linux/x86_64/latest.json")
        self.assertEqual(h.call("check_for_updates"), {"available": True, "version": NEWER, "body": "", "date": ""})

    def test_a_feed_without_a_valid_manifest_fails_the_check(self):
        h = self.start()
        self.server.route("/u/linux/x86_64/latest.json", "{not json")
        self.assertEqual(h.call_raw("check_for_updates").get("err"),
                         "Failed to check for updates: Could not fetch a valid release JSON from the remote")
        h.wait_stdout("Error details: NotFound(")


class Install(UpdaterTest):
    def test_progress_events_and_lines_then_a_wrong_signature_is_refused_after_the_download(self):
        h = self.start()
        data = bytes(range(256)) * 2
        self.publish("/u/linux/x86_64/latest.json", data=data, signature=self.key.sign(b"another package"), first=300)
        wait = call_in_background(h, "install_update")
        h.wait_event("update-progress", window="main")
        self.server.gate.set()
        answer = wait()
        self.assertTrue(answer["err"].startswith("Failed to install update: "), answer)
        self.assertIn("signature", answer["err"])
        h.wait_event("update-download-finished", window="main")
        self.assertEqual(self.events("update-progress"), [
            {"downloaded": 300, "total": 512, "progress": 58.59375},
            {"downloaded": 512, "total": 512, "progress": 100.0},
        ])
        self.assertEqual(self.events("update-download-finished"), [None])
        h.wait_stdout("install_update: Download/install error - ")
        self.assertIn("downloaded 300 of Some(512) (58.6%)", h.stdout_lines)
        self.assertIn("downloaded 512 of Some(512) (100.0%)", h.stdout_lines)
        self.assertIn("download finished", h.stdout_lines)
        # Nothing was handed to the installer.
        self.assertEqual(os.listdir(self.install_dir.name), [])

    def test_a_signed_package_is_installed_and_the_program_ends_with_code_0(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json")
        h.send({"id": 900, "cmd": "install_update"})
        self.assertEqual(h.wait(30), 0)
        self.assertEqual(self.wait_for_install(), NEWER)
        self.assertNotIn("install_update: Update installed successfully", h.stdout_lines)

    def test_a_plain_http_download_is_refused_unless_insecure_transport_is_on(self):
        h = self.start(insecure=False)
        self.publish("/u/linux/x86_64/latest.json")
        answer = h.call_raw("install_update")
        self.assertEqual(answer.get("err"), f"Failed to install update: the update download URL "
                                            f"{self.server.base}/pkg/{NEWER}.tar.gz does not use the `https` protocol")
        self.assertNotIn(f"/pkg/{NEWER}.tar.gz", self.server.requests)
        self.assertEqual(self.events("update-progress"), [])

    def test_a_download_without_length_reports_none(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json", data=b"x" * 100, signature=self.key.sign(b"y"), length=False)
        answer = h.call_raw("install_update")
        self.assertTrue(answer["err"].startswith("Failed to install update: "), answer)
        h.wait_event("update-download-finished")
        progress = self.events("update-progress")
        self.assertTrue(progress)
        self.assertTrue(all(p["total"] is None and p["progress"] == 0.0 for p in progress), progress)
        self.assertEqual(progress[-1]["downloaded"], 100)
        # The console lines come through a pipe of their own, which may trail the events.
        h.wait_stdout("of None (0.0%)")
        self.assertTrue(any(line.endswith("of None (0.0%)") for line in h.stdout_lines))

    def test_a_missing_package_fails_with_the_status(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json")
        self.server.routes.pop(f"/pkg/{NEWER}.tar.gz")
        self.assertEqual(h.call_raw("install_update").get("err"),
                         "Failed to install update: Download request failed with status: 404 Not Found")
        self.assertEqual(self.events("update-download-finished"), [])


class Channels(UpdaterTest):
    def test_nightly_urls_carry_the_fresh_query_and_the_pending_update_installs_by_rid(self):
        h = self.start()
        manifest = self.publish("/nightly/u/linux/x86_64/latest.json", version="4.5.0-nightly.1",
                                pub_date="2025-01-02T09:05:00Z", notes="Nightly")
        before = int(time.time()) // 60
        info = h.call("check_update_on_channel", {"channel": "nightly"})
        after = int(time.time()) // 60
        request = next(r for r in self.server.requests if r.startswith("/nightly/u/linux/x86_64/latest.json"))
        fresh = int(request.split("?fresh=")[1])
        self.assertTrue(before <= fresh <= after, request)
        self.assertEqual(list(info.keys()), ["rid", "currentVersion", "version", "date", "body", "rawJson"])
        self.assertEqual(info["currentVersion"], VERSION)
        self.assertEqual(info["version"], "4.5.0-nightly.1")
        self.assertEqual(info["date"], "2025-01-02T09:05:00Z")
        self.assertEqual(info["body"], "Nightly")
        self.assertEqual(info["rawJson"], manifest)
        self.assertIn({"rid": info["rid"], "name": "plugin-updater:update"}, h.ctl("webview_resources", label="main"))

        # The package is replaced by one the key did not sign: Finished comes before the refusal.
        self.server.route("/pkg/4.5.0-nightly.1.tar.gz", b"z" * 64)
        answer = h.call_raw("install_update_keeping_app", {"rid": info["rid"], "onEvent": {"__channel": 5}})
        self.assertTrue(answer["err"].startswith("Failed to install update: "), answer)
        messages = [m["payload"] for m in h.channel_messages(5)]
        self.assertEqual(messages[0], {"event": "Started", "data": {"contentLength": 64}})
        self.assertEqual(messages[-1], {"event": "Finished"})
        self.assertEqual(sum(m["data"]["chunkLength"] for m in messages[1:-1]), 64)

    def test_an_unknown_resource_id_is_invalid(self):
        h = self.start()
        answer = h.call_raw("install_update_keeping_app", {"rid": 7, "onEvent": {"__channel": 1}})
        self.assertEqual(answer.get("err"), "The resource id 7 is invalid.")

    def test_channel_answers_null_unavailable_or_the_template_error(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json", version=VERSION)
        self.assertIsNone(h.call("check_update_on_channel", {"channel": "stable", "timeoutMs": 5000}))
        self.server.route("/u/linux/x86_64/latest.json", {"version": NEWER, "platforms": {
            "windows-x86_64": {"url": "https://example.invalid/p", "signature": "s"}}})
        self.assertEqual(h.call_raw("check_update_on_channel", {"channel": "stable"}).get("err"),
                         "update-channel-unavailable")
        self.configure(endpoints=[self.server.base + "/u/LATEST.JSON"])
        self.assertEqual(h.call_raw("check_update_on_channel", {"channel": "stable"}).get("err"),
                         "Version history requires an HTTP updater endpoint ending in /latest.json")
        self.assertEqual(h.call_raw("get_version_history", {}).get("err"),
                         "Version history requires an HTTP updater endpoint ending in /latest.json")
        self.assertTrue(h.call_raw("check_update_on_channel", {"channel": "beta"})["err"].startswith(
            "invalid args `channel` for command `check_update_on_channel`: unknown variant `beta`"))

    def test_the_updater_plugins_own_check_keeps_its_update_for_the_install(self):
        h = self.start()
        self.publish("/u/linux/x86_64/latest.json", pub_date="2025-01-02T09:05:00Z")
        info = h.call("plugin:updater|check")
        self.assertEqual(info["version"], NEWER)
        self.assertEqual(info["date"], "2025-01-02 9:05:00.0 +00:00:00")
        h.send({"id": 901, "cmd": "install_update_keeping_app",
                "args": {"rid": info["rid"], "onEvent": {"__channel": 2}}})
        self.assertEqual(h.wait(30), 0)
        self.assertEqual(self.wait_for_install(), NEWER)


class History(UpdaterTest):
    def test_the_history_gets_the_running_version_and_comes_out_in_name_order(self):
        h = self.start()
        self.server.route("/u/linux/x86_64/versions.json",
                          '{"zeta": 1, "versions": [{"version": "4.3.0"}], "current_version": "0.0.1", "alpha": true}')
        raw = h.call_raw("get_version_history", {"channel": "stable"})["ok"]
        self.assertEqual(list(raw.keys()), ["alpha", "current_version", "versions", "zeta"])
        self.assertEqual(raw, {"alpha": True, "current_version": VERSION, "versions": [{"version": "4.3.0"}],
                               "zeta": 1})
        self.assertTrue(any(r.startswith("/u/linux/x86_64/versions.json?fresh=") for r in self.server.requests))

    def test_a_missing_history_is_empty_on_nightly_and_an_error_on_stable(self):
        h = self.start()
        self.assertEqual(h.call("get_version_history", {"channel": "nightly"}),
                         {"current_version": VERSION, "versions": []})
        self.assertEqual(h.call_raw("get_version_history", {}).get("err"),
                         "Failed to fetch version history: HTTP status client error (404 Not Found)")
        self.server.route("/u/linux/x86_64/versions.json", {"versions": "4.3.0"})
        self.assertEqual(h.call_raw("get_version_history", {}).get("err"),
                         "Failed to fetch version history: Invalid version history response")


class Rollback(UpdaterTest):
    def test_a_version_outside_the_allowed_alphabet_is_refused_after_the_starting_line(self):
        h = self.start()
        for version in ["../2.3.1", "2.3.1/x", "", "..", "2.3.1 "]:
            with self.subTest(version=version):
                self.assertEqual(h.call_raw("rollback_to_version", {"version": version}).get("err"),
                                 "Invalid rollback version")
                h.wait_stdout(f"rollback_to_version: Starting rollback to version {version}")
        self.assertEqual(self.server.requests, [])

    def test_rollback_fetches_its_manifest_without_fresh_and_installs_an_older_release(self):
        h = self.start()
        self.publish("/nightly/u/linux/x86_64/rollback/2.3.1.json", version="2.3.1")
        self.assertEqual(h.call_raw("rollback_to_version", {"version": "2.3.2", "channel": "nightly"}).get("err"),
                         "Failed to fetch version 2.3.2: Could not fetch a valid release JSON from the remote")
        h.send({"id": 902, "cmd": "rollback_to_version", "args": {"version": "2.3.1", "channel": "nightly"}})
        self.assertEqual(h.wait(30), 0)
        self.assertEqual(self.wait_for_install(), "2.3.1")
        self.assertIn("/nightly/u/linux/x86_64/rollback/2.3.1.json", self.server.requests)
        self.assertIn("rollback_to_version: Found version 2.3.1 for rollback", h.stdout_lines)
        self.assertIn("rollback_to_version: Download finished", h.stdout_lines)


if __name__ == "__main__":
    unittest.main()
