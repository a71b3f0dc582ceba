"""Start-up: the proxy report, the updater gate, the air-gap flag, the main window, the
self-test path, the deep-link scheme, the tray and the window commands."""

import json
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import CallRejected, Harness, wait_until

IDENTIFIER = "com.kestrelia.veltrix.zephrin"


def config_folder(home):
    return os.path.join(home, ".config", IDENTIFIER)


def proxy_line(h):
    return h.wait_stderr("native_http proxy configured mode=")


# The part of GNOME's proxy schema that the program reads.
GNOME_PROXY_SCHEMAS = """<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <child name="http" schema="org.gnome.system.proxy.http"/>
    <key name="mode" type="s"><default>'none'</default></key>
    <key name="autoconfig-url" type="s"><default>''</default></key>
    <key name="ignore-hosts" type="as"><default>['localhost', '127.0.0.0/8', '::1']</default></key>
  </schema>
  <schema id="org.gnome.system.proxy.http" path="/system/proxy/http/">
    <key name="host" type="s"><default>''</default></key>
    <key name="port" type="i"><default>8080</default></key>
  </schema>
</schemalist>
"""


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class ProxyReport(unittest.TestCase):
    def test_no_stored_choice_reports_system_mode_and_none_for_every_value(self):
        # Without desktop proxy settings to read (no schema of them installed) nothing
        # is set at all.
        with Harness(env={"XDG_DATA_DIRS": "/nonexistent", "GSETTINGS_SCHEMA_DIR": None}) as h:
            self.assertEqual(proxy_line(h),
                             "native_http proxy configured mode=system inherited=false "
                             "http=none https=none no_proxy=none")
            self.assertEqual(h.finish(), 0)

    def test_no_stored_choice_with_desktop_settings_reports_system_mode(self):
        # The desktop's bypass list, when it has one, is the effective no-proxy list.
        with Harness() as h:
            self.assertRegex(proxy_line(h),
                             r"^native_http proxy configured mode=system inherited=false "
                             r"http=none https=none no_proxy=\S+$")
            self.assertEqual(h.finish(), 0)

    def test_the_desktop_settings_are_read_without_the_gsettings_program(self):
        # GNOME's proxy schema compiled into a folder of the test's own, and the user's
        # values in GSettings' key-file back-end; no program on the path.
        if shutil.which("glib-compile-schemas") is None:
            self.skipTest("glib-compile-schemas is missing (Debian package libglib2.0-bin)")
        with Harness() as probe:
            home = probe.home
            probe.kill()
        schemas = os.path.join(home, "schemas")
        os.makedirs(schemas)
        with open(os.path.join(schemas, "org.gnome.system.proxy.gschema.xml"), "w") as f:
            f.write(GNOME_PROXY_SCHEMAS)
        subprocess.run(["glib-compile-schemas", "--strict", schemas], check=True)
        keyfile = os.path.join(home, ".config", "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        with open(keyfile, "w") as f:
            f.write("[system/proxy]\nmode='manual'\nignore-hosts=['a.lan']\n"
                    "[system/proxy/http]\nhost='127.0.0.1'\nport=3128\n")
        env = {"PATH": "/nonexistent", "GSETTINGS_SCHEMA_DIR": schemas, "XDG_DATA_DIRS": "/nonexistent",
               "GSETTINGS_BACKEND": "keyfile"}
        with Harness(home=home, env=env) as h:
            line = proxy_line(h)
            self.assertIn(" http=http://127.0.0.1:3128 https=none ", line)
            self.assertIn(" no_proxy=a.lan,", line)
            self.assertEqual(h.finish(), 0)

    def test_the_proxy_read_leaves_no_thread_of_the_settings_library_running(self):
        # Such a thread (dconf's, to watch for changes on the session bus) read the
        # environment while the start-up wrote it, and the start-up crashed now and then.
        modules = "/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"
        if not os.path.exists(modules):
            self.skipTest("dconf's GSettings module is missing (Debian package dconf-gsettings-backend)")
        with Harness(env={"GSETTINGS_BACKEND": None}) as h:
            self.assertIn("mode=system", proxy_line(h))
            h.ctl("window", label="main")
            task = f"/proc/{h.process.pid}/task"
            names = []
            for tid in os.listdir(task):
                with open(os.path.join(task, tid, "comm")) as f:
                    names.append(f.read().strip())
            self.assertFalse({"dconf worker", "gmain", "gdbus"} & set(names), names)
            self.assertEqual(h.finish(), 0)

    def test_a_fifo_where_the_desktop_settings_store_opens_its_files_does_not_hold_the_start(self):
        # The user's settings database and the store's profile in the runtime folder are
        # opened with a plain open(), which waits on a FIFO until someone writes to it.
        for relative in ((".config", "dconf", "user"), ("run", "dconf", "profile")):
            with self.subTest(path=os.path.join(*relative)), \
                    tempfile.TemporaryDirectory(prefix="zephrin-e2e-") as home:
                fifo = os.path.join(home, *relative)
                os.makedirs(os.path.dirname(fifo))
                os.mkfifo(fifo)
                with Harness(home=home, env={"GSETTINGS_BACKEND": None}) as h:
                    self.assertEqual(h.call_raw("greet", {"name": "Ada"}, timeout=5)["ok"],
                                     "Hello, Ada! You've been greeted from the native side.")
                    # The schema's defaults: no proxy.
                    self.assertIn(" http=none https=none ", proxy_line(h))
                    self.assertEqual(h.finish(timeout=5), 0)

    def test_an_inherited_proxy_is_reported_without_its_password(self):
        with Harness(env={"HTTP_PROXY": "http://u:secret@127.0.0.1:9"}) as h:
            line = proxy_line(h)
            self.assertIn("inherited=true", line)
            self.assertIn("127.0.0.1:9", line)
            self.assertEqual(h.finish(), 0)
            self.assertFalse([l for l in h.stderr_lines + h.stdout_lines if "secret" in l])


class ProcessLimit(unittest.TestCase):
    def test_a_start_under_a_process_limit_answers_or_ends_with_101_and_why(self):
        """Under a limit on the user's processes the start-up meets a thread it cannot
        start: in the runtime's workers (one per usable processor), the harness's input or
        a pool. It either runs and answers, or ends with status 101 and says so; it never
        dies of an abort."""
        if os.geteuid() != 0:
            self.skipTest("running the program as a user of its own, whose processes the limit counts, needs root")
        missing = [tool for tool in ("prlimit", "setpriv", "taskset") if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing: " + ", ".join(missing))
        # A user id no account has: the limit then counts the program's threads alone.
        uid = 3000000 + random.randrange(1000000)
        processors = sorted(os.sched_getaffinity(0))
        cases = [(cpus, limit) for cpus in ([processors[0]], processors) for limit in (3, 4, 5, 6, 8, 11)]
        outcomes = set()
        for cpus, limit in cases:
            with self.subTest(processors=len(cpus), limit=limit):
                home = tempfile.mkdtemp(prefix="zephrin-e2e-")
                self.addCleanup(shutil.rmtree, home, True)
                environment = dict(os.environ)
                environment.update(harness.profile_environment(home))
                for folder in ("run", "tmp"):
                    os.makedirs(os.path.join(home, folder), mode=0o700)
                for folder, _, _ in os.walk(home):
                    os.chown(folder, uid, uid)
                command = ["taskset", "-c", ",".join(map(str, cpus)), "prlimit", f"--nproc={limit}",
                           "setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                           os.path.abspath(harness.BINARY), "--headless"]
                ran = subprocess.run(command, input=b'{"id":1,"ctl":"window","label":"main"}\n', capture_output=True,
                                     env=environment, cwd="/", timeout=60)
                errors = ran.stderr.decode(errors="replace").splitlines()
                if ran.returncode == 0:
                    answer = json.loads(ran.stdout.decode().splitlines()[0])
                    self.assertTrue(answer["ok"]["exists"], answer)
                else:
                    self.assertEqual(ran.returncode, 101, errors)
                    self.assertRegex(errors[-1], r"(cannot start a thread of the program|unable to create thread).*: "
                                                 r"Resource temporarily unavailable", errors)
                outcomes.add(ran.returncode)
        # The lowest limits leave too few threads for any start.
        self.assertIn(101, outcomes)


class UpdaterGate(unittest.TestCase):
    def flags(self, **kwargs):
        with Harness(**kwargs) as h:
            flags = h.ctl("process_flags")
            h.finish()
            return flags

    def test_the_updater_is_registered_without_flatpak_and_air_gap(self):
        self.assertTrue(self.flags()["updater_registered"])

    def test_flatpak_id_set_even_empty_keeps_the_updater_out(self):
        for value in ("", "com.example.App"):
            with self.subTest(value=value):
                self.assertFalse(self.flags(env={"FLATPAK_ID": value})["updater_registered"])

    def test_an_air_gap_file_holding_1_keeps_the_updater_out(self):
        with Harness() as probe:
            home = probe.home
            probe.kill()
            os.makedirs(config_folder(home), exist_ok=True)
            with open(os.path.join(config_folder(home), "airgap-mode"), "w") as f:
                f.write("1")
            for flatpak in (None, "com.example.App"):
                with self.subTest(flatpak=flatpak):
                    flags = self.flags(home=home, env={"FLATPAK_ID": flatpak})
                    self.assertTrue(flags["airgap_enabled"])
                    self.assertFalse(flags["updater_registered"])


class AirGapFlag(unittest.TestCase):
    def start_with(self, contents):
        with Harness() as probe:
            home = probe.home
            probe.kill()
            if contents is not None:
                os.makedirs(config_folder(home), exist_ok=True)
                with open(os.path.join(config_folder(home), "airgap-mode"), "wb") as f:
                    f.write(contents)
            with Harness(home=home) as h:
                flags = h.ctl("process_flags")
                h.kill()
            exists = os.path.exists(os.path.join(config_folder(home), "airgap-mode"))
            return flags["airgap_enabled"], exists

    def test_the_file_contents_decide_the_flag(self):
        cases = [(b"1", True), (b" 1\n", True), (b"1\r\n", True), (b"true", False), (b"on", False),
                 (b"11", False), (b"", False), (b"\xff1", False)]
        for contents, expected in cases:
            with self.subTest(contents=contents):
                self.assertEqual(self.start_with(contents)[0], expected)

    def test_no_file_leaves_it_off_and_the_start_up_creates_none(self):
        self.assertEqual(self.start_with(None), (False, False))

    def test_set_airgap_cached_writes_exactly_1_or_0_and_takes_effect_at_once(self):
        with Harness() as h:
            path = os.path.join(config_folder(h.home), "airgap-mode")
            self.assertIsNone(h.call("set_airgap_cached", {"enabled": True}))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"1")
            flags = h.ctl("process_flags")
            self.assertTrue(flags["airgap_enabled"])
            # The updater chosen at start-up stays for this run.
            self.assertTrue(flags["updater_registered"])
            self.assertIsNone(h.call("set_airgap_cached", {"enabled": False}))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), b"0")
            self.assertFalse(h.ctl("process_flags")["airgap_enabled"])
            self.assertEqual(h.finish(), 0)

    def test_a_folder_that_cannot_be_made_fails_but_the_flag_changes(self):
        with Harness() as probe:
            home = probe.home
            probe.kill()
            os.makedirs(os.path.join(home, ".config"), exist_ok=True)
            with open(config_folder(home), "w") as f:
                f.write("a file where the folder should be")
            with Harness(home=home) as h:
                with self.assertRaises(CallRejected) as refused:
                    h.call("set_airgap_cached", {"enabled": True})
                self.assertTrue(str(refused.exception).startswith("Failed to create config dir: "),
                                str(refused.exception))
                self.assertTrue(h.ctl("process_flags")["airgap_enabled"])
                h.kill()

    def test_a_wrong_argument_is_refused(self):
        with Harness() as h:
            with self.assertRaises(CallRejected):
                h.call("set_airgap_cached", {"enabled": "yes"})
            h.kill()


