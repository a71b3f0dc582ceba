"""The proxy commands through the harness, and the start-up line that follows them."""

import json
import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from harness import CallRejected, Harness, assert_other_commands_answer


class ProxyCommands(unittest.TestCase):
    def test_an_unknown_mode_is_refused_with_its_text(self):
        with Harness() as h:
            with self.assertRaises(CallRejected) as refused:
                h.call("set_proxy_settings", {"mode": "Manual"})
            self.assertEqual(str(refused.exception), "Modalità proxy sconosciuta: Manual")
            with self.assertRaises(CallRejected) as refused:
                h.call("set_proxy_settings", {"mode": "manual", "url": "socks5://h:1"})
            self.assertEqual(str(refused.exception), "Il proxy deve usare http:// o https://")
            self.assertEqual(h.finish(), 0)

    def test_a_manual_choice_is_stored_privately_and_reported_masked_at_the_next_start(self):
        with Harness() as first:
            home = first.home
            first.call("set_proxy_settings", {"mode": "manual", "url": " u:secret@127.0.0.1:3128/ ",
                                              "noProxy": "*.lan"})
            settings = first.call("get_proxy_settings")
            self.assertEqual(settings["mode"], "manual")
            self.assertEqual(first.finish(), 0)
            stored = os.path.join(home, ".config", "com.kestrelia.veltrix.zephrin", "proxy.json")
            self.assertEqual(stat.S_IMODE(os.stat(stored).st_mode), 0o600)
            with open(stored) as file:
                self.assertEqual(json.load(file)["mode"], "manual")

            with Harness(home=home) as second:
                line = second.wait_stderr("native_http proxy configured")
                self.assertIn("mode=manual", line)
                self.assertIn("http=http://***@127.0.0.1:3128", line)
                self.assertNotIn("secret", line)
                self.assertIn(".lan", line)
                state = second.ctl("window", label="main")
                self.assertIn("--proxy-server=", state["browser_args"] or "")
                self.assertEqual(second.finish(), 0)


def desktop_schema_missing():
    """Why the desktop's proxy settings cannot be given here, or None."""
    if shutil.which("gsettings") is None:
        return "the gsettings program is missing (Debian package libglib2.0-bin)"
    if subprocess.run(["gsettings", "list-keys", "org.gnome.system.proxy"], capture_output=True).returncode != 0:
        return "the desktop's proxy schema is missing (Debian package gsettings-desktop-schemas)"
    return None


class SystemProxyResolution(unittest.TestCase):
    def test_resolutions_waiting_on_libproxy_leave_file_commands_free(self):
        missing = desktop_schema_missing()
        if missing:
            self.skipTest(missing)
        # A desktop with a fixed proxy, and a libproxy that thinks for 4 s before it
        # answers "direct".
        programs = tempfile.mkdtemp(prefix="zephrin-libproxy-")
        self.addCleanup(shutil.rmtree, programs, ignore_errors=True)
        proxy = os.path.join(programs, "proxy")
        with open(proxy, "w") as script:
            script.write("#!/bin/sh\nread url\nsleep 4\necho direct://\n")
        os.chmod(proxy, stat.S_IRWXU)
        home = os.path.join(programs, "home")
        keyfile = os.path.join(home, ".config", "glib-2.0", "settings", "keyfile")
        os.makedirs(os.path.dirname(keyfile))
        with open(keyfile, "w") as out:
            out.write("[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='127.0.0.1'\nport=9\n")
        environment = {"PATH": programs + os.pathsep + os.environ.get("PATH", ""), "GSETTINGS_BACKEND": "keyfile"}
        with Harness(env=environment, home=home) as h:
            calls = 20
            ids = []
            for number in range(calls):
                call_id = h._new_id()
                h.send({"id": call_id, "cmd": "resolve_system_proxy",
                        "args": {"url": "http://127.0.0.%d:9/" % (number + 2)}})
                ids.append(call_id)
            time.sleep(1)
            assert_other_commands_answer(self, h, timeout=15)
            for number, call_id in enumerate(ids):
                key = json.dumps(call_id)
                answer = h._wait_for(lambda: h._answers.get(key), 20, "a resolution's answer")
                host = "127.0.0.%d" % (number + 2)
                self.assertEqual(answer.get("ok"), {"mode": "direct", "proxy": None, "source": "registry",
                                                    "detail": host + " esclusa dal proxy"}, answer)
            self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main()
