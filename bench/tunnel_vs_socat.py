#!/usr/bin/env python3
"""TCP throughput through the peer tunnel against `socat -b 65536` forwarding, on loopback.

Both sides carry the same SIZE MB from a client to a sink of their own:
- socat: client -> forwarding `socat -b 65536` -> sink;
- tunnel: client -> tunnel_throughput_bench (the program's tunnel, sealing) -> UDP ->
  tunnel_throughput_bench_far_end (opens every datagram and forwards it) -> sink.
The client writes 1 MiB blocks of a pseudo-random pattern whose period (4 MiB + 17
bytes) is no multiple of any datagram or buffer size; the sink is a process of its own
per run that reads 1 MiB blocks and compares each with the pattern where it should
stand, so a byte lost, doubled, reordered or changed fails the run. The runs interleave
(socat, tunnel, tunnel, socat, ...), so a load that comes and goes on a shared machine
weighs on both sides alike. Every process runs in a session of its own, so that on a
machine that groups its scheduling by session (autogroup) neither forwarder shares
its share of the processors with the client, the sinks or the far end.

The rate is the bytes over the time from the client's connect to the arrival of the
last byte at the forwarder's next hop, by the kernel's receive timestamp: the sink for
socat, the far end's socket for the tunnel. The far end stands for the tunnel's server,
a machine of its own; its opening and forwarding, another 1.2-1.5 CPU-s per GB on the
same processors, are not the forwarder's work, and the rate through it to its sink is
printed beside. The cost is the CPU time of the forwarding socat against that of the
tunnel's near end (the program's side); the far end's is printed beside it. Goals:
tunnel/socat throughput at least 1.0 in every round and CPU per GB at most 1.2x
socat's.

Each round also carries the bytes from the client straight into a sink, the ceiling
that neither side can pass: the peer runs at its own full speed when that ceiling is
well above it. --peer-check adds a socat forwarding with 1 MiB buffers to each round,
a faster configuration of the peer itself.

    python3 bench/tunnel_vs_socat.py BUILD_DIR [SIZE_MB] [ROUNDS] [--peer-check] [--baseline=DIR]

--baseline=DIR adds, in every round, the near end of another build
(DIR/bench/tunnel_throughput_bench) through this build's far end.

PIN_CPUS (a taskset list, e.g. "2,3") pins both forwarders, socat and the tunnel's
near end, to the same cores. FAR_END_BUFFER_MB (default 256) sizes the far end's
receive buffer; a small one shows the losses of a far end that falls behind.
"""

import json
import os
import random
import socket
import statistics
import struct
import subprocess
import sys
import time

MB = 1 << 20
BLOCK = MB
PERIOD = 4 * MB + 17
HERE = os.path.abspath(__file__)


def pattern():
    """The pattern, with its first block repeated after it, so that any block that
    starts within one period is one slice."""
    period = random.Random(20240611).randbytes(PERIOD)
    return memoryview(period + period[:BLOCK])


# Linux's kernel receive timestamps, which Python's socket module does not name.
SO_TIMESTAMPNS = 35
SCM_TIMESTAMPNS = SO_TIMESTAMPNS


def realtime_ahead():
    return time.clock_gettime(time.CLOCK_REALTIME) - time.monotonic()


def sink_main():
    """One connection's bytes, checked against the pattern; prints a JSON line when it
    ends: bytes, the offset of the first wrong byte (or null), the kernel's time of
    arrival of the last byte, on CLOCK_MONOTONIC (however long the sink took to read
    it)."""
    expected = pattern()
    ahead = realtime_ahead()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    connection, _ = listener.accept()
    listener.close()
    connection.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    block = bytearray(BLOCK)
    view = memoryview(block)
    total = 0
    wrong_at = None
    last_at = time.monotonic()
    while True:
        # MSG_WAITALL fills the whole block but at the end of the stream, so the
        # comparison of a full block is one memcmp of a bytearray.
        got, ancillary, _, _ = connection.recvmsg_into([block], 64, socket.MSG_WAITALL)
        if got == 0:
            break
        for level, kind, data in ancillary:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", data[:16])
                last_at = seconds + nanoseconds / 1e9 - ahead
        offset = total % PERIOD
        if wrong_at is None:
            same = block == expected[offset:offset + BLOCK] if got == BLOCK else \
                bytes(view[:got]) == bytes(expected[offset:offset + got])
            if not same:
                wrong_at = total + next(i for i in range(got) if view[i] != expected[offset + i])
        total += got
    connection.close()
    print(json.dumps({"bytes": total, "wrong_at": wrong_at, "last_at": last_at}), flush=True)


