"""The HTTP plug-in against a local server: the scope check before anything is sent,
status and headers, a streamed body, cancellation mid-body, the caller's time-out on a
server that stops sending, and the page-load cleanup that releases one web view's
requests and leaves another's alone."""

import base64
import http.server
import threading
import time
import unittest

from harness import CallRejected, Harness, serve_in_background, wait_until


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that goes away mid-answer (a cancelled request) is expected here.
        pass

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.requests = []
        self.release = threading.Event()
        self.stream_ended = threading.Event()
        # Holds the stalling answers until the tests end.
        self.unstall = threading.Event()
        # Bytes of /large the program has taken so far.
        self.large_taken = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append((self.command, self.path, dict(self.headers)))
        if self.path == "/hello":
            body = b"hello, world"
            self.send_response(201)
            self.send_header("Content-Type", "text/plain")
            self.send_header("X-Zephrin-Test", "yes")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/hello")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/stream":
            # The first piece at once, the rest when the test releases it.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.write_chunk(b"first piece;")
            self.server.release.wait(20)
            try:
                for _ in range(3):
                    self.write_chunk(b"more;")
                self.wfile.write(b"0\r\n\r\n")
                self.wfile.flush()
            except OSError:
                pass
            self.server.stream_ended.set()
        elif self.path == "/stall":
            # The head and a first piece, then nothing more.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.write_chunk(b"first piece;")
            self.server.unstall.wait(60)
        elif self.path == "/silent":
            # The request is read and never answered.
            self.server.unstall.wait(60)
        elif self.path == "/pattern":
            # Every byte value, over many of the client's network reads.
            body = bytes(i * 7 % 256 for i in range(256)) * (3 * 4096)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for start in range(0, len(body), 65536):
                self.wfile.write(body[start:start + 65536])
        elif self.path == "/large":
            # 200 MB, as fast as the program takes them.
            self.send_response(200)
            self.send_header("Content-Length", str(200 * 1024 * 1024))
            self.end_headers()
            block = b"z" * (1024 * 1024)
            try:
                for _ in range(200):
                    self.wfile.write(block)
                    self.server.large_taken += len(block)
            except OSError:
                pass
        elif self.path == "/drip":
            # Pieces well inside the caller's time-out, for longer than it in all.
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for _ in range(6):
                self.write_chunk(b"drop;")
                time.sleep(0.5)
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.server.requests.append((self.command, self.path, dict(self.headers), body))
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()


class HttpPlugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.base = serve_in_background(cls.server)
        cls.h = Harness()
        cls.h.ctl("create_window", label="tab-http", url="zephrin://localhost/index.html")

    @classmethod
    def tearDownClass(cls):
        cls.server.release.set()
        cls.server.unstall.set()
        cls.h.finish()
        cls.server.shutdown()

    def fetch(self, url, method="GET", headers=(), data=None, window="main", timeout_ms=None):
        config = {"method": method, "url": url, "headers": [list(h) for h in headers]}
        if data is not None:
            config["data"] = data
        if timeout_ms is not None:
            config["connectTimeout"] = timeout_ms
        return self.h.call("plugin:http|fetch", {"clientConfig": config}, window=window)

    def send(self, rid, window="main"):
        return self.h.call("plugin:http|fetch_send", {"rid": rid}, window=window)

    def read_body(self, rid):
        body = b""
        while True:
            piece = self.h.call("plugin:http|fetch_read_body", {"rid": rid})
            body += bytes(piece[:-1])
            if piece[-1] == 1:
                return body

    def http_resources(self, label):
        return [e for e in self.h.ctl("webview_resources", label=label) if e["name"].startswith("plugin-http:")]

    def test_answers_status_headers_final_url_and_body(self):
        rid = self.fetch(f"{self.base}/redirect", headers=[("X-Asked", "1")])
        response = self.send(rid)
        self.assertEqual(response["status"], 201)
        self.assertEqual(response["statusText"], "Created")
        self.assertEqual(response["url"], f"{self.base}/hello")
        headers = {name.lower(): value for name, value in response["headers"]}
        self.assertEqual(headers["x-zephrin-test"], "yes")
        self.assertEqual(self.read_body(response["rid"]), b"hello, world")
        self.assertEqual(self.server.requests[-1][2].get("X-Asked"), "1")
        # The body's end releases the response.
        self.assertEqual(self.http_resources("main"), [])

    def test_sends_a_request_body(self):
        rid = self.fetch(f"{self.base}/echo", method="POST", data=list(b"payload \x00\xff"))
        response = self.send(rid)
        self.assertEqual(response["status"], 200)
        self.assertEqual(self.read_body(response["rid"]), b"payload \x00\xff")

    def test_refuses_urls_outside_the_scope_before_sending(self):
        before = len(self.server.requests)
        for url in ["file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", "zephrin://localhost/index.html"]:
            with self.subTest(url=url):
                with self.assertRaises(CallRejected) as caught:
                    self.fetch(url)
                self.assertEqual(str(caught.exception), f"url not allowed on the configured scope: {url}")
        self.assertEqual(len(self.server.requests), before)
        self.assertEqual(self.http_resources("main"), [])

    def test_refuses_a_header_that_would_split_the_request(self):
        with self.assertRaises(CallRejected):
            self.fetch(f"{self.base}/hello", headers=[("X-Evil", "a\r\nInjected: 1")])

    def test_a_remote_page_may_not_fetch(self):
        with self.assertRaises(CallRejected) as caught:
            self.h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": f"{self.base}/hello"}},
                        url="https://example.com/")
        self.assertIn("not allowed by ACL", str(caught.exception))

    def test_streams_the_body_and_cancels_it_mid_way(self):
        self.server.release.clear()
        self.server.stream_ended.clear()
        response = self.send(self.fetch(f"{self.base}/stream"))
        first = self.h.call("plugin:http|fetch_read_body", {"rid": response["rid"]})
        self.assertEqual(bytes(first[:-1]), b"first piece;")
        self.assertEqual(first[-1], 0)
        self.assertIsNone(self.h.call("plugin:http|fetch_cancel_body", {"rid": response["rid"]}))
        with self.assertRaises(CallRejected):
            self.h.call("plugin:http|fetch_read_body", {"rid": response["rid"]})
        self.assertEqual(self.http_resources("main"), [])
        self.server.release.set()
        self.assertTrue(self.server.stream_ended.wait(10))

    def test_a_stream_read_to_its_end(self):
        self.server.release.set()
        response = self.send(self.fetch(f"{self.base}/stream"))
        self.assertEqual(self.read_body(response["rid"]), b"first piece;more;more;more;")

    def test_a_body_of_many_network_reads_arrives_whole_and_in_order(self):
        response = self.send(self.fetch(f"{self.base}/pattern"))
        self.assertEqual(self.read_body(response["rid"]), bytes(i * 7 % 256 for i in range(256)) * (3 * 4096))

    def test_a_body_read_in_base64_arrives_whole_whatever_its_pieces(self):
        # Many network reads and pieces of up to a mebibyte, a short body, and pieces of
        # five bytes with pauses, whose last one or two bytes wait for the next piece. A
        # read the request did not ask for so gets the numbers, as every page reads them.
        expected = {
            "/pattern": bytes(i * 7 % 256 for i in range(256)) * (3 * 4096),
            "/hello": b"hello, world",
            "/drip": b"drop;" * 6,
        }
        for path, body in expected.items():
            with self.subTest(path=path):
                # The request asks for it, as the program's own page asks with every call.
                rid = self.h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": self.base + path}},
                                  bytes="base64")
                response = self.send(rid)
                read = b""
                pieces = 0
                while True:
                    answer = self.h.call_raw("plugin:http|fetch_read_body", {"rid": response["rid"]}, bytes="base64")
                    self.assertEqual(answer.get("bytes"), "base64", answer)
                    piece = base64.b64decode(answer["ok"], validate=True)
                    if piece[-1] == 1:
                        self.assertEqual(piece, b"\x01")
                        break
                    self.assertEqual(piece[-1], 0)
                    read += piece[:-1]
                    pieces += 1
                self.assertEqual(read, body)
                if path != "/hello":
                    self.assertGreater(pieces, 1)
        response = self.send(self.h.call("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": self.base + "/hello"}},
                                         bytes="base64"))
        self.assertEqual(bytes(self.h.call("plugin:http|fetch_read_body", {"rid": response["rid"]})), b"hello, world\x00")
        self.assertEqual(self.h.call("plugin:http|fetch_read_body", {"rid": response["rid"]}), [1])

    def test_a_body_the_page_does_not_read_holds_the_server_back(self):
        response = self.send(self.fetch(f"{self.base}/large"))
        # The page reads nothing: the server may fill what the program and both sockets
        # hold, then waits, instead of handing 200 MB over into memory.
        taken, deadline = -1, time.monotonic() + 30
        while taken != self.server.large_taken and time.monotonic() < deadline:
            taken = self.server.large_taken
            time.sleep(1)
        with open("/proc/sys/net/ipv4/tcp_rmem") as rmem, open("/proc/sys/net/ipv4/tcp_wmem") as wmem:
            sockets = int(rmem.read().split()[2]) + int(wmem.read().split()[2])
        self.assertLess(taken, min(sockets + 16 * 1024 * 1024, 150 * 1024 * 1024))
        # Reading lets it go on, once the receiving socket has room enough to say so.
        for _ in range(100):
            piece = self.h.call("plugin:http|fetch_read_body", {"rid": response["rid"]})
            self.assertEqual(piece[-1], 0)
            self.assertEqual(set(piece[:-1]), {ord("z")})
            if self.server.large_taken > taken:
                break
        self.assertGreater(self.server.large_taken, taken)
        self.assertIsNone(self.h.call("plugin:http|fetch_cancel_body", {"rid": response["rid"]}))
        self.assertEqual(self.http_resources("main"), [])

    def test_a_server_that_stops_sending_ends_the_request_by_the_callers_time_out(self):
        # Before the head, and after the head and a first piece of the body.
        with self.subTest(stops="before the head"):
            with self.assertRaises(CallRejected) as caught:
                self.send(self.fetch(f"{self.base}/silent", timeout_ms=500))
            self.assertIn("timed out", str(caught.exception))
        with self.subTest(stops="mid-body"):
            response = self.send(self.fetch(f"{self.base}/stall", timeout_ms=500))
            first = self.h.call("plugin:http|fetch_read_body", {"rid": response["rid"]})
            self.assertEqual(bytes(first[:-1]), b"first piece;")
            with self.assertRaises(CallRejected) as caught:
                self.h.call("plugin:http|fetch_read_body", {"rid": response["rid"]})
            self.assertIn("timed out", str(caught.exception))
        self.assertEqual(self.http_resources("main"), [])

    def test_the_callers_time_out_bounds_each_wait_not_the_whole_body(self):
        response = self.send(self.fetch(f"{self.base}/drip", timeout_ms=2000))
        self.assertEqual(self.read_body(response["rid"]), b"drop;" * 6)

    def test_invalid_client_configurations_are_refused_with_the_argument_text(self):
        cases = [
            ({}, "invalid args `clientConfig` for command `fetch`: command fetch missing required key clientConfig"),
            ({"clientConfig": {"method": "GET"}},
             "invalid args `clientConfig` for command `fetch`: missing field `url`"),
            ({"clientConfig": {"url": f"{self.base}/hello", "headers": [["X-A"]]}},
             "invalid args `clientConfig` for command `fetch`: invalid length 1, expected a tuple of size 2"),
            ({"clientConfig": {"url": f"{self.base}/hello", "method": "BREW"}}, "unsupported method: BREW"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(CallRejected) as caught:
                    self.h.call("plugin:http|fetch", args)
                self.assertEqual(str(caught.exception), text)
        with self.assertRaises(CallRejected) as caught:
            self.h.call("plugin:http|fetch_send", {"rid": "one"})
        self.assertEqual(str(caught.exception),
                         'invalid args `rid` for command `fetch_send`: invalid type: string "one", expected u32')

    def test_cancel_before_send_ends_the_request(self):
        # Nothing is sent before fetch_send: a request cancelled before it never reaches
        # the server (half a second is ample for one sent at fetch to arrive).
        rid = self.fetch(f"{self.base}/hello?cancelled")
        time.sleep(0.5)
        self.assertIsNone(self.h.call("plugin:http|fetch_cancel", {"rid": rid}))
        with self.assertRaises(CallRejected):
            self.send(rid)
        self.assertEqual([r for r in self.server.requests if r[1] == "/hello?cancelled"], [])

    def test_a_page_load_releases_that_web_views_requests_only(self):
        self.server.release.clear()
        main_request = self.fetch(f"{self.base}/hello")
        main_response = self.send(self.fetch(f"{self.base}/stream"))
        other = self.fetch(f"{self.base}/hello", window="tab-http")
        self.assertEqual(len(self.http_resources("main")), 2)
        # The end of a load changes nothing.
        self.h.ctl("page_load", label="main", started=False)
        self.assertEqual(len(self.http_resources("main")), 2)
        self.h.ctl("page_load", label="main", started=True)
        self.assertEqual(self.http_resources("main"), [])
        self.assertEqual([e["rid"] for e in self.http_resources("tab-http")], [other])
        for rid, command in [(main_request, "fetch_send"), (main_response["rid"], "fetch_read_body")]:
            with self.assertRaises(CallRejected):
                self.h.call(f"plugin:http|{command}", {"rid": rid})
        # The other web view's request still works.
        response = self.send(other, window="tab-http")
        self.assertEqual(response["status"], 201)
        self.server.release.set()


if __name__ == "__main__":
    unittest.main()
