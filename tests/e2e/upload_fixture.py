"""A stand-in for the platform's "/api/upload/batch": reads each multipart request as
it arrived on the wire and answers as the test asks."""

import http.server
import json
import threading
import time


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body in wire order: each a dict with
    name, filename, headers (lower-case names) and data (bytes)."""
    boundary = None
    for piece in content_type.split(";"):
        piece = piece.strip()
        if piece.startswith("boundary="):
            boundary = piece[len("boundary="):].strip('"')
    assert boundary, content_type
    delimiter = b"--" + boundary.encode()
    parts = []
    for chunk in body.split(delimiter)[1:]:
        if chunk.startswith(b"--"):
            break
        chunk = chunk[2:] if chunk.startswith(b"\r\n") else chunk
        head, _, data = chunk.partition(b"\r\n\r\n")
        if data.endswith(b"\r\n"):
            data = data[:-2]
        headers = {}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            if ":" in line:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
        disposition = headers.get("content-disposition", "")
        fields = {}
        for item in disposition.split(";")[1:]:
            key, _, value = item.strip().partition("=")
            fields[key] = value.strip('"')
        parts.append({"name": fields.get("name"), "filename": fields.get("filename"),
                      "headers": headers, "data": data})
    return parts


class UploadServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.requests = []
        # answer(client_ids, parts) -> (status, body text); by default every file is taken.
        self.answer = accept_all
        self.delay = 0.0

    @property
    def base(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self

    def received_ids(self):
        with self.lock:
            return [cid for request in self.requests if request["status"] // 100 == 2
                    for cid in request["client_ids"]]


def accept_all(client_ids, parts):
    return 200, json.dumps({"status": "success", "accepted_files": len(client_ids),
                            "file_metadata": [{"client_id": c} for c in client_ids]})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        parts = parse_multipart(self.headers.get("Content-Type", ""), body)
        client_ids = []
        for part in parts:
            if part["name"] == "client_ids":
                client_ids = json.loads(part["data"])
        if self.server.delay:
            time.sleep(self.server.delay)
        status, text = self.server.answer(client_ids, parts)
        with self.server.lock:
            # The request line as sent: the handler's own path folds a leading "//".
            raw_path = self.requestline.split(" ")[1]
            self.server.requests.append({"path": raw_path, "headers": dict(self.headers),
                                         "parts": parts, "client_ids": client_ids, "status": status})
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
