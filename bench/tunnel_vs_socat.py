#!/usr/bin/env python3
"""TCP throughput through the peer tunnel against `socat -b 65536` forwarding, on loopback.

Both sides carry the same SIZE MB from a client to a sink of their own:
- socat: client -> forwarding `socat -b 65536` -> sink;
- tunnel: client -> tunnel_throughput_bench (the program's tunnel, sealing) -> UDP ->
  tunnel_throughput_bench_far_end (opens every datagram and forwards it) -> sink.
The client writes 1 MiB blocks of a pseudo-random pattern whose period (4 MiB + 17
bytes) is no multiple of any datagram or buffer size; the sink is a process of its own
per run that compares every read with the pattern where it should stand, so a byte
lost, doubled, reordered or changed fails the run, and a stream longer than the
client's is reported with what came beyond its end and, for the tunnel, with the bytes
the far end wrote to the sink, which says on which side of the sink's connection the
difference arose. Both are bench/stream_ends (C++), so the one core they share is
not what limits a forwarder.

Placement: --cores=E,N,F[,F2...] runs the client and the sink on core E, the
forwarder's near end (socat, and the tunnel's near end, on the same core) on N, and
the tunnel's far end on F and any cores after it; the placement is printed with the
machine (processor, flags, cores, load) before and after the rounds. The runs interleave,
each contender once a round, so a load that comes and goes on a shared machine weighs
on every side alike. Every process runs in a session of its own, so that on a
machine that groups its scheduling by session (autogroup) neither forwarder shares
its share of the processors with the client, the sinks or the far end.

The rate is the bytes over the time from the client's connect to the arrival of the
last byte at the sink, by the kernel's receive timestamp, for both sides alike: the
same whole job, from the client's first byte to its last one checked where it ends
up. For the tunnel that is through the far end, which stands for the tunnel's server:
its opening and forwarding run on processors of their own (several threads, see
tunnel_throughput_bench_far_end.cpp), and the rate at its socket, which leaves out its
work, is printed beside. The cost is the CPU time of the forwarding socat against
that of the tunnel's near end (the program's side); the far end's, a machine of its
own in use, is printed beside it. Each forwarder's CPU time is split into user and
system time (from /proc, in 10 ms ticks). Goals: tunnel/socat throughput at least 1.1
in the median and 0.9 in every round, and CPU per GB at most 1.2x socat's measured in
the same rounds.

Before and after the rounds the bench seals a ring of full datagrams with the tunnel's
own cipher on the near end's core (tunnel_seal_bench) and prints the rate a near end on
that one core could carry with the cipher alone, no kernel work at all, beside socat's
median: where that ceiling is below 1.1 times socat, the goal is out of reach of any
near end on that processor.

Beside each forwarder's CPU time the bench prints the time its threads waited for a
processor while ready to run: on a loaded machine each session gets its share of the
processors, so the forwarder that needs more CPU time per GB carries less.

Each round also carries the bytes from the client straight into a sink, the ceiling
that neither side can pass, and through a socat forwarding with 1 MiB buffers, the
peer itself in a faster configuration: the peer runs at its own full speed when the
ceiling is well above it and when its socat spends all of its CPU time on one core
(its CPU time per second of its run is printed: 1.00 is a core kept busy).

    python3 bench/tunnel_vs_socat.py BUILD_DIR [SIZE_MB] [ROUNDS] [--cores=E,N,F] [--baseline=DIR]
                                     [--bare] [--bare-segment=BYTES] [--download=MB_S]
                                     [--download-segment=BYTES] [--no-wireguard]

The contenders of a round go in an order that rotates from round to round (in round r
the list starts at its r-th contender), so none is always first or last; the peer
checks (the client straight into a sink, socat with 1 MiB buffers) come after them.

Beside socat the upload rounds carry the same bytes through Debian's userspace
WireGuard (wireguard-go), the same ChaCha20-Poly1305 between two peers: the bench makes
two network namespaces of its own joined by a veth pair (addresses 10.201.0.1-2 on the
pair and 10.202.0.1-2 inside the tunnel, which exist only in those namespaces), runs
one wireguard-go in each, the client in the near one and the sink in the far one. The
near wireguard-go is the forwarder measured (pinned with the others to PIN_CPUS), the
far one stands with the tunnel's far end (PIN_FAR). It needs root and the packages
wireguard-go and wireguard-tools (apt-get install --no-install-recommends wireguard-go
wireguard-tools); without
them, or with --no-wireguard, that contender is left out and the bench says why. WG_MTU
sets the WireGuard devices' MTU (the veth pair's 60 bytes more) instead of
wireguard-go's own 1420, e.g. 65000 to carry packets the size of the tunnel's datagrams.

--baseline=DIR adds, in every round, the near end of another build
(DIR/bench/tunnel_throughput_bench) through this build's far end.

--bare adds tunnel_bare_near_end, the tunnel's work (a TCP read, a seal and a UDP send
of every byte) on one thread with blocking calls and nothing else: the floor of the
near end's CPU time per GB. --bare-segment=BYTES,... adds one such run per size given,
its datagrams of that size, sent through UDP segmentation offload below 32,754 bytes
(65507 is the full datagram of the others).

--download=MB_S measures the other direction instead, the near end's receiving: the
far end sends sealed datagrams paced to MB_S (UDP has no flow control, so a paced
sender stands for a server that does not outrun the program), the near end opens them
and writes them to the sink, which connected to its proxy; socat forwards the same
bytes from a source that writes at the same pace to a sink that connected to it. The
sink checks every byte as above; the figure that counts is the CPU time per GB at the
pace. A datagram that the near end had no room for is lost (the transport has no
retransmission), and the runs that lost any are counted. --download-segment=BYTES has
the far end send datagrams of that size, below 32,754 bytes as runs through UDP
segmentation offload (as a server sending datagrams of a path's MTU would), and adds
the near end forced to take each datagram alone (without UDP_GRO) in the same rounds.

PIN_CPUS (a taskset list, e.g. "8-10") pins the forwarders, socat, the tunnel's near
end and the near wireguard-go, to the same cores; PIN_FAR (e.g. "11-13") pins the
tunnel's far end and the far wireguard-go to others, so that its threads never take
the client's or a forwarder's core; PIN_REST (e.g. "2-7") pins everything else, the
bench itself (the client) and the sinks, to others again (the far end too when PIN_FAR
is not given), so that on a shared machine each has its cores to itself. The load
average is printed before and after the rounds and after each round. FAR_END_BUFFER_MB (default 256) sizes the far end's
receive buffer; a small one shows the losses of a far end that falls behind.
UPLOAD_PACE_MB_S paces the client's 1 MiB writes to that rate for every contender alike,
as a local program that sends no faster than it produces; the forwarders then wait for
bytes between writes, and the CPU per GB shows what each wait and wake costs them.
"""

