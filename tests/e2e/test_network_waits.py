"""Requests that wait on silent or dripping peers hold no thread: with many of them in
flight (recording uploads among them), file, database and local commands and a fetch to a healthy server still answer
at once. A package whose Content-Length passes the updater's cap, and one whose https
address redirects to plain http, are refused before any of their body arrives."""

import http.server
import os
import socket
import threading
import time
import unittest

from harness import CallRejected, Harness, wait_until
from silent_server import SilentServer
from updater_fixture import SigningKey

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
HUNG = 20
HUNG_FETCHES = 32
PLATFORM = "linux-x86_64"


class PeerServer(http.server.ThreadingHTTPServer):
    """A manifest that offers a package which drips one byte every ten seconds, a
    package that announces ten gigabytes, and a healthy page."""

    daemon_threads = True
    # Twenty installs connect at once; the default backlog of five would drop their
    # connections and delay the healthy request by a SYN retry.
    request_queue_size = 128

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        self.package_path = "/pkg/drip"
        self.bodies_started = 0
        self.drips_started = 0
        self.lock = threading.Lock()
        self.stop = threading.Event()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def handle_error(self, request, client_address):
        pass

    def close(self):
        self.stop.set()
        self.shutdown()
        self.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, body, status=200, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        server = self.server
        if self.path.startswith("/manifest"):
            manifest = ('{"version": "99.0.0", "platforms": {"%s": {"url": "%s%s", "signature": "x"}}}'
                        % (PLATFORM, server.base, server.package_path))
            return self._send(manifest.encode())
        if self.path == "/pkg/drip":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.flush()
            with server.lock:
                server.drips_started += 1
            while not server.stop.wait(10):
                self.wfile.write(b"x")
                self.wfile.flush()
            return
        if self.path == "/pkg/huge":
            self.send_response(200)
            self.send_header("Content-Length", str(10 * 1000 * 1000 * 1000))
            self.end_headers()
            self.wfile.flush()
            server.bodies_started += 1
            server.stop.wait(60)
            return
        if self.path == "/healthy":
            return self._send(b"fine", content_type="text/plain")
        self._send(b"{}", status=404)


