#!/usr/bin/env python3
"""Twenty appliance health probes with an oversized trusted bundle installed.

The shared trusted bundle holds far more certificates than the 512 a bundle may have
(by default 10,868 blocks in 16.6 MB, under the 16 MiB file cap), so every probe walks
past it to the next candidate. The program starts with that bundle in place; once it
answers, twenty `probe_box_health` calls go out at once to a loopback appliance, and a
`plugin:fs|exists` right behind them. Prints the time to the first answer after the
start, each probe's answer time, the `exists` answer time, the CPU the program used for
the probes and its peak resident growth (VmHWM) across them.

    bench/trusted_ca_bundle_probes.py [--binary build/zephrin] [--certificates 10868] [--megabytes 16.6]
"""

import argparse
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
PROBES = 20
TIMEOUT_MS = 5000


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{key} is missing from /proc/<pid>/status")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def certificate_pem(folder):
    key, cert = os.path.join(folder, "k.pem"), os.path.join(folder, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=Bench Bundle Root"], check=True, capture_output=True)
    with open(cert) as f:
        return f.read()


class Appliance(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self):
        super().__init__(("127.0.0.1", 0), _Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b'{"status":"up"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.environ.get("ZEPHRIN_BINARY")
                        or os.path.join(HERE, "..", "build", "zephrin"))
    parser.add_argument("--certificates", type=int, default=10868)
    parser.add_argument("--megabytes", type=float, default=16.6)
    options = parser.parse_args()
    os.environ["ZEPHRIN_BINARY"] = os.path.abspath(options.binary)
    from harness import Harness

    home = tempfile.mkdtemp(prefix="zephrin-bench-ca-")
    pem = certificate_pem(home)
    # Text outside the blocks pads each one to the size asked for.
    per_block = int(options.megabytes * 1e6 / options.certificates)
    padding = max(0, per_block - len(pem) - 1)
    block = pem + ("#" * padding + "\n" if padding else "")
    bundle = os.path.join(home, ".veltrix", "agent", "trusted-ca-bundle.pem")
    os.makedirs(os.path.dirname(bundle))
    with open(bundle, "w") as f:
        f.write(block * options.certificates)
    size = os.path.getsize(bundle)

    config = os.path.join(home, ".config", IDENTIFIER)
    os.makedirs(config)
    appliance = Appliance()
    url = f"http://127.0.0.1:{appliance.server_address[1]}/health"
    started = time.monotonic()
    h = Harness(home=home)
    try:
        h.call("plugin:fs|exists", {"path": config}, timeout=120)
        ready = time.monotonic() - started
        pid = h.process.pid
        rss_before = status_kb(pid, "VmRSS")
        peak_before = status_kb(pid, "VmHWM")
        cpu_before = cpu_seconds(pid)

        sent = {}
        for _ in range(PROBES):
            call_id = h._new_id()
            h.send({"id": call_id, "cmd": "probe_box_health", "args": {"url": url, "timeoutMs": TIMEOUT_MS}})
            sent[call_id] = time.monotonic()
        exists_id = h._new_id()
        h.send({"id": exists_id, "cmd": "plugin:fs|exists", "args": {"path": config}})
        exists_sent = time.monotonic()

        answered = {}
        deadline = time.monotonic() + 600
        while len(answered) < PROBES + 1 and time.monotonic() < deadline:
            for call_id in list(sent) + [exists_id]:
                if call_id not in answered and h._answers.get(json.dumps(call_id)) is not None:
                    answered[call_id] = time.monotonic()
            time.sleep(0.005)
        probe_times = [answered[i] - sent[i] for i in sent if i in answered]
        results = [h._answers[json.dumps(i)].get("ok") or {} for i in sent]
        cpu = cpu_seconds(pid) - cpu_before
        peak_after = status_kb(pid, "VmHWM")
    finally:
        h.finish(timeout=60)
        appliance.shutdown()
        subprocess.run(["rm", "-rf", home])

    ok = sum(1 for r in results if r.get("ok"))
    print(f"bundle: {options.certificates} blocks, {size / 1e6:.1f} MB")
    print(f"start-up to the first answer: {ready:.2f} s")
    print(f"{PROBES} probes: {ok} ok, answer times median {statistics.median(probe_times):.3f} s, "
          f"max {max(probe_times):.3f} s (timeoutMs {TIMEOUT_MS})")
    if exists_id in answered:
        print(f"plugin:fs|exists behind them: {answered[exists_id] - exists_sent:.3f} s")
    print(f"CPU for the probes: {cpu:.2f} s")
    print(f"peak resident: {peak_before / 1024:.1f} MB before (resident {rss_before / 1024:.1f} MB), "
          f"{peak_after / 1024:.1f} MB after, growth {(peak_after - peak_before) / 1024:.1f} MB")
    if results and results[0].get("caBundleErrors"):
        print(f"the bundle refused with: {results[0]['caBundleErrors'][0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
