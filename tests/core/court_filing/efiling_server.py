#!/usr/bin/python3
"""A TLS 1.2 server on loopback that requires a client certificate from the test CA and
answers each request according to its path; it stands in for the e-filing service.

    efiling_server.py CERT KEY CA RECORD

Prints its port on the first line. Each request (head and body, as received) is written
to RECORD before the reply. Paths: /chunked, /fault, /exact/N, /plain/N, /noheader,
/cut-chunk, /short-length, /abrupt, /silent, /badstatus, /bad-chunk-size, and /drip,
which prints "dripping" on its own line and then sends one byte a second, six in
all, before it closes without close_notify.
"""

import socket
import ssl
import sys
import time

CHUNKED = (b"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\nTransfer-Encoding: ChUnKeD\r\n\r\n"
           b"5\r\nhello\r\nA;name=value\r\n0123456789\r\n0\r\n\r\n")


def reply_for(path):
    """The bytes to send and whether to end with close_notify."""
    if path == "/chunked":
        return CHUNKED, True
    if path == "/fault":
        body = b"<soap:Fault>\xc3\xa8</soap:Fault>"
        return b"HTTP/1.1 500 Server Error\r\nContent-Length: %d\r\n\r\n" % len(body) + body, True
    if path.startswith("/exact/") or path.startswith("/plain/"):
        # A reply of exactly N bytes in all, head included.
        total = int(path.split("/")[2])
        head = b"HTTP/1.1 200 OK\r\n\r\n"
        return head + b"x" * (total - len(head)), True
    if path == "/noheader":
        return b"HTTP/1.1 200 OK\r\nno blank line follows", True
    if path == "/cut-chunk":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n8\r\nhal", False
    if path == "/short-length":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", False
    if path == "/abrupt":
        return b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone", False
    if path == "/badstatus":
        return b"HTTP/1.1 abc OK\r\n\r\nbody", True
    if path == "/bad-chunk-size":
        return b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nabc\r\n0\r\n\r\n", True
    return b"", False


def read_request(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = connection.recv(65536)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        piece = connection.recv(65536)
        if not piece:
            break
        body += piece
        data += piece
    return data


def main():
    cert, key, ca, record = sys.argv[1:5]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_REQUIRED
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            connection = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("handshake failed:", error, file=sys.stderr, flush=True)
            raw.close()
            continue
        try:
            request = read_request(connection)
            with open(record, "wb") as file:
                file.write(request)
            path = request.split(b" ", 2)[1].decode() if request.count(b" ") >= 2 else "/"
            path = path.split("?", 1)[0]
            if path == "/drip":
                print("dripping", flush=True)
                for byte in b"HTTP/1":
                    time.sleep(1)
                    connection.sendall(bytes([byte]))
                continue
            data, notify = reply_for(path)
            connection.sendall(data)
            if notify:
                connection.unwrap()
        except (ssl.SSLError, OSError) as error:
            print("exchange failed:", error, file=sys.stderr, flush=True)
        finally:
            # Without unwrap() this ends the connection with no close_notify.
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()


if __name__ == "__main__":
    main()
