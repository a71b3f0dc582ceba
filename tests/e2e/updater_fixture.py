"""An update server on loopback for the updater's tests: release manifests, version
histories and packages (tar.gz archives signed with a minisign key made for the test),
with a gate that holds a package's body after its first piece until the test opens it.
Every request's path (with its query) is recorded."""

import base64
import http.server
import io
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import threading
import unittest


class UpdateServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port=0):
        super().__init__(("127.0.0.1", port), _Handler)
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        # path (without query) -> dict(status=, body=bytes, length=True, first=None)
        self.routes = {}
        self.requests = []
        self.gate = threading.Event()
        self._thread = threading.Thread(target=self.serve_forever, daemon=True)
        self._thread.start()

    def handle_error(self, request, client_address):
        pass

    def route(self, path, body=b"", status=200, length=True, first=None):
        """Serves `body` at `path`. `first`: bytes sent before the gate is opened."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.routes[path] = {"status": status, "body": body, "length": length, "first": first}

    def close(self):
        self.gate.set()
        self.shutdown()
        self.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append(self.path)
        route = self.server.routes.get(self.path.split("?", 1)[0])
        if route is None:
            route = {"status": 404, "body": b"not here", "length": True, "first": None}
        body = route["body"]
        self.send_response(route["status"])
        self.send_header("Content-Type", "application/octet-stream")
        if route["length"]:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        try:
            first = route["first"]
            if first:
                self.wfile.write(body[:first])
                self.wfile.flush()
                self.server.gate.wait(20)
                body = body[first:]
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            pass
        if not route["length"]:
            self.close_connection = True


class SigningKey:
    """A minisign key pair made with the minisign program in a private folder."""

    def __init__(self):
        if shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign is not installed (scripts/setup installs it)")
        self._folder = tempfile.TemporaryDirectory(prefix="zephrin-minisign-")
        self.public_file = os.path.join(self._folder.name, "key.pub")
        self.secret_file = os.path.join(self._folder.name, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public_file, "-s", self.secret_file],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pubkey(self):
        """The settings' form: Base64 of the public-key file."""
        with open(self.public_file, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, data, version=None):
        """The manifests' form: Base64 of the signature file over `data`, its trusted
        comment naming `version` as scripts/package writes it."""
        path = os.path.join(self._folder.name, "package")
        with open(path, "wb") as f:
            f.write(data)
        comment = release_comment(version) if version else "zephrin test"
        subprocess.run(["minisign", "-S", "-W", "-s", self.secret_file, "-m", path, "-t", comment],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def close(self):
        self._folder.cleanup()


def release_comment(version):
    """The trusted comment of a release's signature, in the one form the updater reads."""
    return f"zephrin {version} linux-x86_64"


def package(files, version=None):
    """A tar.gz archive holding `files` ({name: text}), each executable; with `version`,
    in the installer's layout: a program and a stamp naming that version at the top."""
    if version is not None:
        files = {"zephrin": "#!/bin/sh\n", "package-stamp": f"version={version}\n", **files}
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, text in files.items():
            data = text.encode()
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o755
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()
