"""The name servers are asked as /etc/resolv.conf's options say: with `timeout:1
attempts:1` and a first server that never answers, the second answers the fetch within a
second or two, not after five; a proxy whose name no server knows fails naming the proxy;
with `rotate`, the servers take the look-ups in turn as glibc's own getaddrinfo gives
them out. The program runs in a mount namespace whose /etc/resolv.conf names two UDP
sockets of the test on loopback addresses of their own."""

import socket
import sys
import struct
import subprocess
import threading
import time
import unittest

from harness import Harness, serve_in_background
from healthy_server import HealthyServer
from name_server_namespace import name_server_namespace

SILENT_NAME_SERVER = "127.53.0.2"
ANSWERING_NAME_SERVER = "127.53.0.3"
KNOWN_NAME = "healthy.zephrin.test"
ROTATING_NAME_SERVERS = ("127.53.0.4", "127.53.0.5")


class AnsweringNameServer:
    """Answers A queries for KNOWN_NAME with 127.0.0.1, any other A or AAAA query with
    no address (NXDOMAIN for other names), and never a query for a name that begins with
    "silent"; notes when each query came."""

    def __init__(self, address, known=lambda name: name == KNOWN_NAME):
        self.known = known
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((address, 53))
        self.queries = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                query, peer = self.socket.recvfrom(512)
            except OSError:
                return
            if len(query) < 12:
                continue
            at, labels = 12, []
            while at < len(query) and query[at] != 0:
                labels.append(query[at + 1:at + 1 + query[at]].decode("ascii", "replace"))
                at += query[at] + 1
            if at + 5 > len(query):
                continue
            name = ".".join(labels).lower()
            qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
            self.queries.append((time.monotonic(), name, qtype))
            if name.startswith("silent"):
                continue
            known = self.known(name)
            flags = 0x8180 if known else 0x8183
            answers = 1 if known and qtype == 1 else 0
            reply = query[:2] + struct.pack(">HHHHH", flags, 1, answers, 0, 0) + query[12:at + 5]
            if answers:
                reply += struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
            self.socket.sendto(reply, peer)

    def close(self):
        self.socket.close()


class NameServerOptions(unittest.TestCase):
    def setUp(self):
        self.wrapper = name_server_namespace(
            self, SILENT_NAME_SERVER,
            f"nameserver {SILENT_NAME_SERVER}\nnameserver {ANSWERING_NAME_SERVER}\noptions timeout:1 attempts:1\n",
            "127.0.0.1 localhost\n")
        self.answering = AnsweringNameServer(ANSWERING_NAME_SERVER)
        self.addCleanup(self.answering.close)
        self.server = HealthyServer()
        self.base = serve_in_background(self.server)
        self.addCleanup(self.server.shutdown)

    def fetch(self, h, url, connect_timeout=None):
        config = {"method": "GET", "url": url, "headers": []}
        if connect_timeout is not None:
            config["connectTimeout"] = connect_timeout
        rid = h.call("plugin:http|fetch", {"clientConfig": config})
        return h.call_raw("plugin:http|fetch_send", {"rid": rid}, timeout=30)

    def test_a_silent_first_server_is_left_after_the_timeout_resolv_conf_gives(self):
        with Harness(wrapper=self.wrapper) as h:
            started = time.monotonic()
            answer = self.fetch(h, self.base.replace("127.0.0.1", KNOWN_NAME) + "/")
            elapsed = time.monotonic() - started
            self.assertEqual(answer.get("ok", {}).get("status"), 200, answer)
            # One second on the silent server, then the second one answers (c-ares's own
            # wait is five seconds).
            self.assertLess(elapsed, 3.5)
            self.assertTrue(self.answering.queries)

    def test_a_proxy_whose_name_does_not_resolve_is_named_as_the_proxy(self):
        cases = [
            ("unknown.zephrin.test", None, "Could not resolve proxy: unknown.zephrin.test"),
            # No server answers within the fetch's limit: the proxy's name, not the server.
            ("silent-proxy.zephrin.test", 800, "Could not resolve proxy: silent-proxy.zephrin.test"),
        ]
        for proxy, limit, expected in cases:
            with self.subTest(proxy=proxy), \
                    Harness(wrapper=self.wrapper, env={"HTTP_PROXY": f"http://{proxy}:3128"}) as h:
                answer = self.fetch(h, f"{self.base}/", connect_timeout=limit)
                self.assertIn(expected, answer.get("err", ""), answer)


class RotatingNameServers(unittest.TestCase):
    """`options rotate` with two name servers that answer every name of the test."""

    NAMES = [f"turn{each}.zephrin.test" for each in range(6)]

    def setUp(self):
        first, second = ROTATING_NAME_SERVERS
        self.wrapper = name_server_namespace(
            self, SILENT_NAME_SERVER,
            f"nameserver {first}\nnameserver {second}\noptions rotate timeout:1 attempts:1\n",
            "127.0.0.1 localhost\n")
        self.servers = [AnsweringNameServer(address, known=lambda name: name.startswith("turn"))
                        for address in ROTATING_NAME_SERVERS]
        for server in self.servers:
            self.addCleanup(server.close)
        self.server = HealthyServer()
        self.base = serve_in_background(self.server)
        self.addCleanup(self.server.shutdown)

    def turns(self):
        """For each name, in order, the one server that was asked about it (both
        families), and forgets what the servers were asked."""
        asked = {}
        for index, server in enumerate(self.servers):
            for _, name, qtype in server.queries:
                if name in self.NAMES:
                    asked.setdefault(name, set()).add((index, qtype))
            server.queries.clear()
        turns = []
        for name in self.NAMES:
            servers = {index for index, _ in asked.get(name, ())}
            families = {qtype for _, qtype in asked.get(name, ())}
            self.assertEqual(len(servers), 1, f"{name} went to servers {sorted(servers)}")
            self.assertEqual(families, {1, 28}, f"{name} was asked for {sorted(families)}")
            turns.append(servers.pop())
        return turns

    def test_the_servers_take_the_look_ups_in_turn_as_glibc_gives_them(self):
        code = ("import socket, sys\n"
                "for name in sys.argv[1:]:\n"
                "    socket.getaddrinfo(name, 80, type=socket.SOCK_STREAM)\n")
        subprocess.run(self.wrapper + [sys.executable, "-c", code] + self.NAMES, check=True, timeout=60)
        glibc = self.turns()
        with Harness(wrapper=self.wrapper) as h:
            for name in self.NAMES:
                config = {"method": "GET", "url": self.base.replace("127.0.0.1", name) + "/", "headers": []}
                rid = h.call("plugin:http|fetch", {"clientConfig": config})
                answer = h.call_raw("plugin:http|fetch_send", {"rid": rid}, timeout=30)
                self.assertEqual(answer.get("ok", {}).get("status"), 200, answer)
        ours = self.turns()
        # Each begins at a server of its own choosing; from there, the same steps.
        count = len(self.servers)
        steps = lambda turns: [(after - before) % count for before, after in zip(turns, turns[1:])]
        self.assertEqual(steps(ours), steps(glibc), f"ours {ours}, glibc's {glibc}")


if __name__ == "__main__":
    unittest.main()