import json
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402

MB = 1 << 20
BLOCK = MB
PERIOD = 4 * MB + 17
HERE = os.path.abspath(__file__)
BUILD_DIR = "build"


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


def source_main(size_mb, rate_mb_s):
    """The server behind socat in the receiving direction: once the sink's byte has come
    through, writes the pattern in 1 MiB blocks paced to `rate_mb_s`, as the far end
    does; prints the time of its first write."""
    blocks = pattern()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    connection, _ = listener.accept()
    listener.close()
    connection.recv(1)
    first_at = time.monotonic()
    offset = 0
    for block in range(size_mb):
        connection.sendall(blocks[offset:offset + BLOCK])
        offset = (offset + BLOCK) % PERIOD
        time.sleep(max(0.0, first_at + (block + 1) / rate_mb_s - time.monotonic()))
    connection.close()
    print(json.dumps({"first_at": first_at}), flush=True)


def stream_ends():
    return os.path.join(BUILD_DIR, "bench", "stream_ends")


def start_sink(namespace=None, host="127.0.0.1", expect=None):
    """The checking sink (bench/stream_ends, C++), pinned with the client to the ends'
    core, listening for one connection."""
    command = pinned([stream_ends(), "sink", PATTERN_FILE, host, str(expect)], "PIN_REST")
    if namespace:
        command = ["ip", "netns", "exec", namespace, *command]
    sink = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, start_new_session=True)
    return sink, json.loads(sink.stdout.readline())["port"]


def start_sink_connect(port, expect):
    return subprocess.Popen(pinned([stream_ends(), "sink-connect", PATTERN_FILE, str(port), str(expect)], "PIN_REST"),
                            stdout=subprocess.PIPE, text=True, start_new_session=True)


def start_helper(*arguments, namespace=None):
    command = [sys.executable, HERE, *map(str, arguments)]
    if namespace:
        command = ["ip", "netns", "exec", namespace, *command]
    return subprocess.Popen(command, stdout=subprocess.PIPE, text=True, start_new_session=True)


