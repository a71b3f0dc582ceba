"""The program under a low descriptor limit: a start that cannot get the descriptors it
needs ends with status 101 and names the limit; at a limit it can start with, a burst
of calls is answered, each with its result or its error (none aborts the program), and
the program ends cleanly;
at the usual desktop limit, fetches hung on a silent server leave connections for a
healthy one, and a fetch that waits for one says so."""

import os
import resource
import shutil
import time
import unittest

from harness import Harness, serve_in_background
from healthy_server import HealthyServer
from silent_server import SilentServer

IDENTIFIER = "com.kestrelia.veltrix.zephrin"


def with_descriptors(soft):
    """A wrapper that starts the program with `soft` descriptors and the hard limit kept."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    hard_text = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
    return ["prlimit", f"--nofile={soft}:{hard_text}", "--"]


def fetch_args(url, connect_timeout=None):
    config = {"method": "GET", "url": url, "headers": []}
    if connect_timeout is not None:
        config["connectTimeout"] = connect_timeout
    return {"clientConfig": config}


class DescriptorLimits(unittest.TestCase):
    def setUp(self):
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit (util-linux) is missing")
        self.server = HealthyServer()
        self.base = serve_in_background(self.server)
        self.addCleanup(self.server.shutdown)

    def send_all(self, h, calls):
        ids = []
        for cmd, args in calls:
            call_id = h._new_id()
            h.send({"id": call_id, "cmd": cmd, "args": args})
            ids.append(call_id)
        return ids

    def answer(self, h, call_id, timeout=20):
        key = str(call_id)
        return h._wait_for(lambda: h._answers.get(key), timeout, f"answer to call {call_id}")

    def test_a_start_without_the_descriptors_it_needs_ends_with_status_101_naming_the_limit(self):
        for limit in (8, 12):
            with self.subTest(limit=limit), Harness(wrapper=with_descriptors(limit)) as h:
                code = h.wait(timeout=20)
                stderr = "\n".join(h.stderr_lines)
                self.assertEqual(code, 101, stderr)
                self.assertIn(f"the limit of {limit} open files for the process is reached", stderr)

    def test_a_burst_of_calls_under_a_low_limit_is_answered_and_the_program_ends_cleanly(self):
        # From a limit the start barely fits in (the first fetch then finds no descriptor
        # for the HTTP library) to one with room for a few at once.
        for limit in (21, 22, 32):
            with self.subTest(limit=limit), Harness(wrapper=with_descriptors(limit)) as h:
                first = h.call_raw("get_ssh_servers")
                if "ok" not in first:
                    # Too few for this machine's start: refused as such, never aborted.
                    code = h.wait(timeout=20)
                    stderr = "\n".join(h.stderr_lines)
                    self.assertEqual(code, 101, stderr)
                    self.assertIn(f"the limit of {limit} open files for the process is reached", stderr)
                    continue
                self.burst(h, rounds=3)
                # Once the burst is over, the client works, whatever the burst left it;
                # where the idle program leaves next to nothing, it says why it cannot.
                rid = h.call("plugin:http|fetch", fetch_args(f"{self.base}/after"))
                after = h.call_raw("plugin:http|fetch_send", {"rid": rid})
                if limit >= 32 or "ok" in after:
                    self.assertEqual(after.get("ok", {}).get("status"), 200, after)
                else:
                    self.assertIn("Too many open files", after.get("err", ""))
                code = h.finish(timeout=20)
                self.assertEqual(code, 0, "\n".join(h.stderr_lines))

    def burst(self, h, rounds):
        config = os.path.join(h.home, ".config", IDENTIFIER)
        os.makedirs(config, exist_ok=True)
        for number in range(rounds):
            rids = [self.answer(h, i) for i in self.send_all(
                h, [("plugin:http|fetch", fetch_args(f"{self.base}/{each}")) for each in range(12)])]
            # The saves first: the first round's fetches open the HTTP library while the
            # saves hold descriptors.
            calls = [("set_ssh_servers", {"servers": [{"name": f"s{number}{each}", "host": "h"}]})
                     for each in range(12)]
            calls += [("plugin:http|fetch_send", {"rid": rid["ok"]}) for rid in rids if "ok" in rid]
            calls += [("plugin:fs|exists", {"path": config}) for _ in range(12)]
            for call_id in self.send_all(h, calls):
                answer = self.answer(h, call_id)
                self.assertTrue("ok" in answer or "err" in answer, answer)

    def test_fetches_hung_on_a_silent_server_leave_connections_for_a_healthy_one(self):
        silent = SilentServer(backlog=512)
        self.addCleanup(silent.close)
        hung = 300
        with Harness(wrapper=with_descriptors(1024)) as h:
            rids = [self.answer(h, i)["ok"] for i in self.send_all(
                h, [("plugin:http|fetch", fetch_args(f"{silent.base}/{each}")) for each in range(hung)])]
            sends = self.send_all(h, [("plugin:http|fetch_send", {"rid": rid}) for rid in rids])
            # The silent server holds its share of the connections.
            for _ in range(64):
                self.assertTrue(silent.count.acquire(timeout=20))
            started = time.monotonic()
            rid = h.call("plugin:http|fetch", fetch_args(f"{self.base}/healthy", connect_timeout=10000))
            healthy = h.call_raw("plugin:http|fetch_send", {"rid": rid}, timeout=20)
            elapsed = time.monotonic() - started
            self.assertEqual(healthy.get("ok", {}).get("status"), 200, healthy)
            self.assertLess(elapsed, 1.0)
            # One more for the silent server waits for room, and says so when its limit ends it.
            rid = h.call("plugin:http|fetch", fetch_args(f"{silent.base}/waits", connect_timeout=500))
            waited = h.call_raw("plugin:http|fetch_send", {"rid": rid}, timeout=20)
            self.assertIn("waiting for a free connection: the program's limit of 64 open connections to ",
                          waited.get("err", ""))
            for call_id in self.send_all(h, [("plugin:http|fetch_cancel", {"rid": rid}) for rid in rids]):
                self.answer(h, call_id)
            for call_id in sends:
                self.answer(h, call_id)

    def test_a_host_without_a_connection_is_admitted_however_many_silent_hosts_hold_their_share(self):
        # At 256 descriptors the program holds at most 64 connections, and one host 16 of them.
        ceiling, share = 64, 16
        for hung in (2, 4, 8, 16):
            with self.subTest(hung=hung), Harness(wrapper=with_descriptors(256)) as h:
                silent = [SilentServer(backlog=share) for _ in range(hung)]
                for server in silent:
                    self.addCleanup(server.close)
                rids = [self.answer(h, i)["ok"] for i in self.send_all(
                    h, [("plugin:http|fetch", fetch_args(f"{server.base}/{each}"))
                        for server in silent for each in range(share)])]
                sends = self.send_all(h, [("plugin:http|fetch_send", {"rid": rid}) for rid in rids])
                # The first hosts hold their whole share, up to the ceiling.
                for server in silent[:ceiling // share]:
                    for _ in range(share):
                        self.assertTrue(server.count.acquire(timeout=20))
                rid = h.call("plugin:http|fetch", fetch_args(f"{self.base}/healthy", connect_timeout=1000))
                healthy = h.call_raw("plugin:http|fetch_send", {"rid": rid}, timeout=20)
                self.assertEqual(healthy.get("ok", {}).get("status"), 200, healthy)
                for call_id in self.send_all(h, [("plugin:http|fetch_cancel", {"rid": rid}) for rid in rids]):
                    self.answer(h, call_id)
                for call_id in sends:
                    self.answer(h, call_id)
                self.assertEqual(h.finish(timeout=20), 0, "\n".join(h.stderr_lines))


if __name__ == "__main__":
    unittest.main()
