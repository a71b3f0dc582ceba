"""Fetches of names that a silent name server never answers, sent and cancelled by the
thousand: the program holds a bounded number of threads and descriptors, answers each
cancelled fetch at once, and a fetch to a healthy server and a file check keep answering
within a second throughout, also when its server is named in /etc/hosts. The program runs
in a mount namespace whose /etc/resolv.conf names a UDP socket of the test on loopback that
never reads a query, and whose /etc/hosts names the healthy server."""

import os
import time
import unittest

from harness import Harness, assert_other_commands_answer, serve_in_background
from healthy_server import HealthyServer
from name_server_namespace import name_server_namespace

# A loopback address of its own, so that the silent server takes port 53 on it whatever
# else listens on this machine's loopback.
SILENT_NAME_SERVER = "127.53.0.1"
ROUNDS = 60
EACH_ROUND = 200


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


class NameLookups(unittest.TestCase):
    def setUp(self):
        wrapper = name_server_namespace(self, SILENT_NAME_SERVER, f"nameserver {SILENT_NAME_SERVER}\n",
                                        "127.0.0.1 localhost\n127.0.0.1 healthy.zephrin.test\n")
        self.server = HealthyServer()
        self.base = serve_in_background(self.server)
        self.addCleanup(self.server.shutdown)
        self.h = Harness(wrapper=wrapper)
        self.addCleanup(self.h.finish)

    def calls(self, cmd, args_list):
        """Sends every call at once; the ids, in order, to wait on."""
        ids = []
        for args in args_list:
            call_id = self.h._new_id()
            self.h.send({"id": call_id, "cmd": cmd, "args": args})
            ids.append(call_id)
        return ids

    def answer(self, call_id, timeout=20):
        key = str(call_id)
        return self.h._wait_for(lambda: self.h._answers.get(key), timeout, f"answer to call {call_id}")

    def fetch(self, url):
        return {"clientConfig": {"method": "GET", "url": url, "headers": []}}

    def test_fetches_cancelled_against_a_silent_name_server_hold_nothing_and_stop_nothing_else(self):
        pid = self.h.process.pid
        # The program's own threads and descriptors, once a fetch has made them.
        rid = self.h.call("plugin:http|fetch", self.fetch(f"{self.base}/"))
        self.h.call("plugin:http|fetch_send", {"rid": rid})
        threads_before = status_field(pid, "Threads")
        descriptors_before = len(os.listdir(f"/proc/{pid}/fd"))
        peak_threads, peak_descriptors, slowest = threads_before, descriptors_before, 0.0
        for number in range(ROUNDS):
            names = [f"http://never{number * EACH_ROUND + each}.zephrin.test/" for each in range(EACH_ROUND)]
            rids = [self.answer(i)["ok"] for i in self.calls("plugin:http|fetch", [self.fetch(n) for n in names])]
            sends = self.calls("plugin:http|fetch_send", [{"rid": rid} for rid in rids])
            # The healthy server by its address and by its name in /etc/hosts.
            for base in (self.base, self.base.replace("127.0.0.1", "healthy.zephrin.test")):
                started = time.monotonic()
                rid = self.h.call("plugin:http|fetch", self.fetch(f"{base}/"))
                healthy = self.h.call("plugin:http|fetch_send", {"rid": rid})
                slowest = max(slowest, time.monotonic() - started)
                self.assertEqual(healthy["status"], 200)
            peak_threads = max(peak_threads, status_field(pid, "Threads"))
            peak_descriptors = max(peak_descriptors, len(os.listdir(f"/proc/{pid}/fd")))
            if number % 20 == 0:
                assert_other_commands_answer(self, self.h, timeout=5)
            cancels = self.calls("plugin:http|fetch_cancel", [{"rid": rid} for rid in rids])
            cancel_started = time.monotonic()
            for call_id in cancels + sends:
                self.answer(call_id, timeout=5)
            # Every cancelled fetch is answered at once.
            self.assertLess(time.monotonic() - cancel_started, 2.0, f"round {number}")
        self.assertLess(slowest, 1.0)
        self.assertLessEqual(peak_threads, threads_before + 4)
        self.assertLessEqual(peak_descriptors, descriptors_before + 64)
        assert_other_commands_answer(self, self.h, timeout=5)


if __name__ == "__main__":
    unittest.main()