def sink_report(sink, size_mb, label, losses_expected=False, forwarded=None):
    """The sink's report; a run whose bytes did not all arrive unchanged ends the bench,
    unless `losses_expected` (datagrams the receiving near end had no room for), when
    the report says so. `forwarded`, the bytes the tunnel's far end says it wrote, tells
    on which side of the sink's connection a difference arose."""
    report = json.loads(sink.stdout.readline())
    sink.wait(timeout=30)
    report["whole"] = report["bytes"] == size_mb * MB and report["wrong_at"] is None
    if not report["whole"]:
        text = "%s: the sink got %d of %d bytes, first wrong byte at %s" % (
            label, report["bytes"], size_mb * MB, report["wrong_at"])
        if report.get("beyond"):
            beyond = report["beyond"]
            text += "; %d bytes beyond the stream's end, %s, first bytes %s" % (
                beyond["bytes"], "going on with the pattern" if beyond["continues_pattern"] else "not the pattern",
                beyond["first_hex"])
        if forwarded is not None:
            text += "; the far end wrote %d bytes to it (%s)" % (
                forwarded, "so the difference came through the tunnel" if forwarded == report["bytes"]
                else "so the difference arose between the far end and the sink")
        if not losses_expected:
            raise SystemExit(text)
        print(text, flush=True)
    return report


TICK = os.sysconf("SC_CLK_TCK")


def schedstat(pid):
    """The CPU time of every thread of a process and the time they waited for a
    processor while ready to run, in seconds with nanoseconds' precision, and the
    user and system time of that CPU time, in clock ticks' precision. A process that
    has ended but is not reaped yet still answers."""
    cpu = waited = user = system = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                fields = stat.read().split()
            with open("/proc/%d/task/%s/stat" % (pid, task)) as stat:
                # After the command's name, which may hold spaces: utime and stime are
                # the 14th and 15th fields.
                ticks = stat.read().rsplit(")", 1)[1].split()
            cpu += int(fields[0])
            waited += int(fields[1])
            user += int(ticks[11])
            system += int(ticks[12])
        except FileNotFoundError:
            pass
    return {"cpu": cpu / 1e9, "waited": waited / 1e9, "user": user / TICK, "system": system / TICK}


def costs(size_mb, before, after):
    """CPU, waiting, user and system seconds per GB between two schedstat readings."""
    return {"%s_s_per_gb" % key: per_gb(size_mb, after[key] - before[key]) for key in after}


def connect(port, host="127.0.0.1"):
    # A forwarder that accepts once is not probed: the connect is retried until it listens.
    for _ in range(500):
        try:
            return socket.create_connection((host, port))
        except ConnectionRefusedError:
            time.sleep(0.01)
    raise RuntimeError("nothing listens on %d" % port)


def send(port, size_mb, blocks=None, host="127.0.0.1", namespace=None):
    """The client (bench/stream_ends, C++, on the ends' core) writes SIZE MB of the
    pattern to `port`; returns the time of its connect, on the clock every namespace
    shares."""
    command = pinned([stream_ends(), "client", PATTERN_FILE, host, str(port), str(size_mb * MB),
                      os.environ.get("UPLOAD_PACE_MB_S", "0")], "PIN_REST")
    if namespace:
        command = ["ip", "netns", "exec", namespace, *command]
    client = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, start_new_session=True)
    start = json.loads(client.stdout.readline())["start"]
    if client.wait(timeout=600) != 0:
        raise SystemExit("the client failed")
    return start


def pinned(command, variable="PIN_CPUS"):
    cpus = os.environ.get(variable)
    return ["taskset", "-c", cpus, *command] if cpus else command


def pinned_far(command):
    """The far end's processors: PIN_FAR, else those of the bench itself (PIN_REST)."""
    return pinned(command, "PIN_FAR")


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus


def run_direct(size_mb, blocks):
    sink, sink_port = start_sink(expect=size_mb * MB)
    start = send(sink_port, size_mb, blocks)
    report = sink_report(sink, size_mb, "direct")
    return {"mb_s": size_mb / (report["last_at"] - start)}


def per_gb(size_mb, seconds):
    return seconds / (size_mb / 1024)


