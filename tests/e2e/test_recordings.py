"""Meeting recordings through the harness: the vault's commands, the capture and
permission answers, and the recording upload against a fixture of the appliance's
upload endpoints (resumable transfers persisted in a folder, so the fixture can be
killed and started again mid-transfer, and the plain one-request upload)."""

import hashlib
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import CallRejected, Harness, serve_in_background

TRANSFERS = "/api/files/upload/recording/transfers"
# A canned answer whose body never ends.
ENDLESS = object()
KEPT = "La copia locale è conservata."


def transfer_key(name, digest):
    return hashlib.sha256((name + "\n" + digest).encode()).hexdigest()


class Appliance(http.server.ThreadingHTTPServer):
    """The appliance's upload side. `script` holds canned answers, consumed in order by
    the first request whose "METHOD path-prefix" matches; everything else is served
    by the real transfer logic over files in `state`."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state, port=0, chunk_bytes=4194304, delay=0.0):
        super().__init__(("127.0.0.1", port), ApplianceHandler)
        self.state = state
        self.chunk_bytes = chunk_bytes
        self.delay = delay
        self.script = []
        self.requests = []
        self.lock = threading.Lock()
        self.hold = None

    def handle_error(self, request, client_address):
        pass

    def shutdown(self):
        super().shutdown()
        self.server_close()

    def meta(self, key):
        path = os.path.join(self.state, key + ".json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def held(self, key):
        path = os.path.join(self.state, key + ".bin")
        return os.path.getsize(path) if os.path.exists(path) else 0

    def answer(self, key):
        meta = self.meta(key)
        # chunk_bytes may also be a function of the offset held: an appliance that
        # changes its chunk size mid-transfer.
        chunk_bytes = self.chunk_bytes(self.held(key)) if callable(self.chunk_bytes) else self.chunk_bytes
        state = {"size": meta["size"], "offset": self.held(key), "sha256": meta["sha256"],
                 "chunkBytes": chunk_bytes}
        if meta.get("url"):
            state["url"] = meta["url"]
        return state


class ApplianceHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, method):
        server = self.server
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        record = {"method": method, "path": self.path, "headers": dict(self.headers.items()),
                  "length": len(body), "body": body if len(body) < 4096 else None}
        with server.lock:
            server.requests.append(record)
            canned = None
            for i, (match, status, answer) in enumerate(server.script):
                if f"{method} {self.path}".startswith(match):
                    canned = server.script.pop(i)
                    break
        if server.hold is not None:
            server.hold.wait(30)
        if server.delay:
            time.sleep(server.delay)
        if canned and canned[2] is ENDLESS:
            return self.endless(canned[1])
        if canned:
            return self.reply(canned[1], canned[2])
        if self.path.startswith(TRANSFERS):
            return self.transfer(method, body)
        if self.path.startswith("/api/files/upload"):
            return self.reply(200, {"url": "https://files.example/plain", "size": None})
        self.reply(404, "no such path", "text/plain")

    def endless(self, status):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = b" " * 65536
        try:
            while True:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        except OSError:
            pass

    def transfer(self, method, body):
        server = self.server
        rest = self.path[len(TRANSFERS):].strip("/").split("/")
        if method == "POST" and rest == [""]:
            request = json.loads(body)
            key = request["key"]
            if server.meta(key) is None:
                with open(os.path.join(server.state, key + ".json"), "w") as f:
                    json.dump({"size": request["size"], "sha256": request["sha256"], "name": request["name"]}, f)
            return self.reply(200, server.answer(key))
        key = rest[0]
        if server.meta(key) is None:
            return self.reply(404, {"error": "unknown transfer"})
        if method == "PUT":
            offset = int(self.headers["Upload-Offset"])
            if offset != server.held(key):
                return self.reply(409, {"error": "offset mismatch"})
            if hashlib.sha256(body).hexdigest() != self.headers["Upload-Checksum"]:
                return self.reply(422, {"error": "checksum mismatch"})
            with open(os.path.join(server.state, key + ".bin"), "ab") as f:
                f.write(body)
            with open(os.path.join(server.state, "received"), "a") as f:
                f.write(f"{len(body)}\n")
            return self.reply(200, server.answer(key))
        if method == "POST" and rest[1:] == ["complete"]:
            meta = server.meta(key)
            with open(os.path.join(server.state, key + ".bin"), "rb") as f:
                if hashlib.sha256(f.read()).hexdigest() == meta["sha256"]:
                    meta["url"] = "https://files.example/" + meta["name"]
                    with open(os.path.join(server.state, key + ".json"), "w") as g:
                        json.dump(meta, g)
            return self.reply(200, server.answer(key))
        self.reply(405, "", "text/plain")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")


def start_appliance(state, **options):
    server = Appliance(state, **options)
    serve_in_background(server)
    return server


class Recordings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="recordings-e2e-")
        self.state = os.path.join(self.work.name, "state")
        os.makedirs(self.state)

    def tearDown(self):
        self.work.cleanup()

    def recording(self, size, name="take.webm"):
        path = os.path.join(self.work.name, name)
        with open(path, "wb") as f:
            block = bytes(range(256)) * 4096
            left = size
            while left > 0:
                f.write(block[:min(left, len(block))])
                left -= len(block)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        return path, digest

    def upload(self, server, path, name="take.webm", recording=True, upload_id=None, channel=7, timeout=60):
        args = {"filePath": path, "serverUrl": f"http://127.0.0.1:{server.server_address[1]}//",
                "authHeaders": {"Authorization": "Bearer t"}, "fileName": name,
                "recordingUpload": recording, "onProgress": {"__channel": channel}}
        if upload_id is not None:
            args["uploadId"] = upload_id
        answer = self.h.call_raw("upload_session_audio", args, timeout=timeout)
        return answer.get("ok"), answer.get("err")

    # The vault and the capture answers ---------------------------------------

    def test_the_vault_lives_in_the_documents_folder_and_refuses_paths_outside_it(self):
        info = self.h.call("recording_vault_prepare", {"dir": None})
        expected = os.path.realpath(os.path.join(self.h.home, "Documents", "Veltrix", "Registrazioni"))
        self.assertEqual(info, {"dir": expected, "writable": True, "fell_back": False})
        self.assertEqual(list(info), ["dir", "writable", "fell_back"])
        vault = info["dir"]
        path = self.h.call("recording_vault_create_file", {"dir": vault, "fileName": "C:\\x\\take.webm"})
        self.assertEqual(path, os.path.join(vault, "take.webm"))
        self.assertEqual(self.h.call("recording_vault_append", {"filePath": path, "content": [1, 2, 3]}), 3)
        with self.assertRaises(CallRejected) as refused:
            self.h.call("recording_vault_append", {"filePath": path, "content": [256]})
        self.assertTrue(str(refused.exception).startswith("invalid args `content`"), str(refused.exception))
        with self.assertRaises(CallRejected) as refused:
            self.h.call("recording_vault_create_file", {"dir": vault, "fileName": ".."})
        self.assertEqual(str(refused.exception), "Invalid recording file name: ..")
        outside = os.path.join(self.work.name, "other.webm")
        with self.assertRaises(CallRejected) as refused:
            self.h.call("recording_vault_delete", {"dir": vault, "targets": [outside, None, None, None]})
        self.assertEqual(str(refused.exception), "Refusing to delete outside the vault: " + outside)
        with self.assertRaises(CallRejected) as refused:
            self.h.call("recording_vault_delete", {"dir": vault, "targets": [None, None]})
        self.assertIn("struct VaultDelete with 4 elements", str(refused.exception))

        self.h.call("recording_vault_write_manifest",
                    {"manifestPath": os.path.join(vault, "b.json"), "json": '{"audioPath":"x\\\\take.webm"}'})
        self.h.call("recording_vault_write_manifest", {"manifestPath": os.path.join(vault, "a.json"), "json": "[]"})
        listing = self.h.call("recording_vault_list_manifests", {"dir": vault})
        self.assertEqual([e["manifest_path"] for e in listing], [os.path.join(vault, "a.json"), os.path.join(vault, "b.json")])
        self.assertEqual(list(listing[0]), ["manifest_path", "json"])
        granted = self.h.call("recording_vault_allow_playback",
                              {"manifestPath": os.path.join(vault, "b.json"), "filePath": path})
        self.assertEqual(granted, path)
        with self.assertRaises(CallRejected) as refused:
            self.h.call("recording_vault_allow_playback",
                        {"manifestPath": os.path.join(vault, "a.json"), "filePath": path})
        self.assertEqual(str(refused.exception), "Il file non appartiene a questa registrazione")

    def test_links_planted_at_the_manifest_s_temporary_name_take_nothing(self):
        vault = self.h.call("recording_vault_prepare", {"dir": None})["dir"]
        folder = os.path.join(vault, "planted")
        os.makedirs(folder)
        outside = os.path.join(self.work.name, "outside")
        with open(outside, "w") as f:
            f.write("untouched")
        os.link(outside, os.path.join(folder, "meeting.json.tmp"))
        os.symlink(outside, os.path.join(folder, ".meeting.json.tmp"))
        manifest = os.path.join(folder, "meeting.json")
        self.h.call("recording_vault_write_manifest", {"manifestPath": manifest, "json": '{"take":1}'})
        with open(outside) as f:
            self.assertEqual(f.read(), "untouched")
        with open(manifest) as f:
            self.assertEqual(f.read(), '{"take":1}')
        self.assertEqual(os.lstat(manifest).st_nlink, 1)

    def test_the_listing_skips_a_pipe_and_a_manifest_past_16_mib_without_waiting(self):
        vault = self.h.call("recording_vault_prepare", {"dir": None})["dir"]
        folder = os.path.join(vault, "capped-listing")
        os.makedirs(folder)
        with open(os.path.join(folder, "a.json"), "w") as f:
            f.write("{}")
        with open(os.path.join(folder, "big.json"), "wb") as f:
            f.truncate(16 * 1024 * 1024 + 1)
        os.mkfifo(os.path.join(folder, "pipe.json"))
        listing = self.h.call_raw("recording_vault_list_manifests", {"dir": folder}, timeout=10)
        self.assertEqual(listing.get("ok"), [{"manifest_path": os.path.join(folder, "a.json"), "json": "{}"}])

    def test_capture_answers_and_permissions(self):
        for name in ("request_microphone_permission", "check_microphone_permission",
                     "request_camera_permission", "check_camera_permission"):
            self.assertEqual(self.h.call(name), "granted")
        for samples, text in ((0, "invalid live audio window"), (1, "system audio capture is not running"),
                              (160000, "system audio capture is not running"), (160001, "invalid live audio window")):
            with self.assertRaises(CallRejected) as refused:
                self.h.call("read_system_audio_capture_pcm", {"maxSamples": samples, "fromFrame": 2**64 - 1})
            self.assertEqual(str(refused.exception), text)
        with self.assertRaises(CallRejected) as refused:
            self.h.call("read_system_audio_capture_pcm", {"maxSamples": 1.5})
        self.assertNotIn("window", str(refused.exception))
        share = "native screen share is not supported on this platform"
        for target in ({"kind": "screen", "id": 1}, {"kind": "screen", "id": 1, "fps": None}, ["w", 2, None, None, None]):
            with self.assertRaises(CallRejected) as refused:
                self.h.call("start_native_screen_share", {"target": target, "onFrame": {"__channel": 1}})
            self.assertEqual(str(refused.exception), share)
        for target in ({"kind": "screen"}, {"kind": "screen", "id": 4294967296}):
            with self.assertRaises(CallRejected) as refused:
                self.h.call("start_native_screen_share", {"target": target, "onFrame": {"__channel": 1}})
            self.assertNotEqual(str(refused.exception), share)
        with self.assertRaises(CallRejected) as refused:
            self.h.call("stop_system_audio_capture")
        self.assertEqual(str(refused.exception), "system audio capture not supported on this platform")
        self.assertIsNone(self.h.call("cancel_recording_upload", {"uploadId": "never-ran"}))

    # The resumable transfer ----------------------------------------------------

    def test_a_transfer_resumes_from_the_offset_the_appliance_holds(self):
        path, digest = self.recording(3000000)
        key = transfer_key("take.webm", digest)
        server = start_appliance(self.state)
        with open(os.path.join(self.state, key + ".json"), "w") as f:
            json.dump({"size": 3000000, "sha256": digest, "name": "take.webm"}, f)
        with open(path, "rb") as f, open(os.path.join(self.state, key + ".bin"), "wb") as g:
            g.write(f.read(1000000))
        try:
            url, error = self.upload(server, path, channel=11)
        finally:
            server.shutdown()
        self.assertIsNone(error)
        self.assertEqual(url, "https://files.example/take.webm")
        create, put, complete = server.requests
        self.assertEqual(create["path"], TRANSFERS)
        self.assertEqual(create["body"].decode(), json.dumps(
            {"key": key, "name": "take.webm", "sha256": digest, "size": 3000000}, separators=(",", ":")))
        self.assertEqual(create["headers"]["Authorization"], "Bearer t")
        self.assertEqual(put["path"], TRANSFERS + "/" + key)
        self.assertEqual(put["headers"]["Upload-Offset"], "1000000")
        self.assertEqual(put["length"], 2000000)
        with open(path, "rb") as f:
            f.seek(1000000)
            self.assertEqual(put["headers"]["Upload-Checksum"], hashlib.sha256(f.read()).hexdigest())
        self.assertEqual(complete["path"], TRANSFERS + "/" + key + "/complete")
        progress = [m["payload"] for m in self.h.channel_messages(11)]
        self.assertEqual(progress[0], {"sentBytes": 1000000, "totalBytes": 3000000, "awaitingResponse": False})
        self.assertEqual(progress[-1], {"sentBytes": 3000000, "totalBytes": 3000000, "awaitingResponse": True})

    def test_a_slow_appliance_gets_every_chunk_once_and_the_take_is_left_as_it_was(self):
        path, digest = self.recording(1500000)
        server = start_appliance(self.state, chunk_bytes=500000, delay=0.4)
        try:
            url, error = self.upload(server, path, channel=13)
        finally:
            server.shutdown()
        self.assertIsNone(error)
        self.assertEqual(url, "https://files.example/take.webm")
        methods = [r["method"] + " " + r["path"].rsplit("/", 1)[-1] for r in server.requests]
        self.assertEqual([m.split()[0] for m in methods], ["POST", "PUT", "PUT", "PUT", "POST"])
        self.assertTrue(methods[-1].endswith("complete"))
        with open(os.path.join(self.state, "received")) as f:
            self.assertEqual([int(n) for n in f.read().split()], [500000] * 3)
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)
        progress = [m["payload"] for m in self.h.channel_messages(13)]
        # Success only ever follows the appliance's confirmation of the whole take.
        self.assertEqual(progress[-1]["sentBytes"], 1500000)

    def test_a_chunk_size_changed_mid_transfer_is_followed(self):
        path, digest = self.recording(5000)
        server = start_appliance(self.state, chunk_bytes=lambda held: 2000 if held < 2000 else 1500)
        try:
            url, error = self.upload(server, path)
        finally:
            server.shutdown()
        self.assertIsNone(error)
        self.assertEqual(url, "https://files.example/take.webm")
        puts = [(r["headers"]["Upload-Offset"], r["length"]) for r in server.requests if r["method"] == "PUT"]
        self.assertEqual(puts, [("0", 2000), ("2000", 1500), ("3500", 1500)])

    def assert_a_second_attempt_after(self, first_chunk_answer):
        """A 5000-byte take whose first chunk gets `first_chunk_answer` (status, body) is
        sent whole by a second attempt that creates the transfer again."""
        path, digest = self.recording(5000)
        server = start_appliance(self.state, chunk_bytes=2000)
        key = transfer_key("take.webm", digest)
        status, body = first_chunk_answer(digest)
        server.script.append(("PUT ", status, body))
        try:
            url, error = self.upload(server, path)
        finally:
            server.shutdown()
        self.assertIsNone(error)
        self.assertEqual(url, "https://files.example/take.webm")
        shape = [(r["method"], r["path"].replace(key, "K"), r["headers"].get("Upload-Offset")) for r in server.requests]
        self.assertEqual(shape, [("POST", TRANSFERS, None), ("PUT", TRANSFERS + "/K", "0"),
                                 ("POST", TRANSFERS, None), ("PUT", TRANSFERS + "/K", "0"),
                                 ("PUT", TRANSFERS + "/K", "2000"), ("PUT", TRANSFERS + "/K", "4000"),
                                 ("POST", TRANSFERS + "/K/complete", None)])

    def test_a_chunk_answer_with_a_lower_offset_makes_a_new_attempt_from_that_offset(self):
        self.assert_a_second_attempt_after(
            lambda digest: (200, {"size": 5000, "offset": 0, "sha256": digest, "chunkBytes": 2000}))

    def test_a_transfer_the_appliance_lost_after_its_create_is_made_again(self):
        # Once a create was answered, a 404 means the appliance lost the transfer: the
        # next attempt creates it again; only a first create's 404 means no transfers.
        self.assert_a_second_attempt_after(lambda digest: (404, {"error": "unknown transfer"}))

    def test_answers_that_do_not_match_the_local_file_end_the_transfer_at_once(self):
        path, digest = self.recording(1000)
        good = {"size": 1000, "offset": 0, "sha256": digest, "chunkBytes": 4194304}
        broken = [dict(good, chunkBytes=0), dict(good, chunkBytes=4194305), dict(good, offset=1001, size=1000),
                  dict(good, size=999), dict(good, sha256=digest.upper())]
        for state in broken:
            server = start_appliance(self.state)
            server.script.append(("POST ", 200, state))
            try:
                url, error = self.upload(server, path)
            finally:
                server.shutdown()
            self.assertEqual(error, "Conferma di integrità del box non valida. Copia locale conservata.", state)
            self.assertEqual(len(server.requests), 1, state)

    def test_error_answers_of_the_appliance(self):
        path, _ = self.recording(1000)
        cases = [
            # Full disk: the appliance's own text, after three attempts.
            ([("POST ", 507, {"error": "Spazio esaurito sul box"})] * 3, "Spazio esaurito sul box", 3),
            ([("POST ", 400, "not json")], "Invio non riuscito (400 Bad Request). " + KEPT, 1),
            # A reply that names two URLs is unreadable; the attempts repeat.
            ([("POST ", 200, '{"url":"a","url":"b","size":1,"offset":0,"sha256":"x","chunkBytes":1}')] * 3,
             None, 3),
        ]
        for script, text, count in cases:
            server = start_appliance(self.state)
            server.script.extend(script)
            try:
                url, error = self.upload(server, path)
            finally:
                server.shutdown()
            creates = [r for r in server.requests if r["path"] == TRANSFERS]
            if text is None:
                self.assertTrue(error.startswith("Conferma del box non valida: duplicate field `url`"), error)
            else:
                self.assertEqual(error, text)
            self.assertEqual(len(creates), count)

    def test_a_complete_answer_for_part_of_the_file_is_no_success(self):
        path, digest = self.recording(1000)
        server = start_appliance(self.state)
        early = {"url": "https://files.example/early", "size": 1000, "offset": 10, "sha256": digest, "chunkBytes": 100}
        server.script.extend([("POST ", 200, early)] * 3)
        try:
            url, error = self.upload(server, path)
        finally:
            server.shutdown()
        self.assertIsNone(url)
        self.assertEqual(error, "Conferma finale del box non ricevuta")

    def test_an_appliance_without_transfers_gets_the_plain_upload(self):
        path, _ = self.recording(1000, "take.mp4")
        server = start_appliance(self.state)
        server.script.append(("POST " + TRANSFERS, 404, "no"))
        server.script.append(("POST /api/files/upload/recording", 404, "no"))
        try:
            url, error = self.upload(server, path, name="take.mp4")
        finally:
            server.shutdown()
        self.assertIsNone(error)
        self.assertEqual(url, "https://files.example/plain")
        self.assertEqual([r["path"] for r in server.requests],
                         [TRANSFERS, "/api/files/upload/recording", "/api/files/upload"])
        self.assertIn(b'filename="take.mp4"\r\nContent-Type: video/mp4', server.requests[-1]["body"])
        self.h.wait_stdout("📤 Uploading session audio: take.mp4 (1000 bytes)")
        self.h.wait_stdout("✅ Session audio uploaded: https://files.example/plain")

    def test_the_plain_upload_retries_server_errors_and_refuses_a_duplicate_url(self):
        path, _ = self.recording(1000, "busy.ogg")
        server = start_appliance(self.state)
        server.script.extend([("POST /api/files/upload", 503, "busy")] * 3)
        try:
            url, error = self.upload(server, path, name="busy.ogg", recording=False)
        finally:
            server.shutdown()
        self.assertEqual(error, "Upload failed with status 503 Service Unavailable: busy")
        for attempt, wait in ((1, 2), (2, 4)):
            self.h.wait_stdout(f"⚠️  Session audio upload attempt {attempt}/3 failed (Upload failed with status "
                               f"503 Service Unavailable: busy), retrying in {wait}s")

        server = start_appliance(self.state)
        server.script.append(("POST /api/files/upload", 200, '{"url":"a","url":"b"}'))
        try:
            url, error = self.upload(server, path, name="busy.ogg", recording=False)
        finally:
            server.shutdown()
        self.assertTrue(error.startswith("Failed to parse upload response: duplicate field `url`"), error)

    def test_an_answer_that_never_ends_fails_the_upload_with_a_clear_error_and_little_memory(self):
        path, _ = self.recording(1000, "endless.ogg")
        server = start_appliance(self.state)
        server.script.append(("POST /api/files/upload", 200, ENDLESS))
        try:
            url, error = self.upload(server, path, name="endless.ogg", recording=False)
        finally:
            server.shutdown()
        self.assertIsNone(url)
        self.assertEqual(error, "Failed to parse upload response: the response body is larger than 65536 bytes")
        with open(f"/proc/{self.h.process.pid}/status") as f:
            peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak, 100 * 1024, "peak resident memory in KiB")

    def test_one_id_uploads_once_at_a_time_and_a_cancel_ends_it_quickly(self):
        path, _ = self.recording(1000)
        server = start_appliance(self.state)
        server.hold = threading.Event()
        results = {}

        def first():
            results["first"] = self.upload(server, path, upload_id="meeting-1")

        worker = threading.Thread(target=first)
        worker.start()
        try:
            deadline = time.time() + 10
            while not server.requests and time.time() < deadline:
                time.sleep(0.02)
            self.assertEqual(self.upload(server, path, upload_id="meeting-1"), (None, "Invio già in corso"))
            started = time.time()
            self.assertIsNone(self.h.call("cancel_recording_upload", {"uploadId": "meeting-1"}))
            worker.join(10)
            self.assertLess(time.time() - started, 2.0)
        finally:
            server.hold.set()
            server.shutdown()
        self.assertEqual(results["first"], (None, "Invio sospeso. " + KEPT))

    def test_a_transfer_survives_the_appliance_being_killed_and_started_again(self):
        path, digest = self.recording(50 * 1024 * 1024)
        script = os.path.abspath(__file__)
        folder = os.path.dirname(script)

        def launch(port):
            child = subprocess.Popen([sys.executable, "-c",
                                      f"import sys; sys.path.insert(0, {folder!r}); import test_recordings as t; "
                                      f"t.serve_forever({self.state!r}, {port}, 1048576)"],
                                     stdout=subprocess.PIPE, text=True)
            return child, int(child.stdout.readline())

        child, port = launch(0)
        results = {}
        stub = type("S", (), {"server_address": ("127.0.0.1", port)})
        worker = threading.Thread(target=lambda: results.setdefault("r", self.upload(stub, path, timeout=120)))
        worker.start()
        received = os.path.join(self.state, "received")
        try:
            deadline = time.time() + 60
            while time.time() < deadline:
                if os.path.exists(received) and sum(map(int, open(received).read().split())) > 10 * 1048576:
                    break
                time.sleep(0.01)
            child.send_signal(signal.SIGKILL)
            child.wait()
            child, _ = launch(port)
            worker.join(120)
        finally:
            child.kill()
            child.wait()
        url, error = results["r"]
        self.assertIsNone(error)
        self.assertEqual(url, "https://files.example/take.webm")
        # Every accepted chunk was sent once: only a chunk cut off by the kill went twice.
        self.assertEqual(sum(map(int, open(received).read().split())), 50 * 1024 * 1024)
        with open(path, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest)


def serve_forever(state, port, chunk_bytes):
    server = Appliance(state, port=port, chunk_bytes=chunk_bytes)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    unittest.main()