def start_sink():
    sink = subprocess.Popen([sys.executable, HERE, "--sink"], stdout=subprocess.PIPE, text=True, start_new_session=True)
    return sink, json.loads(sink.stdout.readline())["port"]


def sink_report(sink, size_mb, label):
    report = json.loads(sink.stdout.readline())
    sink.wait(timeout=30)
    if report["bytes"] != size_mb * MB or report["wrong_at"] is not None:
        raise SystemExit("%s: the sink got %d of %d bytes, first wrong byte at %s"
                         % (label, report["bytes"], size_mb * MB, report["wrong_at"]))
    return report


def process_cpu_seconds(pid):
    """The CPU time of every thread of a running process, in nanoseconds' precision."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def connect(port):
    # A forwarder that accepts once is not probed: the connect is retried until it listens.
    for _ in range(500):
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            time.sleep(0.01)
    raise RuntimeError("nothing listens on %d" % port)


def send(port, size_mb, blocks):
    start = time.monotonic()
    with connect(port) as client:
        offset = 0
        for _ in range(size_mb):
            client.sendall(blocks[offset:offset + BLOCK])
            offset = (offset + BLOCK) % PERIOD
    return start


def pinned(command):
    cpus = os.environ.get("PIN_CPUS")
    return ["taskset", "-c", cpus, *command] if cpus else command


def run_direct(size_mb, blocks):
    sink, sink_port = start_sink()
    start = send(sink_port, size_mb, blocks)
    report = sink_report(sink, size_mb, "direct")
    return {"mb_s": size_mb / (report["last_at"] - start)}


def run_socat(size_mb, blocks, buffer_size=65536):
    sink, sink_port = start_sink()
    forward_port = free_port()
    forward = subprocess.Popen(pinned(["socat", "-b", str(buffer_size), "TCP-LISTEN:%d,reuseaddr" % forward_port,
                                       "TCP:127.0.0.1:%d" % sink_port]), start_new_session=True)
    start = send(forward_port, size_mb, blocks)
    # The forwarder ends once it has passed the end of the stream on; its rusage is its
    # whole CPU time, its start-up (a few milliseconds) included.
    _, _, usage = os.wait4(forward.pid, 0)
    forward.returncode = 0
    report = sink_report(sink, size_mb, "socat")
    cpu = usage.ru_utime + usage.ru_stime
    return {"mb_s": size_mb / (report["last_at"] - start), "cpu_s_per_gb": cpu / (size_mb / 1024)}


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_tunnel(build_dir, size_mb, blocks, near_end_dir=None):
    sink, sink_port = start_sink()
    far = subprocess.Popen([os.path.join(build_dir, "bench", "tunnel_throughput_bench_far_end"), str(sink_port),
                            str(size_mb * MB), os.environ.get("FAR_END_BUFFER_MB", "256")], stdout=subprocess.PIPE, text=True,
                           start_new_session=True)
    far_hello = json.loads(far.stdout.readline())
    near = subprocess.Popen(pinned([os.path.join(near_end_dir or build_dir, "bench", "tunnel_throughput_bench"), str(far_hello["port"]),
                                    far_hello["public_key"]]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    proxy = json.loads(near.stdout.readline())["proxy"]
    before = process_cpu_seconds(near.pid)
    start = send(int(proxy.rsplit(":", 1)[1]), size_mb, blocks)
    far_report = json.loads(far.stdout.readline())
    far.wait(timeout=30)
    report = sink_report(sink, size_mb, "tunnel")
    cpu = process_cpu_seconds(near.pid) - before
    near.stdin.close()
    near.wait(timeout=30)
    return {"mb_s": size_mb / (far_report["last_received_at"] - start),
            "sink_mb_s": size_mb / (report["last_at"] - start), "cpu_s_per_gb": cpu / (size_mb / 1024),
            "far_cpu_s_per_gb": far_report["cpu_s"] / (size_mb / 1024),
            "datagrams_opened": far_report["datagrams_opened"], "datagrams_refused": far_report["datagrams_refused"]}


def summary(label, runs, key):
    values = [run[key] for run in runs]
    return "%s min %.2f median %.2f max %.2f" % (label, min(values), statistics.median(values), max(values))


def print_tunnel(label, run):
    print("%-16s %7.0f MB/s  %.2f CPU s/GB (far end %.2f CPU s/GB, %.0f MB/s to its sink), "
          "%d datagrams opened, %d refused"
          % (label, run["mb_s"], run["cpu_s_per_gb"], run["far_cpu_s_per_gb"], run["sink_mb_s"],
             run["datagrams_opened"], run["datagrams_refused"]), flush=True)


def main():
    arguments = [argument for argument in sys.argv[1:] if not argument.startswith("--")]
    peer_check = "--peer-check" in sys.argv
    # Another build's near end (its bench/tunnel_throughput_bench) in every round, with
    # this build's far end, to set a change beside what it changed.
    baseline = next((argument.split("=", 1)[1] for argument in sys.argv if argument.startswith("--baseline=")), None)
    build_dir = arguments[0] if arguments else "build"
    size_mb = int(arguments[1]) if len(arguments) > 1 else 512
    rounds = int(arguments[2]) if len(arguments) > 2 else 6
    blocks = pattern()
    print("load average at start: %.2f %.2f %.2f on %d cores; forwarders pinned to %s"
          % (*os.getloadavg(), os.cpu_count(), os.environ.get("PIN_CPUS", "no cores")))
    socats, tunnels, directs, wide_socats, baselines = [], [], [], [], []
    for round_number in range(rounds):
        order = ["socat", "tunnel"] if round_number % 2 == 0 else ["tunnel", "socat"]
        if baseline:
            order.insert(round_number % 3, "baseline")
        order.append("direct")
        if peer_check:
            order.append("socat_1m")
        for side in order:
            if side == "socat":
                run = run_socat(size_mb, blocks)
                socats.append(run)
                print("socat -b 65536   %7.0f MB/s  %.2f CPU s/GB" % (run["mb_s"], run["cpu_s_per_gb"]), flush=True)
            elif side == "socat_1m":
                run = run_socat(size_mb, blocks, MB)
                wide_socats.append(run)
                print("socat -b 1048576 %7.0f MB/s  %.2f CPU s/GB" % (run["mb_s"], run["cpu_s_per_gb"]), flush=True)
            elif side == "direct":
                run = run_direct(size_mb, blocks)
                directs.append(run)
                print("client to sink   %7.0f MB/s" % run["mb_s"], flush=True)
            elif side == "baseline":
                run = run_tunnel(build_dir, size_mb, blocks, near_end_dir=baseline)
                baselines.append(run)
                print_tunnel("baseline tunnel", run)
            else:
                run = run_tunnel(build_dir, size_mb, blocks)
                tunnels.append(run)
                print_tunnel("zephrin tunnel", run)
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())
    print("every byte arrived unchanged at every sink (%d rounds of %d MB)" % (rounds, size_mb))
    print(summary("client to sink MB/s:", directs, "mb_s"))
    if wide_socats:
        print(summary("socat -b 1048576 MB/s:", wide_socats, "mb_s") + "; "
              + summary("CPU s/GB", wide_socats, "cpu_s_per_gb"))
    print(summary("socat MB/s:", socats, "mb_s") + "; " + summary("CPU s/GB", socats, "cpu_s_per_gb"))
    print(summary("tunnel MB/s:", tunnels, "mb_s") + "; " + summary("CPU s/GB", tunnels, "cpu_s_per_gb"))
    print(summary("tunnel MB/s through the far end to its sink:", tunnels, "sink_mb_s"))
    ratios = [t["mb_s"] / s["mb_s"] for s, t in zip(socats, tunnels)]
    cpu_ratios = [t["cpu_s_per_gb"] / s["cpu_s_per_gb"] for s, t in zip(socats, tunnels)]
    print("throughput tunnel/socat per round: min %.2f median %.2f (goal: at least 1.0 in every round)"
          % (min(ratios), statistics.median(ratios)))
    print("CPU per GB tunnel/socat per round: min %.2f median %.2f max %.2f (goal: at most 1.2)"
          % (min(cpu_ratios), statistics.median(cpu_ratios), max(cpu_ratios)))
    if baselines:
        print(summary("baseline tunnel MB/s:", baselines, "mb_s") + "; "
              + summary("CPU s/GB", baselines, "cpu_s_per_gb"))
        ratios = [b["mb_s"] / s["mb_s"] for s, b in zip(socats, baselines)]
        cpu_ratios = [b["cpu_s_per_gb"] / s["cpu_s_per_gb"] for s, b in zip(socats, baselines)]
        print("baseline/socat per round: throughput min %.2f median %.2f; CPU per GB median %.2f"
              % (min(ratios), statistics.median(ratios), statistics.median(cpu_ratios)))


if __name__ == "__main__":
    if sys.argv[1:] == ["--sink"]:
        sink_main()
    else:
        main()