class MainWindow(unittest.TestCase):
    def test_the_main_window_is_shown_after_about_3_seconds_without_frontend_ready(self):
        with Harness() as h:
            self.assertFalse(h.ctl("window", label="main")["visible"])
            deadline = time.monotonic() + 10
            while not h.ctl("window", label="main")["visible"]:
                self.assertLess(time.monotonic(), deadline, "the main window was never shown")
                time.sleep(0.1)
            self.assertEqual(h.finish(), 0)

    def test_frontend_ready_shows_it_at_once_and_again_later(self):
        with Harness() as h:
            h.ctl("emit", event="frontend-ready", payload={"ignored": True})
            self.assertTrue(h.ctl("window", label="main")["visible"])
            h.ctl("emit", event="frontend-ready", payload=None)
            self.assertTrue(h.ctl("window", label="main")["visible"])
            self.assertEqual(h.finish(), 0)


class ReleaseSelfTest(unittest.TestCase):
    def test_ci_true_with_the_output_variable_runs_the_self_test_path(self):
        with Harness() as probe:
            output = os.path.join(probe.home, "self-test.json")
            probe.kill()
        with Harness(env={"CI": "true", "TAVO_RELEASE_INSTALL_SELF_TEST_OUTPUT": output}) as h:
            self.assertEqual(h.wait(), 101)
            # The build folder holds no assistant, so the install stops at once.
            self.assertIn("Failed to setup app: L'agente locale non è incluso in questa build "
                          "(cercato `tavo` nelle risorse dell'app).", h.stderr_lines)
            self.assertFalse(os.path.exists(output))

    def test_other_values_of_ci_run_the_ordinary_set_up(self):
        for value in ("TRUE", "1"):
            with self.subTest(value=value):
                with Harness(env={"CI": value, "TAVO_RELEASE_INSTALL_SELF_TEST_OUTPUT": "/nonexistent/x"}) as h:
                    self.assertTrue(h.ctl("window", label="main")["exists"])
                    self.assertEqual(h.finish(), 0)


