"""A host name whose look-up never ends holds up nothing else: the request that asked
for it ends at its own time limit or cancel, and every other request goes on meanwhile.

The program runs in a network namespace the test makes, whose resolver file names a
name server in that namespace that reads every query and never answers (each look-up
then takes the resolver's ten seconds: two attempts of five). A healthy HTTP server
listens on the namespace's loopback. Without the right to make namespaces the tests
skip and say so.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Harness
from test_discovery import Namespaces, namespaces_refused, program_binary_in

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
NEVER_RESOLVED = "appliance.zephrin-test.invalid"

# A name server that swallows every query, and an HTTP server that answers at once;
# prints the HTTP port once both listen.
PEERS = r"""
import http.server, socket, sys, threading

dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
dns.bind(("127.0.0.1", 53))

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        body = b'{"healthy": true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
while True:
    dns.recvfrom(4096)
"""


class UnresolvedNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        refused = namespaces_refused()
        if refused:
            raise unittest.SkipTest(refused)
        cls.spaces = Namespaces()
        cls.folder = tempfile.mkdtemp(prefix="zephrin-dns-silent-")
        cls.peers = None
        try:
            cls.namespace = cls.spaces.add("silentdns")
            cls.resolv = os.path.join(cls.folder, "resolv.conf")
            with open(cls.resolv, "w") as out:
                out.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n")
            cls.peers = subprocess.Popen(["ip", "netns", "exec", cls.namespace, PYTHON, "-c", PEERS],
                                         stdout=subprocess.PIPE, text=True)
            cls.healthy = "http://127.0.0.1:%d/health" % int(cls.peers.stdout.readline())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.peers:
            cls.peers.kill()
            cls.peers.wait()
            cls.peers.stdout.close()
        cls.spaces.remove()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def program(self):
        with program_binary_in(self.namespace, self.resolv):
            return Harness()

    def start_fetch(self, h, url, timeout_ms=None):
        """Opens a request and asks for its head; returns the rid and the id of the
        call that answers with the head."""
        config = {"method": "GET", "url": url, "headers": []}
        if timeout_ms is not None:
            config["connectTimeout"] = timeout_ms
        rid = h.call("plugin:http|fetch", {"clientConfig": config})
        call_id = h._new_id()
        h.send({"id": call_id, "cmd": "plugin:http|fetch_send", "args": {"rid": rid}})
        return rid, call_id

    def answer(self, h, call_id, timeout=30):
        return h._wait_for(lambda: h._answers.get(str(call_id)), timeout, "answer to fetch_send")

    def assert_healthy_fetch_answers(self, h, within):
        started = time.monotonic()
        _, call_id = self.start_fetch(h, self.healthy)
        answer = self.answer(h, call_id)
        elapsed = time.monotonic() - started
        self.assertEqual(answer.get("ok", {}).get("status"), 200, answer)
        self.assertLess(elapsed, within, "the healthy fetch took %.2f s" % elapsed)

    def test_a_fetch_past_its_time_limit_ends_then_and_holds_no_other_request(self):
        with self.program() as h:
            self.assert_healthy_fetch_answers(h, within=5)
            started = time.monotonic()
            _, call_id = self.start_fetch(h, "http://%s/status" % NEVER_RESOLVED, timeout_ms=1000)
            answer = self.answer(h, call_id)
            elapsed = time.monotonic() - started
            self.assertTrue(answer.get("err", "").startswith("Request timed out"), answer)
            self.assertLess(elapsed, 1.5, "the fetch answered after %.2f s" % elapsed)
            self.assert_healthy_fetch_answers(h, within=1)

    def test_a_probe_past_its_time_limit_ends_then_and_holds_no_other_request(self):
        with self.program() as h:
            self.assert_healthy_fetch_answers(h, within=5)
            started = time.monotonic()
            result = h.call("probe_box_health", {"url": "http://%s/health" % NEVER_RESOLVED, "timeoutMs": 1000})
            elapsed = time.monotonic() - started
            self.assertEqual(result["errorCode"], "timeout", result)
            self.assertLess(elapsed, 1.5, "the probe answered after %.2f s" % elapsed)
            self.assert_healthy_fetch_answers(h, within=1)

    def test_cancelled_fetches_end_at_once_while_their_names_are_still_looked_up(self):
        with self.program() as h:
            self.assert_healthy_fetch_answers(h, within=5)
            pending = [self.start_fetch(h, "http://%s/item/%d" % (NEVER_RESOLVED, n)) for n in range(10)]
            # Every look-up has started and waits on the silent name server.
            time.sleep(0.5)
            for rid, call_id in pending:
                started = time.monotonic()
                h.call("plugin:http|fetch_cancel", {"rid": rid})
                answer = self.answer(h, call_id)
                elapsed = time.monotonic() - started
                self.assertEqual(answer.get("err"), "Request cancelled", answer)
                self.assertLess(elapsed, 0.1, "a cancel answered after %.2f s" % elapsed)
            self.assert_healthy_fetch_answers(h, within=1)


if __name__ == "__main__":
    unittest.main()
