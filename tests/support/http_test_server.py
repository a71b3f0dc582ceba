#!/usr/bin/env python3
"""A loopback HTTP(S) server for the HTTP client tests.

Prints its port on the first line of standard output, then serves until killed.
Every answer is JSON describing what arrived, unless the path asks otherwise:

  /echo                  method, path, headers, body (base64)
  /status/N              answers with status N
  /redirect?to=U&code=N  redirects to U with status N (302 by default)
  /bytes?n=N             N bytes of "x", sent in pieces
  /slow?seconds=S        waits S seconds before answering
  /count                 how many requests arrived before this one
  /peer                  the client's address and port (one per connection)
  /drip?n=N&every=S      N bytes of "x", one every S seconds
  /claim?length=N[&send=K]  announces a body of N bytes, sends K of them (none by
                         default), and holds the line
  /unsized?n=N           N zero bytes without a length, ended by closing the connection
  /endless               a chunked body that never ends
  /headers?size=N&count=K  K header lines of N bytes each, then an empty body

A request whose target is an absolute URL (the form proxies receive) is answered
with {"proxied": true, "target": ...}, so the server doubles as a recording proxy.
"""

import argparse
import base64
import json
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

lock = threading.Lock()
count = 0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_json(self, value, status=200, extra_headers=()):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Test-Server", "yes")
        for name, value in extra_headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        global count
        with lock:
            seen = count
            count += 1
        body = self.read_body()
        if self.path.startswith("http://") or self.path.startswith("https://"):
            return self.send_json({"proxied": True, "target": self.path, "method": self.command})
        url = urlsplit(self.path)
        query = parse_qs(url.query)
        if url.path == "/count":
            return self.send_json({"count": seen})
        if url.path == "/peer":
            return self.send_json({"peer": list(self.client_address)})
        if url.path.startswith("/status/"):
            return self.send_json({"status": int(url.path[8:])}, status=int(url.path[8:]))
        if url.path == "/redirect":
            code = int(query.get("code", ["302"])[0])
            self.send_response(code)
            self.send_header("Location", query["to"][0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if url.path == "/bytes":
            n = int(query["n"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            sent = 0
            while sent < n:
                piece = min(65536, n - sent)
                self.wfile.write(b"x" * piece)
                sent += piece
            return
        if url.path == "/drip":
            n = int(query["n"][0])
            every = float(query["every"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            for _ in range(n):
                time.sleep(every)
                self.wfile.write(b"x")
                self.wfile.flush()
            return
        if url.path == "/claim":
            self.send_response(200)
            self.send_header("Content-Length", query["length"][0])
            self.end_headers()
            self.wfile.write(b"x" * int(query.get("send", ["0"])[0]))
            self.wfile.flush()
            time.sleep(60)
            return
        if url.path == "/unsized":
            # No Content-Length and no chunks: the body ends where the connection does.
            n = int(query["n"][0])
            self.send_response(200)
            self.end_headers()
            self.close_connection = True
            piece = bytes(1024 * 1024)
            try:
                while n > 0:
                    self.wfile.write(piece[: min(n, len(piece))])
                    n -= len(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        if url.path == "/endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"y" * 65536
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        if url.path == "/headers":
            size = int(query["size"][0])
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.flush_headers()
            line = b"X-Filler: " + b"h" * (size - len("X-Filler: \r\n")) + b"\r\n"
            for _ in range(int(query["count"][0])):
                self.wfile.write(line)
            self.wfile.write(b"\r\n")
            return
        if url.path == "/slow":
            time.sleep(float(query["seconds"][0]))
            return self.send_json({"slow": True})
        self.send_json({
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        })

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Tests open dozens of connections at once; the default backlog of five would drop
    # some and delay them by a SYN retry.
    request_queue_size = 128

    def server_bind(self):
        # HTTPServer's own bind asks the resolver for the address's name (getfqdn), a
        # reverse look-up that leaves the machine for any address /etc/hosts lacks
        # (127.0.0.2); the name is never used here.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        # Clients that hang up early are part of the tests.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server((args.host, 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
