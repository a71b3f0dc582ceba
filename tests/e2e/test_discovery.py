"""Appliance discovery and the health probe through the program.

Discovery runs in network namespaces that the tests create and remove themselves: the
program in one, a Python multicast DNS responder in another, joined by a veth pair.
Nothing here touches the machine's own interfaces. Without the right to make
namespaces the namespace tests skip and say so.
"""

import contextlib
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import time
import unittest

import harness
from authority import make_authority
from harness import CallRejected, Harness, assert_other_commands_answer

HERE = os.path.dirname(os.path.abspath(__file__))
RESPONDER = os.path.join(HERE, "mdns_responder.py")
PROBE_SERVER = os.path.join(HERE, "..", "core", "discovery", "fixtures", "probe_server.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
TAG = "zd%d" % (os.getpid() % 100000)

# The 37 bytes of the question after its id.
QUERY_TAIL = bytes.fromhex("0000" "0001" "0000" "0000" "0000") + b"\x08_veltrix\x04_tcp\x05local\x00" + bytes.fromhex(
    "000c" "0001")


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def namespaces_refused():
    """Why namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    if shutil.which("ip") is None or shutil.which("unshare") is None:
        return "iproute2 (ip) and util-linux (unshare) are needed"
    name = TAG + "probe"
    result = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if result.returncode != 0:
        return "cannot make a network namespace: " + result.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return None


class Namespaces:
    """Namespaces made for one test class, removed with everything in them."""

    def __init__(self):
        self.names = []

    def add(self, suffix):
        name = TAG + suffix
        ip("netns", "add", name)
        self.names.append(name)
        ip("-n", name, "link", "set", "lo", "up")
        return name

    def remove(self):
        for name in self.names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


@contextlib.contextmanager
def program_binary_in(namespace, resolv_conf=None):
    """Makes the harness start the program inside `namespace`, with its own resolver
    file when one is given (bound over /etc/resolv.conf in a private mount namespace)."""
    real = os.path.abspath(harness.BINARY)
    folder = tempfile.mkdtemp(prefix="zephrin-ns-")
    wrapper = os.path.join(folder, "zephrin-in-" + namespace)
    with open(wrapper, "w") as out:
        out.write("#!/bin/sh\n")
        if resolv_conf:
            out.write('exec unshare -m --propagation private sh -c '
                      '\'mount --bind "$0" /etc/resolv.conf && exec ip netns exec "$@"\' '
                      f'"{resolv_conf}" "{namespace}" "{real}" "$@"\n')
        else:
            out.write(f'exec ip netns exec "{namespace}" "{real}" "$@"\n')
    os.chmod(wrapper, stat.S_IRWXU)
    saved = harness.BINARY
    harness.BINARY = wrapper
    try:
        yield
    finally:
        harness.BINARY = saved
        shutil.rmtree(folder, ignore_errors=True)


class Responder:
    """mdns_responder.py in a namespace, answering with one scenario."""

    def __init__(self, namespace, interface, replies):
        self.folder = tempfile.mkdtemp(prefix="zephrin-mdns-")
        self.log = os.path.join(self.folder, "queries.jsonl")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", namespace, PYTHON, RESPONDER, interface, self.log,
             json.dumps({"replies": replies})],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline().strip() == "ready"

    def queries(self, at_least=0):
        """The queries logged so far; waits up to 5 s for `at_least` of them, since a
        call that does not listen may end before the last one has been logged."""
        deadline = time.monotonic() + 5
        while True:
            logged = []
            if os.path.exists(self.log):
                with open(self.log) as lines:
                    logged = [json.loads(line) for line in lines if line.endswith("\n")]
            if len(logged) >= at_least or time.monotonic() > deadline:
                return logged
            time.sleep(0.05)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def box(host="box-1.local", port=8443, name="Box-1", addresses=("10.77.0.2",)):
    return {"name": name, "host": host, "port": port, "addresses": list(addresses),
            "interfaces": [TAG + "a0"], "localAddresses": ["10.77.0.1", "10.77.0.11"]}


class LanDiscovery(unittest.TestCase):
    """The program in namespace "a" with 10.77.0.1, 10.77.0.11 and fe80::a on its end of
    the veth pair; the responder in "b" with 10.77.0.2, fe80::b, and 10.88.0.2, which is
    off the program's link (the program routes to it through the pair)."""

    @classmethod
    def setUpClass(cls):
        refused = namespaces_refused()
        if refused:
            raise unittest.SkipTest(refused)
        cls.spaces = Namespaces()
        try:
            cls.program_ns = cls.spaces.add("a")
            cls.responder_ns = cls.spaces.add("b")
            here, there = TAG + "a0", TAG + "b0"
            cls.responder_if = there
            ip("-n", cls.program_ns, "link", "add", here, "type", "veth", "peer", "name", there,
               "netns", cls.responder_ns)
            # Fixed link-local addresses without duplicate detection: usable at once.
            for ns, link, addresses in ((cls.program_ns, here, ["10.77.0.1/24", "10.77.0.11/24"]),
                                        (cls.responder_ns, there, ["10.77.0.2/24", "10.88.0.2/32"])):
                ip("-n", ns, "link", "set", link, "addrgenmode", "none")
                for address in addresses:
                    ip("-n", ns, "addr", "add", address, "dev", link)
                ip("-n", ns, "addr", "add", "fe80::a/64" if ns == cls.program_ns else "fe80::b/64",
                   "dev", link, "nodad")
                ip("-n", ns, "link", "set", link, "up")
            ip("-n", cls.program_ns, "route", "add", "10.88.0.0/24", "via", "10.77.0.2", "dev", here)
            with program_binary_in(cls.program_ns):
                cls.program = Harness()
        except Exception:
            cls.spaces.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.program.__exit__(None, None, None)
        cls.spaces.remove()

    def discover(self, replies, timeout_ms=400):
        responder = Responder(self.responder_ns, self.responder_if, replies)
        try:
            found = self.program.call("lan_discover_boxes", {"timeoutMs": timeout_ms})
            return found, responder.queries(at_least=3)
        finally:
            responder.stop()

    def test_each_socket_sends_the_37_byte_question_with_its_own_id(self):
        found, queries = self.discover([])
        self.assertEqual(found, [])
        # One IPv6 socket and one per IPv4 address, each from its own address.
        self.assertEqual(sorted((q["family"], q["source"]) for q in queries),
                         [("v4", "10.77.0.1"), ("v4", "10.77.0.11"), ("v6", "fe80::a")])
        datagrams = [bytes.fromhex(q["hex"]) for q in queries]
        for datagram in datagrams:
            self.assertEqual(len(datagram), 37)
            self.assertEqual(datagram[2:], QUERY_TAIL)
        self.assertTrue(all(q["port"] != 5353 for q in queries))
        ids = {struct.unpack(">H", d[:2])[0] for d in datagrams}
        self.assertEqual(len(ids), 3, "every socket draws its own id")

    def test_an_appliance_that_answers_is_listed(self):
        found, _ = self.discover([{"family": "v4"}])
        self.assertEqual(found, [box()])

    def test_replies_that_do_not_answer_our_question_are_ignored(self):
        found, queries = self.discover([{"id": "other"}, {"id": "zero"}, {"qr": False},
                                        {"self_pointer": True}, {"srv": False}])
        self.assertEqual(len(queries), 3)
        self.assertEqual(found, [])

    def test_findings_merge_by_host_ignoring_case_and_order_by_host_and_port(self):
        found, _ = self.discover([
            {"family": "v4", "host": "box-1.local"},
            {"family": "v6", "host": "Box-1.local"},
            {"family": "v4", "host": "box-1.local", "port": 80, "instance": "Web"},
        ])
        # The IPv6 socket's findings come first, so its letter case is kept.
        self.assertEqual(found, [box(port=80, name="Web"),
                                 box(host="Box-1.local", addresses=("fe80::b", "10.77.0.2"))])

    def test_a_reply_from_off_the_link_is_taken_only_from_the_mdns_port(self):
        found, _ = self.discover([
            {"family": "v4", "from": "10.88.0.2", "host": "far.local", "instance": "Far"},
            {"family": "v4", "from": "10.88.0.2", "from_port": 5353, "host": "far-mdns.local", "instance": "FarMdns"},
            {"family": "v4", "from": "ephemeral", "host": "near.local", "instance": "Near"},
        ])
        self.assertEqual([(b["host"], b["addresses"]) for b in found],
                         [("far-mdns.local", ["10.88.0.2"]), ("near.local", ["10.77.0.2"])])

    def test_a_window_of_zero_waits_for_no_reply(self):
        found, queries = self.discover([{"family": "v4"}], timeout_ms=0)
        self.assertEqual(len(queries), 3)
        self.assertEqual(found, [])

    def test_a_time_out_that_is_not_an_unsigned_integer_is_refused_before_anything_is_sent(self):
        responder = Responder(self.responder_ns, self.responder_if, [])
        try:
            for bad in (-1, 1.5, "1500"):
                with self.assertRaises(CallRejected, msg=repr(bad)):
                    self.program.call("lan_discover_boxes", {"timeoutMs": bad})
            self.assertEqual(self.program.call("lan_discover_boxes", {"timeoutMs": None}), [])
        finally:
            queries = responder.queries(at_least=3)
            responder.stop()
        # Only the last call, with null (the default window), asked.
        self.assertEqual(len(queries), 3)

    def test_calls_listening_out_their_windows_leave_file_commands_free(self):
        # More calls than the blocking pool has threads, each listening out a 5 s window
        # on a link where nothing answers.
        calls = 20
        responder = Responder(self.responder_ns, self.responder_if, [])
        try:
            h = self.program
            ids = []
            for _ in range(calls):
                call_id = h._new_id()
                h.send({"id": call_id, "cmd": "lan_discover_boxes", "args": {"timeoutMs": 5000}})
                ids.append(call_id)
            # Three sockets a call: once as many calls have asked as the pool has threads,
            # the next command would queue behind the rest if calls held a thread.
            self.assertGreaterEqual(len(responder.queries(at_least=3 * 16)), 3 * 16)
            assert_other_commands_answer(self, h, timeout=10)
            for call_id in ids:
                key = json.dumps(call_id)
                answer = h._wait_for(lambda: h._answers.get(key), 15, "a discovery's answer")
                self.assertEqual(answer.get("ok"), [], answer)
            self.assertEqual(len(responder.queries(at_least=3 * calls)), 3 * calls)
        finally:
            responder.stop()


class LoopbackOnly(unittest.TestCase):
    def test_a_namespace_with_only_loopback_finds_nothing(self):
        refused = namespaces_refused()
        if refused:
            self.skipTest(refused)
        spaces = Namespaces()
        try:
            namespace = spaces.add("lo")
            with program_binary_in(namespace), Harness() as program:
                self.assertEqual(program.call("lan_discover_boxes", {"timeoutMs": 5000}), [])
                self.assertEqual(program.finish(), 0)
        finally:
            spaces.remove()


# Answers every question with "no such name", so resolution fails at once.
DNS_STUB = r"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    data, sender = s.recvfrom(4096)
    if len(data) >= 12:
        s.sendto(data[:2] + struct.pack(">HHHHH", 0x8183, struct.unpack(">H", data[4:6])[0], 0, 0, 0) + data[12:], sender)
"""


class HealthProbe(unittest.TestCase):
    def start_server(self, *certificate):
        server = subprocess.Popen([PYTHON, PROBE_SERVER, *certificate], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.stdin.close(), server.wait(10), server.stdout.close()))
        return "%s://127.0.0.1:%s" % ("https" if certificate else "http", server.stdout.readline().strip())

    def test_the_probe_reports_an_answer_and_its_failures(self):
        origin = self.start_server()
        with Harness() as program:
            result = program.call("probe_box_health", {"url": origin + "/json", "timeoutMs": None})
            self.assertEqual(list(result), ["ok", "url", "status", "durationMs", "body", "errorCode",
                                            "errorMessage", "requestId", "caBundlePath",
                                            "caCertificatesLoaded", "caBundleErrors"])
            self.assertEqual((result["ok"], result["status"], result["body"], result["requestId"]),
                             (True, 200, {"status": "up", "version": 3}, "req-42"))
            html = program.call("probe_box_health", {"url": origin + "/html"})
            self.assertEqual((html["ok"], html["status"], html["errorCode"], html["body"]),
                             (False, 200, "invalid_response", None))
            busy = program.call("probe_box_health", {"url": origin + "/status/503"})
            self.assertEqual((busy["errorCode"], busy["errorMessage"], busy["body"]),
                             ("http_status", "Il server ha risposto con HTTP 503", {"error": "busy"}))
            redirects = program.call("probe_box_health", {"url": origin + "/redirect/4"})
            self.assertEqual((redirects["errorCode"], redirects["status"]), ("request_failed", None))
            local_file = program.call("probe_box_health", {"url": "file:///etc/hostname"})
            self.assertEqual(local_file["errorCode"], "request_failed")
            self.assertIsNone(local_file["body"])
            # The warning lines go to the log on standard output.
            program.wait_stdout("health_probe finish url=" + origin + "/status/503 status=503 ok=false")

    def test_arguments_that_cannot_be_read_are_refused(self):
        with Harness() as program:
            for args in ({}, {"url": 5}, {"url": "http://127.0.0.1:1/", "timeoutMs": -1},
                         {"url": "http://127.0.0.1:1/", "timeoutMs": 1.5}):
                with self.assertRaises(CallRejected, msg=json.dumps(args)):
                    program.call("probe_box_health", args)
            self.assertEqual(program.stdout_lines, [])

    def test_a_name_the_resolver_does_not_know_is_a_dns_failure(self):
        refused = namespaces_refused()
        if refused:
            self.skipTest(refused)
        spaces = Namespaces()
        folder = tempfile.mkdtemp(prefix="zephrin-dns-")
        stub = None
        try:
            namespace = spaces.add("dns")
            resolv = os.path.join(folder, "resolv.conf")
            with open(resolv, "w") as out:
                out.write("nameserver 127.0.0.1\noptions attempts:1 timeout:2\n")
            stub = subprocess.Popen(["ip", "netns", "exec", namespace, PYTHON, "-c", DNS_STUB],
                                    stdout=subprocess.PIPE, text=True)
            self.assertEqual(stub.stdout.readline().strip(), "ready")
            with program_binary_in(namespace, resolv), Harness() as program:
                result = program.call("probe_box_health", {"url": "http://box-7.zephrin-test.invalid/health"})
                self.assertEqual(result["errorCode"], "dns", result["errorMessage"])
                self.assertIsNone(result["status"])
        finally:
            if stub:
                stub.kill()
                stub.wait()
                stub.stdout.close()
            spaces.remove()
            shutil.rmtree(folder, ignore_errors=True)

    def test_a_private_authority_is_trusted_once_imported(self):
        folder = tempfile.mkdtemp(prefix="zephrin-ca-")
        self.addCleanup(shutil.rmtree, folder, True)

        ca, certificate, key = make_authority(folder, "Appliance Test Root")
        origin = self.start_server(certificate, key)

        with Harness() as program:
            before = program.call("probe_box_health", {"url": origin + "/json"})
            self.assertEqual(before["errorCode"], "tls", before["errorMessage"])
            program.call("import_trusted_ca", {"sourcePath": ca})
            after = program.call("probe_box_health", {"url": origin + "/json"})
            self.assertTrue(after["ok"], after["errorMessage"])
            self.assertTrue(after["caBundlePath"].endswith(".veltrix/agent/trusted-ca-bundle.pem"))
            self.assertEqual(after["caCertificatesLoaded"], 1)


if __name__ == "__main__":
    unittest.main()