def desktop_entry(home):
    return os.path.join(home, ".local", "share", "applications", IDENTIFIER + "-url-handler.desktop")


ASSOCIATION = "x-scheme-handler/veltrix-zephrin=" + IDENTIFIER + "-url-handler.desktop"


def mimeapps(home):
    return os.path.join(home, ".config", "mimeapps.list")


def no_programs_path(home):
    """A PATH that holds no program: the registration needs none."""
    folder = os.path.join(home, "no-programs")
    os.makedirs(folder, exist_ok=True)
    return {"PATH": folder}


class DeepLinkScheme(unittest.TestCase):
    def home(self):
        """A HOME that outlives the starts made in it."""
        folder = tempfile.TemporaryDirectory(prefix="zephrin-e2e-")
        self.addCleanup(folder.cleanup)
        return folder.name

    def test_the_scheme_is_registered_for_the_running_user_once_the_window_is_up(self):
        home = self.home()
        with Harness(home=home, env=no_programs_path(home)) as h:
            # The registration waits for the window, which the interface's ready shows.
            h.ctl("emit", event="frontend-ready", payload=None)
            wait_until(lambda: ASSOCIATION in read_text(mimeapps(h.home)), what="association in mimeapps.list")
            text = read_text(desktop_entry(h.home))
            self.assertIn("MimeType=x-scheme-handler/veltrix-zephrin;", text)
            self.assertIn(" %u\n", text)
            self.assertEqual(h.finish(), 0)

    def test_a_second_start_keeps_a_handler_the_user_chose_since(self):
        home = self.home()
        with Harness(home=home) as first:
            first.ctl("emit", event="frontend-ready", payload=None)
            wait_until(lambda: ASSOCIATION in read_text(mimeapps(home)), what="association in mimeapps.list")
            self.assertEqual(first.finish(), 0)
        chosen = "[Default Applications]\nx-scheme-handler/veltrix-zephrin=another-browser.desktop\n"
        with open(mimeapps(home), "w") as f:
            f.write(chosen)

        with Harness(home=home) as second:
            second.ctl("emit", event="frontend-ready", payload=None)
            # Time for a registration to start (half a second after the window is
            # shown), had it been needed; the exit waits for one that has.
            time.sleep(1.5)
            self.assertEqual(second.finish(), 0)
        self.assertEqual(read_text(mimeapps(home)), chosen)

        # Without its desktop entry the scheme is registered again.
        os.remove(desktop_entry(home))
        with Harness(home=home) as third:
            third.ctl("emit", event="frontend-ready", payload=None)
            wait_until(lambda: ASSOCIATION in read_text(mimeapps(home)), what="association registered again")
            self.assertTrue(os.path.exists(desktop_entry(home)))
            self.assertEqual(third.finish(), 0)

    def test_a_failed_registration_is_reported_and_the_start_goes_on(self):
        home = self.home()
        # A folder where the list should be: it can be neither read nor replaced.
        os.makedirs(mimeapps(home))
        with Harness(home=home) as h:
            self.assertTrue(h.ctl("window", label="main")["exists"])
            h.ctl("emit", event="frontend-ready", payload=None)
            line = h.wait_stderr("Failed to register deep link scheme: ")
            self.assertIn(mimeapps(home), line)
            self.assertTrue(h.ctl("window", label="main")["visible"])
            self.assertEqual(h.finish(), 0)


