"""The proxy commands through the harness, and the start-up line that follows them."""

import json
import os
import stat
import unittest

from harness import CallRejected, Harness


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


if __name__ == "__main__":
    unittest.main()
