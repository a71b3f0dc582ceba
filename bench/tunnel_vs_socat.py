#!/usr/bin/env python3
"""TCP throughput through the peer tunnel against `socat -b 65536` forwarding, on loopback.

Both sides carry the same SIZE MB from a client to a sink (`socat -u ... OPEN:/dev/null`):
- socat: client -> forwarding `socat -b 65536` -> sink;
- tunnel: client -> tunnel_throughput_bench (the program's tunnel, sealing) -> UDP ->
  tunnel_throughput_bench_far_end (opens every datagram and forwards it) -> sink.
The runs interleave (socat, tunnel, tunnel, socat, ...), so a load that comes and goes
on a shared machine weighs on both sides alike. The rate is bytes at the sink over the
time from the client's connect to the last byte forwarded. The cost is the CPU time of
the forwarding socat against that of the tunnel's near end (the program's side); the
far end's is printed beside it. UDP has no flow control: what the far end never got is
printed as lost. Goals: tunnel/socat throughput at least 0.8 and CPU per GB at most
1.5x socat's, on the medians.

    python3 bench/tunnel_vs_socat.py BUILD_DIR [SIZE_MB] [ROUNDS]

FAR_END_BUFFER_MB (default 256) sizes the far end's receive buffer; a small one shows
the losses of a far end that falls behind.
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import time

MB = 1 << 20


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
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on %d" % port)


def start_sink():
    port = free_port()
    # `fork` keeps it listening after the probe connections of wait_listening.
    sink = subprocess.Popen(["socat", "-u", "TCP-LISTEN:%d,reuseaddr,fork" % port, "OPEN:/dev/null"])
    wait_listening(port)
    return sink, port


def connect(port):
    # A forwarder that accepts once is not probed: the connect is retried until it listens.
    for _ in range(500):
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            time.sleep(0.01)
    raise RuntimeError("nothing listens on %d" % port)


def send(port, size_mb):
    chunk = b"x" * MB
    start = time.monotonic()
    with connect(port) as client:
        for _ in range(size_mb):
            client.sendall(chunk)
    return start


def run_socat(size_mb):
    sink, sink_port = start_sink()
    forward_port = free_port()
    forward = subprocess.Popen(["socat", "-b", "65536", "TCP-LISTEN:%d,reuseaddr" % forward_port,
                                "TCP:127.0.0.1:%d" % sink_port])
    time.sleep(0.2)
    before = cpu_seconds(forward.pid)
    start = send(forward_port, size_mb)
    # The forwarder ends once it has passed the end of the stream on; its rusage is
    # its whole CPU time.
    _, _, usage = os.wait4(forward.pid, 0)
    elapsed = time.monotonic() - start
    forward.returncode = 0
    cpu = usage.ru_utime + usage.ru_stime
    sink.kill()
    sink.wait()
    return {"mb_s": size_mb / elapsed, "cpu_s_per_gb": (cpu - before) / (size_mb / 1024),
            "bytes_forwarded": size_mb * MB}


def run_tunnel(build_dir, size_mb):
    sink, sink_port = start_sink()
    far = subprocess.Popen([os.path.join(build_dir, "bench", "tunnel_throughput_bench_far_end"), str(sink_port),
                            str(size_mb * MB), os.environ.get("FAR_END_BUFFER_MB", "256")], stdout=subprocess.PIPE, text=True)
    far_hello = json.loads(far.stdout.readline())
    near = subprocess.Popen([os.path.join(build_dir, "bench", "tunnel_throughput_bench"), str(far_hello["port"]),
                             far_hello["public_key"]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proxy = json.loads(near.stdout.readline())["proxy"]
    before = cpu_seconds(near.pid)
    start = send(int(proxy.rsplit(":", 1)[1]), size_mb)
    far_report = json.loads(far.stdout.readline())
    far.wait(timeout=30)
    cpu = cpu_seconds(near.pid) - before
    near.stdin.close()
    near.wait(timeout=30)
    sink.kill()
    sink.wait()
    forwarded = far_report["bytes_forwarded"]
    elapsed = far_report["last_at"] - start
    # The near end sealed and sent everything the client wrote, lost or not.
    return {"mb_s": forwarded / MB / elapsed, "cpu_s_per_gb": cpu / (size_mb / 1024),
            "far_cpu_s_per_gb": far_report["cpu_s"] / (forwarded / (1 << 30)),
            "bytes_forwarded": forwarded, "lost": size_mb * MB - forwarded,
            "datagrams_opened": far_report["datagrams_opened"], "datagrams_refused": far_report["datagrams_refused"]}


def summary(label, runs, key):
    values = [run[key] for run in runs]
    return "%s min %.2f median %.2f" % (label, min(values), statistics.median(values))


def main():
    build_dir = sys.argv[1] if len(sys.argv) > 1 else "build"
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else 512
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 6
    print("load average at start: %.2f %.2f %.2f on %d cores" % (*os.getloadavg(), os.cpu_count()))
    socats, tunnels = [], []
    for round_number in range(rounds):
        order = ("socat", "tunnel") if round_number % 2 == 0 else ("tunnel", "socat")
        for side in order:
            if side == "socat":
                run = run_socat(size_mb)
                socats.append(run)
                print("socat -b 65536  %7.0f MB/s  %.2f CPU s/GB  forwarded %d bytes"
                      % (run["mb_s"], run["cpu_s_per_gb"], run["bytes_forwarded"]))
            else:
                run = run_tunnel(build_dir, size_mb)
                tunnels.append(run)
                print("zephrin tunnel  %7.0f MB/s  %.2f CPU s/GB (far end %.2f)  forwarded %d bytes, "
                      "%d datagrams opened, %d refused, %d bytes lost"
                      % (run["mb_s"], run["cpu_s_per_gb"], run["far_cpu_s_per_gb"], run["bytes_forwarded"],
                         run["datagrams_opened"], run["datagrams_refused"], run["lost"]))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    print(summary("socat MB/s:", socats, "mb_s") + "; " + summary("CPU s/GB", socats, "cpu_s_per_gb"))
    print(summary("tunnel MB/s:", tunnels, "mb_s") + "; " + summary("CPU s/GB", tunnels, "cpu_s_per_gb"))
    ratios = [t["mb_s"] / s["mb_s"] for s, t in zip(socats, tunnels)]
    cpu_ratios = [t["cpu_s_per_gb"] / s["cpu_s_per_gb"] for s, t in zip(socats, tunnels)]
    print("throughput tunnel/socat per round: min %.2f median %.2f (goal: at least 0.8)"
          % (min(ratios), statistics.median(ratios)))
    print("CPU per GB tunnel/socat per round: min %.2f median %.2f (goal: at most 1.5)"
          % (min(cpu_ratios), statistics.median(cpu_ratios)))


if __name__ == "__main__":
    main()
