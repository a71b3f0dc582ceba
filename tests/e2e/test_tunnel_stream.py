"""Long streams through the tunnel on loopback: a client writes a pattern through the
tunnel's local proxy, the tunnel seals it into datagrams, a far end opens them and
writes the plaintexts to a sink that checks every byte and the count. Each stream is
one connection of its own, through a tunnel and a far end of its own.

The tunnel is the program's own (bench/tunnel_throughput_bench: the tunnel manager and
its proxy, nothing else); the far end, the client and the sink are the benchmark's
(bench/tunnel_throughput_bench_far_end, bench/stream_ends). STREAMS streams of
STREAM_BYTES each: ten of 1 GiB by default, 7 s in all on idle cores and 12 s on two
cores of a loaded machine; TUNNEL_STREAMS and TUNNEL_STREAM_MIB set them."""

import json
import os
import random
import subprocess
import tempfile
import unittest

BUILD = os.path.dirname(os.environ.get("ZEPHRIN_BINARY", os.path.join(os.path.dirname(__file__), "..", "..", "build",
                                                                       "zephrin")))
BENCH = os.path.join(BUILD, "bench")
MIB = 1 << 20
STREAMS = int(os.environ.get("TUNNEL_STREAMS", "10"))
STREAM_BYTES = int(os.environ.get("TUNNEL_STREAM_MIB", "1024")) * MIB
# The pattern's period is no multiple of a read, a datagram or a buffer, so a byte lost,
# doubled or moved shows at the sink.
PERIOD = 4 * MIB + 17
# A bound on a hang only.
STREAM_BOUND = 300


def tool(name):
    return os.path.join(BENCH, name)


class TunnelStreams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = [name for name in ("tunnel_throughput_bench", "tunnel_throughput_bench_far_end", "stream_ends")
                   if not os.access(tool(name), os.X_OK)]
        if missing:
            raise unittest.SkipTest("needs the benchmark tools built beside the program: " + ", ".join(missing))
        cls.folder = tempfile.TemporaryDirectory(prefix="zephrin-tunnel-stream-")
        cls.pattern = os.path.join(cls.folder.name, "pattern")
        with open(cls.pattern, "wb") as file:
            file.write(random.Random(20240611).randbytes(PERIOD))

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def start(self, command):
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (process.kill(), process.wait()) if process.poll() is None else None)
        return process

    def stream(self):
        """One stream through a tunnel of its own; the sink's and the far end's reports."""
        sink = self.start([tool("stream_ends"), "sink", self.pattern, "127.0.0.1", str(STREAM_BYTES)])
        sink_port = json.loads(sink.stdout.readline())["port"]
        far = self.start([tool("tunnel_throughput_bench_far_end"), str(sink_port), str(STREAM_BYTES)])
        hello = json.loads(far.stdout.readline())
        near = self.start([tool("tunnel_throughput_bench"), str(hello["port"]), hello["public_key"]])
        proxy_port = json.loads(near.stdout.readline())["proxy"].rsplit(":", 1)[1]
        client = subprocess.run([tool("stream_ends"), "client", self.pattern, "127.0.0.1", proxy_port,
                                 str(STREAM_BYTES)], capture_output=True, text=True, timeout=STREAM_BOUND)
        self.assertEqual(client.returncode, 0, client.stderr)
        far_report = json.loads(far.stdout.readline())
        far.wait(timeout=STREAM_BOUND)
        sink_report = json.loads(sink.stdout.readline())
        sink.wait(timeout=STREAM_BOUND)
        near.stdin.close()
        near.wait(timeout=30)
        return sink_report, far_report

    def test_every_byte_of_long_streams_arrives_once_in_order_and_nothing_after_them(self):
        for index in range(STREAMS):
            with self.subTest(stream=index):
                sink, far = self.stream()
                self.assertIsNone(sink["wrong_at"], f"the first wrong byte of stream {index}")
                self.assertIsNone(sink["beyond"], f"bytes beyond the end of stream {index}")
                self.assertEqual(sink["bytes"], STREAM_BYTES)
                self.assertEqual(far["bytes_forwarded"], STREAM_BYTES, "what the far end opened and wrote")
                self.assertEqual(far["datagrams_refused"], 0, "datagrams that did not open")


if __name__ == "__main__":
    unittest.main()
