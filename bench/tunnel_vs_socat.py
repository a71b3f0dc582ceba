#!/usr/bin/env python3
"""TCP throughput through the peer tunnel against plain socat forwarding, on loopback.

socat: a client writes SIZE MB into a forwarding socat, which passes them to a sink
socat writing to /dev/null; the forwarder's CPU time (from /proc) is its cost. The
tunnel: tunnel_throughput_bench (a Google Benchmark program of this folder) sends the
same amount through the tunnel to an in-process far end. Prints MB/s and CPU seconds
per GB for both, and the throughput ratio tunnel/socat (goal: at least 0.5). SIZE_MB
sizes the socat runs; the tunnel bench sends 256 MB four times. The tunnel's figure is
what the far end received: UDP has no flow control, and what the far end could not
take in time is reported as lost.

    python3 bench/tunnel_vs_socat.py BUILD_DIR [SIZE_MB]
"""

import json
import os
import socket
import subprocess
import sys
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def wait_listening(port):
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("socat did not listen on %d" % port)


def run_socat(size_mb, options=()):
    sink_port, forward_port = free_port(), free_port()
    sink = subprocess.Popen(["socat", *options, "-u", "TCP-LISTEN:%d,reuseaddr" % sink_port, "OPEN:/dev/null"])
    forward = subprocess.Popen(["socat", *options, "TCP-LISTEN:%d,reuseaddr" % forward_port,
                                "TCP:127.0.0.1:%d" % sink_port])
    time.sleep(0.3)
    chunk = b"x" * (1 << 20)
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", forward_port)) as client:
        for _ in range(size_mb):
            client.sendall(chunk)
        cpu = cpu_seconds(forward.pid)
    sink.wait(timeout=60)
    elapsed = time.monotonic() - start
    forward.kill()
    forward.wait()
    return size_mb / elapsed, cpu / (size_mb / 1024)


def run_tunnel(build_dir, size_mb):
    binary = os.path.join(build_dir, "bench", "tunnel_throughput_bench")
    output = subprocess.run([binary, "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
    result = json.loads(output)["benchmarks"][0]
    return result["bytes_per_second"] / (1 << 20), result["tunnel_cpu_s_per_GB"], result["lost_bytes"]


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    socat_rate, socat_cpu = run_socat(size_mb)
    big_rate, big_cpu = run_socat(size_mb, ("-b", "65536"))
    tunnel_rate, tunnel_cpu, lost = run_tunnel(build_dir, size_mb)
    print("socat forwarding: %.0f MB/s, %.2f CPU s/GB" % (socat_rate, socat_cpu))
    print("socat -b 65536:   %.0f MB/s, %.2f CPU s/GB (the tunnel's read size)" % (big_rate, big_cpu))
    print("zephrin tunnel:   %.0f MB/s, %.2f CPU s/GB (encrypting; %d bytes lost)" % (tunnel_rate, tunnel_cpu, lost))
    print("throughput tunnel/socat: %.2f (goal: at least 0.5); against socat -b 65536: %.2f"
          % (tunnel_rate / socat_rate, tunnel_rate / big_rate))


if __name__ == "__main__":
    main()
