"""The peer tunnel through the program: its commands, a Python peer on loopback (built
on Debian's python3-cryptography) and a loopback signalling service with STUN."""

import base64
import json
import os
import socket
import subprocess
import threading
import time
import unittest

from harness import CallRejected, Harness

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "fixtures")
PYTHON = "/usr/bin/python3"


def has_cryptography():
    return subprocess.run([PYTHON, "-c", "import cryptography"], capture_output=True).returncode == 0


class Fixture:
    """A fixture script: its first JSON line, then its events as they come."""

    def __init__(self, script, *args):
        self.process = subprocess.Popen([PYTHON, os.path.join(FIXTURES, script), *args],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.first = json.loads(self.process.stdout.readline())
        self.lines = []
        self.condition = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.condition:
                self.lines.append(json.loads(line))
                self.condition.notify_all()

    def wait_event(self, name, timeout=10):
        deadline = time.monotonic() + timeout
        with self.condition:
            while True:
                for index, line in enumerate(self.lines):
                    if line.get("event") == name:
                        return self.lines.pop(index)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s event from the fixture" % name)
                self.condition.wait(left)

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def own_keys(program):
    return program.call("tunnel_generate_keypair")


@unittest.skipUnless(has_cryptography(), "python3-cryptography for /usr/bin/python3 is needed")
class TunnelTest(unittest.TestCase):
    def setUp(self):
        self.peer = Fixture("tunnel_peer.py", "--report-data")
        self.service = Fixture("signalling_server.py")
        self.program = Harness(env={"ZEPHRIN_TUNNEL_STUN_SERVER": "127.0.0.1:%d" % self.service.first["stun_port"]})

    def tearDown(self):
        self.program.finish()
        self.peer.stop()
        self.service.stop()

    def config(self, **changes):
        keys = own_keys(self.program)
        config = {
            "local_proxy_port": 0,
            "private_key": keys["privateKey"],
            "public_key": keys["publicKey"],
            "peer_public_key": self.peer.first["public_key"],
            "peer_endpoint": "127.0.0.1:%d" % self.peer.first["port"],
            "auth_server_url": "http://127.0.0.1:%d" % self.service.first["http_port"],
            "organization_id": "org-1",
            "auth_token": "tok-e2e",
        }
        config.update(changes)
        return config

    def test_commands_answer_with_the_status_record_and_their_texts(self):
        self.assertEqual(self.program.call_raw("tunnel_get_status")["ok"], {
            "is_running": False, "local_proxy_addr": None, "peer_endpoint": None, "connected_since": None,
            "bytes_sent": 0, "bytes_received": 0, "last_handshake": None})
        with self.assertRaises(CallRejected) as refused:
            self.program.call("tunnel_start")
        self.assertEqual(str(refused.exception), "Tunnel not configured")
        for command in ("tunnel_discover_peers", "tunnel_register_peer"):
            with self.assertRaises(CallRejected) as refused:
                self.program.call(command, {"peerId": "p"})
            self.assertEqual(str(refused.exception), "Not configured")

        first, second = own_keys(self.program), own_keys(self.program)
        self.assertEqual(list(first), ["privateKey", "publicKey"])
        self.assertNotEqual(first, second)
        self.assertEqual(len(base64.b64decode(first["publicKey"], validate=True)), 32)

        config = self.config(extra="ignored")
        self.assertIsNone(self.program.call("tunnel_configure", {"config": config}))
        del config["auth_token"]
        with self.assertRaises(CallRejected) as refused:
            self.program.call("tunnel_configure", {"config": config})
        self.assertTrue(str(refused.exception).startswith("invalid args `config` for command `tunnel_configure`: "))

        self.program.call("tunnel_configure", {"config": self.config(private_key="abc!" + "A" * 40)})
        with self.assertRaises(CallRejected) as refused:
            self.program.call("tunnel_start")
        self.assertEqual(str(refused.exception), "Invalid private key: Invalid symbol 33, offset 3.")
        self.program.call("tunnel_configure", {"config": self.config(peer_endpoint="peer.example:1")})
        with self.assertRaises(CallRejected) as refused:
            self.program.call("tunnel_start")
        self.assertEqual(str(refused.exception), "Invalid peer endpoint: invalid socket address syntax")

        with self.assertRaises(CallRejected) as refused:
            self.program.call("tunnel_connect_to_peer", {"authServerUrl": "http://127.0.0.1:9", "authToken": "t",
                                                         "organizationId": "o", "targetPeerId": "p",
                                                         "localProxyPort": 70000})
        self.assertTrue(str(refused.exception).startswith("invalid args `localProxyPort`"))

    def test_bytes_cross_the_tunnel_and_the_keepalive_follows_25_seconds_after_the_start(self):
        self.program.call("tunnel_configure", {"config": self.config()})
        address = self.program.call("tunnel_start")
        started = time.monotonic()
        status = self.program.call("tunnel_get_status")
        self.assertTrue(status["is_running"])
        self.assertEqual(status["local_proxy_addr"], address)
        host, port = address.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=5) as client:
            client.sendall(b"abc")
            datagram = self.peer.wait_event("datagram")
            self.assertEqual(datagram["size"], 35)
            self.assertEqual(base64.b64decode(datagram["data"]), b"abc")
            self.peer.process.stdin.write(json.dumps({"cmd": "send", "data": base64.b64encode(b"back").decode()}) + "\n")
            self.peer.process.stdin.flush()
            self.assertEqual(client.recv(4), b"back")
        # The one real-time wait: the first keepalive of the program's own clock.
        keepalive = self.peer.wait_event("keepalive", timeout=40)
        self.assertGreaterEqual(keepalive["at"] - started, 24)
        self.assertEqual(self.program.call("tunnel_get_status")["bytes_sent"], 3)
        self.assertIsNone(self.program.call("tunnel_stop"))
        status = self.program.call("tunnel_get_status")
        self.assertFalse(status["is_running"])
        self.assertIsNone(status["local_proxy_addr"])
        self.assertEqual(status["bytes_received"], 4)

    def test_peers_are_listed_and_the_program_registers_with_its_discovered_endpoint(self):
        self.program.call("tunnel_configure", {"config": self.config()})
        self.assertEqual(self.program.call("tunnel_discover_peers"), [])
        request = self.service.wait_event("request")
        self.assertEqual(request["path"], "/api/signaling/peers?organizationId=org-1")
        self.assertEqual(request["authorization"], "Bearer tok-e2e")
        self.assertIsNone(self.program.call("tunnel_register_peer", {"peerId": "desk"}))
        stun = self.service.wait_event("stun")
        self.assertTrue(stun["hex"].startswith("000100002112a442"))
        body = json.loads(self.service.wait_event("request")["body"])
        self.assertEqual(list(body), ["endpoint", "organizationId", "peerId", "publicKey"])
        self.assertEqual(body["endpoint"], stun["from"])


if __name__ == "__main__":
    unittest.main()