class Tray(unittest.TestCase):
    def test_without_a_tray_the_start_goes_on_and_says_so(self):
        with Harness(tray=False) as h:
            self.assertFalse(h.ctl("process_flags")["tray_available"])
            h.wait_stderr("tray unavailable, continuing without tray: ")
            with self.assertRaises(CallRejected):
                h.ctl("tray_click", item="Esci")
            self.assertEqual(h.finish(), 0)

    def test_with_a_tray_the_flag_is_set(self):
        with Harness(tray=True) as h:
            self.assertTrue(h.ctl("process_flags")["tray_available"])
            self.assertFalse([l for l in h.stderr_lines if l.startswith("tray unavailable")])
            self.assertEqual(h.finish(), 0)


class WindowCommands(unittest.TestCase):
    def test_icons_and_themes_only_answer(self):
        with Harness() as h:
            self.assertIs(h.call("supports_alternate_icons"), False)
            self.assertEqual(h.call("get_current_app_icon"), "default")
            self.assertIsNone(h.call("set_app_icon", {"brandId": "tavo"}))
            self.assertEqual(h.call("get_current_app_icon"), "default")
            self.assertIsNone(h.call("set_window_theme", {"theme": "anything at all"}))
            before = h.ctl("window", label="main")
            for rgb in ((0, 0, 0), (255, 255, 255)):
                self.assertIsNone(h.call("set_window_theme_color", dict(zip("rgb", rgb))))
            self.assertEqual(h.ctl("window", label="main"), before)
            for bad in (256, -1, 1.5, "1"):
                with self.subTest(r=bad):
                    with self.assertRaises(CallRejected):
                        h.call("set_window_theme_color", {"r": bad, "g": 0, "b": 0})
            with self.assertRaises(CallRejected):
                h.call("set_app_icon", {"brandId": 3})
            self.assertEqual(h.finish(), 0)

    def test_bottom_obstruction_follows_the_work_area_and_a_bottom_auto_hide_panel(self):
        cases = [
            ({}, 0),
            ({"client_bottom": 1000, "work_area_bottom": 1040}, 0),
            ({"client_bottom": 1080, "work_area_bottom": 1040}, 40),
            ({"client_bottom": 1080, "work_area_bottom": 1080,
              "auto_hide_panel": {"edge": "bottom", "top": 1032}}, 48),
            ({"client_bottom": 1080, "work_area_bottom": 1040,
              "auto_hide_panel": {"edge": "left", "top": 0}}, 40),
            ({"client_bottom": 1080, "work_area_bottom": 1080,
              "auto_hide_panel": {"edge": "top", "top": 0}}, 0),
            ({"client_bottom": 1080, "auto_hide_panel": {"edge": "right", "top": 0}}, 0),
        ]
        with Harness() as h:
            for geometry, expected in cases:
                with self.subTest(geometry=geometry):
                    h.ctl("geometry", label="main", **geometry)
                    self.assertEqual(h.call("window_bottom_obstruction"), expected)
            self.assertEqual(h.finish(), 0)

    def test_show_main_window_shows_without_focus_and_fails_once_main_is_gone(self):
        with Harness(tray=False) as h:
            self.assertIsNone(h.call("show_main_window"))
            state = h.ctl("window", label="main")
            self.assertTrue(state["visible"])
            self.assertFalse(state["focused"])
            h.ctl("create_window", label="tab-1")
            h.ctl("close", label="main")
            self.assertFalse(h.ctl("window", label="main")["exists"])
            with self.assertRaises(CallRejected) as refused:
                h.call("show_main_window", window="tab-1")
            self.assertEqual(str(refused.exception), "Main window not found")
            h.kill()

    def test_raise_window_to_front_matches_the_label_exactly(self):
        with Harness() as h:
            with self.assertRaises(CallRejected) as refused:
                h.call("raise_window_to_front", {"label": "Main"})
            self.assertEqual(str(refused.exception), "window Main not found")
            self.assertIsNone(h.call("raise_window_to_front", {"label": "main"}))
            state = h.ctl("window", label="main")
            self.assertTrue(state["visible"])
            self.assertTrue(state["focused"])
            self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main()