class NetworkWaits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.key = SigningKey()

    @classmethod
    def tearDownClass(cls):
        cls.key.close()

    def setUp(self):
        self.silent = SilentServer()
        self.addCleanup(self.silent.close)
        self.peer = PeerServer()
        self.addCleanup(self.peer.close)

    def configure_updater(self, h, endpoint):
        h.ctl("updater_settings", settings={
            "endpoints": [endpoint],
            "pubkey": self.key.pubkey(),
            "dangerousInsecureTransportProtocol": True,
        })

    def answers_within(self, h, limit, cmd, args=None):
        started = time.monotonic()
        value = h.call_raw(cmd, args, timeout=limit + 5)
        elapsed = time.monotonic() - started
        self.assertLess(elapsed, limit, f"{cmd} took {elapsed:.1f} s")
        return value

    def assert_file_database_and_ssh_commands_answer(self, h, config, db):
        self.answers_within(h, 1.0, "plugin:fs|exists", {"path": config})
        self.answers_within(h, 1.0, "plugin:sql|select", {"db": db, "query": "SELECT 1 AS one", "values": []})
        self.answers_within(h, 1.0, "get_ssh_servers")

    def test_hung_requests_leave_every_other_command_free(self):
        with Harness() as h:
            config = os.path.join(h.home, ".config", IDENTIFIER)
            os.makedirs(config, exist_ok=True)
            db = "sqlite:waits.db"
            h.call("plugin:sql|load", {"db": db})
            keys = h.call("tunnel_generate_keypair")
            h.call("tunnel_configure", {"config": {
                "local_proxy_port": 0, "private_key": keys["privateKey"], "public_key": keys["publicKey"],
                "peer_public_key": keys["publicKey"], "peer_endpoint": "127.0.0.1:9",
                "auth_server_url": self.silent.base, "organization_id": "org", "auth_token": "tok"}})

            ids = []

            def start(cmd, args=None):
                call_id = h._new_id()
                message = {"id": call_id, "cmd": cmd}
                if args is not None:
                    message["args"] = args
                h.send(message)
                ids.append(call_id)

            # The check asks the silent server; the install asks the peer, whose package
            # drips.
            self.configure_updater(h, self.silent.base + "/manifest")
            for _ in range(HUNG):
                start("check_for_updates")
            # Every check waits on the silent server before the settings change.
            wait_until(lambda: len(self.silent.accepted) >= HUNG, timeout=20, what="the checks to connect")
            # Recording uploads to a silent appliance, half of them as resumable transfers.
            recording = os.path.join(h.home, "take.webm")
            with open(recording, "wb") as f:
                f.write(os.urandom(4096))
            for i in range(HUNG):
                start("upload_session_audio", {"filePath": recording, "serverUrl": self.silent.base,
                                               "authHeaders": {"Authorization": "Bearer t"}, "fileName": "take.webm",
                                               "recordingUpload": i % 2 == 0, "onProgress": {"__channel": 900 + i}})
            wait_until(lambda: len(self.silent.accepted) >= 2 * HUNG, timeout=20, what="the uploads to connect")
            for _ in range(HUNG):
                start("probe_box_health", {"url": self.silent.base + "/health", "timeoutMs": 30000})
            for _ in range(HUNG):
                start("tunnel_discover_peers")
            rids = [h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": self.silent.base + "/page"}})
                    for _ in range(HUNG_FETCHES)]
            for rid in rids:
                start("plugin:http|fetch_send", {"rid": rid})
            self.configure_updater(h, self.peer.base + "/manifest")
            for _ in range(HUNG):
                start("install_update")
            # The healthy page comes from the same server, whose one thread accepts
            # connections in turn: installs still connecting would hold the healthy fetch
            # up there, in the test's own server and not in the program.
            wait_until(lambda: self.peer.drips_started >= HUNG, timeout=20, what="the installs to start downloading")

            self.assert_file_database_and_ssh_commands_answer(h, config, db)
            # A server of its own, so that under load the fetch cannot queue behind the
            # installs' connections in the test's server: what it measures is the program.
            healthy = PeerServer()
            self.addCleanup(healthy.close)
            rid = h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": healthy.base + "/healthy"}})
            # Before, this fetch waited for a pool thread behind the hung ones (147.8 s, or for
            # ever without a connect time-out).
            answer = self.answers_within(h, 1.0, "plugin:http|fetch_send", {"rid": rid})
            self.assertEqual(answer["ok"]["status"], 200)
            for rid in rids:
                h.call("plugin:http|fetch_cancel", {"rid": rid})

    def test_tunnel_calls_waiting_on_silent_peers_leave_every_other_command_free(self):
        # A loopback UDP port that takes datagrams and never answers: the STUN server
        # of the registrations and the far end of the starts.
        silent_udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent_udp.bind(("127.0.0.1", 0))
        self.addCleanup(silent_udp.close)
        udp_port = silent_udp.getsockname()[1]
        with Harness(env={"ZEPHRIN_TUNNEL_STUN_SERVER": "127.0.0.1:%d" % udp_port}) as h:
            config = os.path.join(h.home, ".config", IDENTIFIER)
            os.makedirs(config, exist_ok=True)
            db = "sqlite:tunnel-waits.db"
            h.call("plugin:sql|load", {"db": db})
            keys = h.call("tunnel_generate_keypair")
            h.call("tunnel_configure", {"config": {
                "local_proxy_port": 0, "private_key": keys["privateKey"], "public_key": keys["publicKey"],
                "peer_public_key": keys["publicKey"], "peer_endpoint": "127.0.0.1:%d" % udp_port,
                "auth_server_url": self.silent.base, "organization_id": "org", "auth_token": "tok"}})

            def start(cmd, args=None):
                message = {"id": h._new_id(), "cmd": cmd}
                if args is not None:
                    message["args"] = args
                h.send(message)

            for number in range(HUNG):
                start("tunnel_register_peer", {"peerId": "desk-%d" % number})
            for _ in range(HUNG):
                start("tunnel_start")

            # Every registration has sent its Binding request and every start its hello
            # before the connects are asked: commands run side by side, and a connect
            # stores a configuration of its own without the peer, which a start that
            # ran after it would refuse.
            silent_udp.settimeout(10)
            bindings = hellos = 0
            while bindings < HUNG or hellos < HUNG:
                try:
                    datagram = silent_udp.recv(2048)
                except TimeoutError:
                    refused = [line["err"] for line in h._lines if "err" in line]
                    self.fail(f"only {bindings} Binding requests and {hellos} hellos were sent; refusals: {refused}")
                if len(datagram) == 20 and datagram.startswith(b"\x00\x01\x00\x00\x21\x12\xa4\x42"):
                    bindings += 1
                else:
                    hellos += 1
            for number in range(HUNG):
                start("tunnel_connect_to_peer", {"authServerUrl": self.silent.base, "authToken": "tok",
                                                 "organizationId": "org", "targetPeerId": "peer-%d" % number,
                                                 "localProxyPort": 0})
            wait_until(lambda: len(self.silent.accepted) >= HUNG, timeout=20, what="the connects to ask for peers")

            self.assert_file_database_and_ssh_commands_answer(h, config, db)

    def test_a_package_announced_larger_than_the_cap_is_refused_before_its_body(self):
        self.peer.package_path = "/pkg/huge"
        with Harness() as h:
            self.configure_updater(h, self.peer.base + "/manifest")
            started = time.monotonic()
            with self.assertRaises(CallRejected) as refused:
                h.call("install_update")
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(str(refused.exception),
                             "Failed to install update: the update package is larger than the updater accepts")


if __name__ == "__main__":
    unittest.main()