def run_socat(size_mb, blocks, buffer_size=65536, download_rate=None):
    """Upload: the client writes through socat into the sink. Download: the sink
    connects through socat to a source that writes at `download_rate`."""
    forward_port = free_port()
    if download_rate:
        source = start_helper("--source", size_mb, download_rate)
        next_hop = json.loads(source.stdout.readline())["port"]
    else:
        sink, next_hop = start_sink(expect=size_mb * MB)
    forward = subprocess.Popen(pinned(["socat", "-b", str(buffer_size), "TCP-LISTEN:%d,reuseaddr" % forward_port,
                                       "TCP:127.0.0.1:%d" % next_hop]), start_new_session=True)
    if download_rate:
        sink = start_sink_connect(forward_port, size_mb * MB)
    else:
        start = send(forward_port, size_mb, blocks)
    # The forwarder ends once it has passed the end of the stream on; its whole CPU
    # time is read before it is reaped, its start-up (a few milliseconds) included.
    os.waitid(os.P_PID, forward.pid, os.WEXITED | os.WNOWAIT)
    spent = schedstat(forward.pid)
    forward.wait()
    report = sink_report(sink, size_mb, "socat")
    if download_rate:
        start = json.loads(source.stdout.readline())["first_at"]
        source.wait(timeout=30)
    seconds = report["last_at"] - start
    run = {"mb_s": size_mb / seconds, "busy": spent["cpu"] / seconds}
    run.update(costs(size_mb, {key: 0 for key in spent}, spent))
    return run


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def run_tunnel(build_dir, size_mb, blocks, near_end=None, download_rate=None):
    """Upload: the client writes through the near end and the far end into the sink.
    Download: the sink connects to the near end, and the far end sends to it at
    `download_rate`."""
    far_end = os.path.join(build_dir, "bench", "tunnel_throughput_bench_far_end")
    if download_rate:
        segment = [option("download-segment")] if option("download-segment") else []
        far = subprocess.Popen(pinned_far([far_end, "--send", PATTERN_FILE, str(size_mb * MB), str(download_rate),
                                           *segment]),
                               stdout=subprocess.PIPE, text=True, start_new_session=True)
    else:
        sink, sink_port = start_sink(expect=size_mb * MB)
        far = subprocess.Popen(pinned_far([far_end, str(sink_port), str(size_mb * MB),
                                           os.environ.get("FAR_END_BUFFER_MB", "256")]),
                               stdout=subprocess.PIPE, text=True, start_new_session=True)
    far_hello = json.loads(far.stdout.readline())
    near_end = near_end or [os.path.join(build_dir, "bench", "tunnel_throughput_bench")]
    near = subprocess.Popen(pinned([near_end[0], str(far_hello["port"]), far_hello["public_key"], *near_end[1:]]),
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
    proxy_port = int(json.loads(near.stdout.readline())["proxy"].rsplit(":", 1)[1])
    before = schedstat(near.pid)
    if download_rate:
        sink = start_sink_connect(proxy_port, size_mb * MB)
        report = sink_report(sink, size_mb, "tunnel", losses_expected=True)
        after = schedstat(near.pid)
        far_report = json.loads(far.stdout.readline())
        far.wait(timeout=30)
        start = far_report["first_at"]
    else:
        start = send(proxy_port, size_mb, blocks)
        far_report = json.loads(far.stdout.readline())
        far.wait(timeout=30)
        report = sink_report(sink, size_mb, "tunnel", forwarded=far_report["bytes_forwarded"])
        after = schedstat(near.pid)
    near.stdin.close()
    near.wait(timeout=30)
    seconds = report["last_at"] - start
    run = {"mb_s": size_mb / seconds, "busy": (after["cpu"] - before["cpu"]) / seconds,
           "far_cpu_s_per_gb": per_gb(size_mb, far_report["cpu_s"])}
    run.update(costs(size_mb, before, after))
    if download_rate:
        run["whole"] = report["whole"]
    else:
        run.update({"far_socket_mb_s": size_mb / (far_report["last_received_at"] - start),
                    "datagrams_opened": far_report["datagrams_opened"],
                    "datagrams_refused": far_report["datagrams_refused"]})
    return run


class WireGuard:
    """Two wireguard-go peers in two network namespaces of the bench's own, joined by a
    veth pair: the client sends in the near one to the far one's tunnel address, the
    near wireguard-go seals and the far one opens, and the sink listens in the far one.
    Only addresses inside the two namespaces are used; both go when the bench ends."""

    NEAR_ADDRESS = "10.202.0.1"
    FAR_ADDRESS = "10.202.0.2"

    @staticmethod
    def missing():
        """Why the contender cannot run here, or None."""
        if os.geteuid() != 0:
            return "needs root (network namespaces and a TUN device)"
        for tool, package in (("wireguard-go", "wireguard-go"), ("wg", "wireguard-tools"), ("ip", "iproute2")):
            if not shutil.which(tool):
                return "needs %s (apt-get install --no-install-recommends %s)" % (tool, package)
        if not os.path.exists("/dev/net/tun"):
            return "needs /dev/net/tun"
        return None

    def __init__(self):
        tag = os.getpid()
        self.near, self.far = "ztb-near-%d" % tag, "ztb-far-%d" % tag
        self.processes = []
        self.keys = {}
        # The daemons' control sockets are named by device in one folder for every
        # namespace, so the devices carry the bench's process id.
        self.devices = ("ztbn%d" % (tag % 10**6), "ztbf%d" % (tag % 10**6))
        try:
            self.set_up(tag)
        except BaseException:
            self.close()
            raise

    def set_up(self, tag):
        def ip(*arguments):
            subprocess.run(["ip", *arguments], check=True)

        ip("netns", "add", self.near)
        ip("netns", "add", self.far)
        for namespace in (self.near, self.far):
            ip("-n", namespace, "link", "set", "lo", "up")
        ip("-n", self.near, "link", "add", "ztbv0", "type", "veth", "peer", "name", "ztbv1", "netns", self.far)
        for namespace, device, address in ((self.near, "ztbv0", "10.201.0.1/30"), (self.far, "ztbv1", "10.201.0.2/30")):
            ip("-n", namespace, "addr", "add", address, "dev", device)
            ip("-n", namespace, "link", "set", device, "up")
        for side in ("near", "far"):
            private = subprocess.run(["wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()
            public = subprocess.run(["wg", "pubkey"], input=private, check=True, capture_output=True,
                                    text=True).stdout.strip()
            self.keys[side] = (private, public)
        environment = dict(os.environ, WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD="1")
        sides = ((self.near, self.devices[0], "near", "far", self.NEAR_ADDRESS, "10.201.0.2", "PIN_CPUS"),
                 (self.far, self.devices[1], "far", "near", self.FAR_ADDRESS, "10.201.0.1", "PIN_FAR"))
        for namespace, device, side, other, address, endpoint, cpus in sides:
            daemon = subprocess.Popen(["ip", "netns", "exec", namespace, *pinned(["wireguard-go", "-f", device], cpus)],
                                      env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True)
            self.processes.append(daemon)
            socket_path = "/var/run/wireguard/%s.sock" % device
            for _ in range(500):
                if os.path.exists(socket_path) or daemon.poll() is not None:
                    break
                time.sleep(0.01)
            if not os.path.exists(socket_path):
                raise RuntimeError("wireguard-go did not start in %s" % namespace)
            key_file = "/tmp/tunnel_vs_socat_wg.%d.%s" % (tag, side)
            with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as file:
                file.write(self.keys[side][0])
            try:
                subprocess.run(["ip", "netns", "exec", namespace, "wg", "set", device, "private-key", key_file,
                                "listen-port", "51820", "peer", self.keys[other][1], "endpoint", endpoint + ":51820",
                                "allowed-ips", (self.FAR_ADDRESS if side == "near" else self.NEAR_ADDRESS) + "/32"],
                               check=True)
            finally:
                os.unlink(key_file)
            ip("-n", namespace, "addr", "add", address + "/24", "dev", device)
            if os.environ.get("WG_MTU"):
                # The pair under it carries the tunnel's packets and their 60 bytes more.
                ip("-n", namespace, "link", "set", "ztbv0" if side == "near" else "ztbv1", "mtu",
                   str(int(os.environ["WG_MTU"]) + 60))
                ip("-n", namespace, "link", "set", device, "mtu", os.environ["WG_MTU"])
            ip("-n", namespace, "link", "set", device, "up")
        self.near_daemon, self.far_daemon = self.processes
        shown = subprocess.run(["ip", "-n", self.near, "-o", "link", "show", self.devices[0]], capture_output=True,
                               text=True).stdout
        self.mtu = int(shown.split(" mtu ")[1].split()[0])

    def close(self):
        for daemon in self.processes:
            # Asked to end, a daemon takes its control socket away.
            daemon.terminate()
            try:
                daemon.wait(timeout=5)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        for device in self.devices:
            try:
                os.unlink("/var/run/wireguard/%s.sock" % device)
            except FileNotFoundError:
                pass
        for namespace in (self.near, self.far):
            subprocess.run(["ip", "netns", "del", namespace], check=False, stderr=subprocess.DEVNULL)

    def run(self, size_mb):
        """One transfer from the client in the near namespace to the sink in the far one;
        the near wireguard-go's CPU time over it, the far one's beside."""
        sink, sink_port = start_sink(self.far, self.FAR_ADDRESS, expect=size_mb * MB)
        before, far_before = schedstat(self.near_daemon.pid), schedstat(self.far_daemon.pid)
        start = send(sink_port, size_mb, host=self.FAR_ADDRESS, namespace=self.near)
        report = sink_report(sink, size_mb, "wireguard-go")
        after, far_after = schedstat(self.near_daemon.pid), schedstat(self.far_daemon.pid)
        seconds = report["last_at"] - start
        run = {"mb_s": size_mb / seconds, "busy": (after["cpu"] - before["cpu"]) / seconds,
               "far_cpu_s_per_gb": per_gb(size_mb, far_after["cpu"] - far_before["cpu"])}
        run.update(costs(size_mb, before, after))
        return run


def summary(label, runs, key):
    values = [run[key] for run in runs]
    return "%s min %.2f median %.2f max %.2f" % (label, min(values), statistics.median(values), max(values))


def print_run(label, run):
    line = "%-17s %6.0f MB/s at the sink  %.2f CPU s/GB (user %.2f, system %.2f; %.2f cores busy), " \
        "%.2f s/GB waiting for a processor" % (
            label, run["mb_s"], run["cpu_s_per_gb"], run["user_s_per_gb"], run["system_s_per_gb"], run["busy"],
            run["waited_s_per_gb"])
    if "far_cpu_s_per_gb" in run:
        line += " (far end %.2f CPU s/GB" % run["far_cpu_s_per_gb"]
        if "far_socket_mb_s" in run:
            line += ", %.0f MB/s at its socket, %d datagrams opened, %d refused" % (
                run["far_socket_mb_s"], run["datagrams_opened"], run["datagrams_refused"])
        line += ")"
    print(line, flush=True)


def against_socat(label, runs, socats):
    if any(not run.get("whole", True) for run in runs):
        print("%s: %d of %d runs lost datagrams" % (label, sum(not run["whole"] for run in runs), len(runs)))
    ratios = [run["mb_s"] / socat["mb_s"] for socat, run in zip(socats, runs)]
    cpu_ratios = [run["cpu_s_per_gb"] / socat["cpu_s_per_gb"] for socat, run in zip(socats, runs)]
    print(summary("%s MB/s:" % label, runs, "mb_s") + "; " + summary("CPU s/GB", runs, "cpu_s_per_gb")
          + "; user %.2f, system %.2f s/GB (medians)" % (
              statistics.median(run["user_s_per_gb"] for run in runs),
              statistics.median(run["system_s_per_gb"] for run in runs)))
    print("%s/socat per round: throughput min %.2f median %.2f; CPU per GB min %.2f median %.2f max %.2f"
          % (label, min(ratios), statistics.median(ratios), min(cpu_ratios), statistics.median(cpu_ratios),
             max(cpu_ratios)))


def cipher_seconds_per_gb(build_dir):
    """The cipher alone on the near end's core: the tunnel's own seal of full datagrams
    walking a ring larger than the core's cache (tunnel_seal_bench), in CPU s per GB. A
    near end on one core cannot carry more than the cipher's rate, whatever it does
    with the kernel's share."""
    output = subprocess.run(pinned([os.path.join(build_dir, "bench", "tunnel_seal_bench"),
                                    "--benchmark_filter=BM_SealRing", "--benchmark_format=json"]),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True).stdout
    rate = json.loads(output)["benchmarks"][0]["bytes_per_second"]
    return 1e9 / rate


def option(name):
    return next((argument.split("=", 1)[1] for argument in sys.argv if argument.startswith("--%s=" % name)), None)


PATTERN_FILE = "/tmp/tunnel_vs_socat_pattern.%d" % os.getpid()


def place():
    """The fixed placement: --cores=E,N,F[,F2...] puts the client and the sink on E, the
    forwarder's near end (socat, the tunnel's near end, the near wireguard-go) on N and
    the tunnel's far end (and the far wireguard-go) on F and the rest; the PIN_*
    variables, when set, still win for each part. Returns the placement's description."""
    cores = option("cores")
    if cores:
        parts = cores.split(",")
        if len(parts) < 3:
            raise SystemExit("--cores needs three cores at least: the ends', the near end's and the far end's")
        os.environ.setdefault("PIN_REST", parts[0])
        os.environ.setdefault("PIN_CPUS", parts[1])
        os.environ.setdefault("PIN_FAR", ",".join(parts[2:]))
    if os.environ.get("PIN_REST"):
        # Inherited by every helper started from here; taskset moves the others.
        os.sched_setaffinity(0, cpu_list(os.environ["PIN_REST"]))
    return ("placement: client and sink on %s; the forwarder's near end (socat, the tunnel's near end) on %s; "
            "the tunnel's far end on %s" % (os.environ.get("PIN_REST", "any core"),
                                             os.environ.get("PIN_CPUS", "any core"),
                                             os.environ.get("PIN_FAR", os.environ.get("PIN_REST", "any core"))))


def main():
    global BUILD_DIR
    arguments = [argument for argument in sys.argv[1:] if not argument.startswith("--")]
    # Before the placement narrows this process to the ends' core.
    machine_line = machine.describe()
    placement = place()
    # Another build's near end (its bench/tunnel_throughput_bench) in every round, with
    # this build's far end, to set a change beside what it changed.
    baseline = option("baseline")
    # The bare near end (tunnel_bare_near_end), the floor of the tunnel's cost, with
    # datagrams of each size asked for, to try UDP segmentation offload.
    bare_segments = option("bare-segment")
    bare_segments = bare_segments.split(",") if bare_segments else ["65507"] if "--bare" in sys.argv else []
    bares = ["bare %s" % segment for segment in bare_segments]
    download_rate = option("download")
    build_dir = arguments[0] if arguments else "build"
    BUILD_DIR = build_dir
    size_mb = int(arguments[1]) if len(arguments) > 1 else 512
    rounds = int(arguments[2]) if len(arguments) > 2 else 6
    blocks = pattern()
    # The ends and the far end's sender read the pattern from here.
    with open(PATTERN_FILE, "wb") as file:
        file.write(blocks[:PERIOD])
    print(machine_line)
    print(placement)
    print("%s; %d MB a run, %d rounds" % ("download paced to %s MB/s" % download_rate if download_rate else "upload",
                                          size_mb, rounds), flush=True)
    contenders = ["socat", "tunnel"]
    wireguard = None
    if download_rate or "--no-wireguard" in sys.argv:
        print("wireguard-go left out: %s" % ("it is an upload contender" if download_rate else "--no-wireguard"))
    elif WireGuard.missing():
        print("wireguard-go left out: %s" % WireGuard.missing())
    else:
        contenders.append("wireguard")
    cipher = [cipher_seconds_per_gb(build_dir)] if not download_rate else []
    if baseline:
        contenders.append("baseline")
    if not download_rate:
        contenders += bares
    elif option("download-segment"):
        contenders.append("tunnel_single")
    runs = {side: [] for side in [*contenders, "direct", "socat_1m"]}
    labels = {"socat": "socat -b 65536", "tunnel": "zephrin tunnel", "socat_1m": "socat -b 1048576",
              "wireguard": "wireguard-go", "baseline": "baseline tunnel", "tunnel_single": "tunnel, no GRO", **{bare: bare for bare in bares}}
    try:
        if "wireguard" in contenders:
            wireguard = WireGuard()
            # The peers' handshake, before anything is timed.
            wireguard.run(1)
            print("wireguard-go: two peers in namespaces %s and %s, the tunnel's MTU %d"
                  % (wireguard.near, wireguard.far, wireguard.mtu), flush=True)
        for round_number in range(rounds):
            turn = round_number % len(contenders)
            order = contenders[turn:] + contenders[:turn]
            if not download_rate:
                order += ["direct", "socat_1m"]
            print("round %d: %s (load %.2f)" % (round_number + 1, ", ".join(labels.get(side, side) for side in order),
                                                os.getloadavg()[0]), flush=True)
            for side in order:
                if side == "socat":
                    run = run_socat(size_mb, blocks, download_rate=download_rate)
                elif side == "socat_1m":
                    run = run_socat(size_mb, blocks, MB)
                elif side == "direct":
                    run = run_direct(size_mb, blocks)
                    print("client to sink    %6.0f MB/s" % run["mb_s"], flush=True)
                elif side == "wireguard":
                    run = wireguard.run(size_mb)
                elif side == "baseline":
                    run = run_tunnel(build_dir, size_mb, blocks, download_rate=download_rate,
                                     near_end=[os.path.join(baseline, "bench", "tunnel_throughput_bench")])
                elif side == "tunnel_single":
                    run = run_tunnel(build_dir, size_mb, blocks, download_rate=download_rate,
                                     near_end=[os.path.join(build_dir, "bench", "tunnel_throughput_bench"),
                                               "--one-datagram-a-receive"])
                elif side in bares:
                    run = run_tunnel(build_dir, size_mb, blocks,
                                     near_end=[os.path.join(build_dir, "bench", "tunnel_bare_near_end"),
                                               side.split()[1]])
                else:
                    run = run_tunnel(build_dir, size_mb, blocks, download_rate=download_rate)
                runs[side].append(run)
                if side != "direct":
                    print_run(labels[side], run)
        if cipher:
            cipher.append(cipher_seconds_per_gb(build_dir))
    finally:
        os.unlink(PATTERN_FILE)
        if wireguard:
            wireguard.close()
    print(machine.describe())
    print(placement)
    print("every byte arrived unchanged at every sink (%d rounds of %d MB)%s"
          % (rounds, size_mb, ", but for the losses below" if download_rate else ""))
    if runs["direct"]:
        print(summary("client to sink MB/s:", runs["direct"], "mb_s"))
    if runs["socat_1m"]:
        print(summary("socat -b 1048576 MB/s:", runs["socat_1m"], "mb_s") + "; "
              + summary("CPU s/GB", runs["socat_1m"], "cpu_s_per_gb"))
    print(summary("socat MB/s:", runs["socat"], "mb_s") + "; " + summary("CPU s/GB", runs["socat"], "cpu_s_per_gb")
          + "; user %.2f, system %.2f s/GB (medians); " % (
              statistics.median(run["user_s_per_gb"] for run in runs["socat"]),
              statistics.median(run["system_s_per_gb"] for run in runs["socat"]))
          + summary("cores busy", runs["socat"], "busy"))
    against_socat("tunnel", runs["tunnel"], runs["socat"])
    if not download_rate:
        print(summary("tunnel MB/s at the far end's socket (its work left out):", runs["tunnel"], "far_socket_mb_s"))
    print("goals: throughput median at least 1.1 and no round below 0.9, CPU per GB at most 1.2")
    if cipher:
        # socat's rate here is that of its whole job on the same core; the tunnel's
        # near end has a TCP read and a UDP send of every byte beside the cipher.
        socat_mb_s = statistics.median(run["mb_s"] for run in runs["socat"])
        print("the cipher alone on the near end's core, before and after the rounds: %s CPU s/GB; a near end on "
              "one core carries at most %.0f MB/s, %.2f times socat's median rate, with no kernel work at all"
              % (" and ".join("%.2f" % seconds for seconds in cipher), 1e3 / max(cipher),
                 1e3 / max(cipher) / socat_mb_s))
    for side in ("wireguard", "baseline", "tunnel_single", *bares):
        if runs.get(side):
            against_socat(labels[side], runs[side], runs["socat"])
    for bare in bares:
        # The floor of the near end's cost, measured in the same rounds: the goal is the
        # tunnel's CPU per GB within 1.15 of it.
        floor_ratios = [tunnel["cpu_s_per_gb"] / floor["cpu_s_per_gb"] for tunnel, floor in zip(runs["tunnel"], runs[bare])]
        print("tunnel/%s CPU per GB per round: min %.2f median %.2f max %.2f (the floor: the least a near end does)"
              % (bare, min(floor_ratios), statistics.median(floor_ratios), max(floor_ratios)))
    if runs.get("wireguard"):
        ratios = [tunnel["mb_s"] / peer["mb_s"] for tunnel, peer in zip(runs["tunnel"], runs["wireguard"])]
        cpu_ratios = [tunnel["cpu_s_per_gb"] / peer["cpu_s_per_gb"]
                      for tunnel, peer in zip(runs["tunnel"], runs["wireguard"])]
        print("tunnel/wireguard-go per round: throughput min %.2f median %.2f max %.2f; CPU per GB min %.2f "
              "median %.2f max %.2f" % (min(ratios), statistics.median(ratios), max(ratios), min(cpu_ratios),
                                        statistics.median(cpu_ratios), max(cpu_ratios)))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--source"]:
        source_main(int(sys.argv[2]), float(sys.argv[3]))
    else:
        main()
