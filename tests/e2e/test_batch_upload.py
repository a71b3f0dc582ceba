"""Batch upload end to end against a local stand-in of "/api/upload/batch": the wire
form of each batch, the checked answers, retries, 413 halving, progress and completion
events, pause/resume/cancel, and clean-up limited to the program's temporary folder."""

import base64
import json
import os
import socket
import tempfile
import time
import unittest

from harness import CallRejected, Harness, wait_until
from upload_fixture import UploadServer, accept_all


def make_files(folder, names, size=10):
    paths = []
    for index, name in enumerate(names):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(bytes([65 + index % 26]) * (size + index))
        paths.append(path)
    return paths


class BatchUpload(unittest.TestCase):
    def setUp(self):
        self.server = UploadServer().start()
        self.files = tempfile.TemporaryDirectory(prefix="zephrin-upload-files-")
        self.h = None

    def tearDown(self):
        if self.h:
            self.h.kill()
            self.h.__exit__(None, None, None)
        self.server.shutdown()
        self.server.server_close()
        self.files.cleanup()

    def start(self, env=None):
        self.h = Harness(env=env)
        return self.h

    def upload(self, paths, base=None, cleanup=False, headers=None):
        return self.h.call("batch_upload_files", {
            "files": paths, "serverUrl": base or self.server.base, "collection": "case-42",
            "authHeaders": headers or {"Authorization": "Bearer t0ken"},
            "cleanupAfterUpload": cleanup})

    def completed(self, timeout=30):
        return self.h.wait_event("upload-completed", timeout=timeout)["payload"]

    def session(self, session_id):
        return next(s for s in self.h.call("get_upload_sessions") if s["id"] == session_id)

    def wait_notification(self, title, body):
        # The notice is fired and forgotten after the completion event, so it may show
        # a moment after that event.
        return wait_until(lambda: any(n.get("title") == title and n.get("body") == body
                                      for n in self.h.ctl("notifications")),
                          timeout=10, what=f"notification {title!r}: {body!r}")

    def test_five_files_go_in_batches_of_two_with_the_wire_form_and_events_of_each(self):
        self.start()
        paths = make_files(self.files.name, ["X.PDF", "a.tar.gz", "c.txt", "d.md", "e"])
        info = self.upload(paths, base=self.server.base + "/")
        self.assertEqual(info["total_files"], 5)
        sid = info["session_id"]
        self.assertRegex(sid, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        done = self.completed()
        self.assertEqual(json.dumps(done, separators=(",", ":")),
                         '{"uploaded":5,"total":5,"current_file":"Upload completed","batch_number":3,'
                         '"percentage":100.0}')

        requests = self.server.requests
        self.assertEqual([len(r["client_ids"]) for r in requests], [2, 2, 1])
        first = requests[0]
        self.assertEqual(first["path"], "//api/upload/batch")
        self.assertEqual(first["headers"].get("Authorization"), "Bearer t0ken")
        self.assertEqual([p["name"] for p in first["parts"]],
                         ["collection", "client_ids", "relative_paths", "files", "files"])
        texts = {p["name"]: p for p in first["parts"][:3]}
        self.assertEqual(texts["collection"]["data"], b"case-42")
        self.assertEqual(texts["client_ids"]["data"].decode(), f'["{sid}-0","{sid}-1"]')
        self.assertEqual(texts["relative_paths"]["data"].decode(), '["X.PDF","a.tar.gz"]')
        for part in first["parts"][:3]:
            self.assertNotIn("content-type", part["headers"])
        pdf, archive = first["parts"][3:]
        self.assertEqual((pdf["filename"], pdf["headers"]["content-type"]), ("X.PDF", "application/pdf"))
        self.assertEqual(archive["headers"]["content-type"], "application/octet-stream")
        self.assertEqual(pdf["headers"]["content-length"], str(len(pdf["data"])))
        self.assertEqual(pdf["data"], open(paths[0], "rb").read())
        last = requests[2]["parts"][3]
        self.assertEqual((last["filename"], last["headers"]["content-type"]), ("e", "application/octet-stream"))

        progress = [e["payload"] for e in self.h.events("upload-progress")]
        self.assertEqual([p["percentage"] for p in progress], [40, 80, 100])
        self.assertEqual([p["current_file"] for p in progress],
                         ["Completed batch 1", "Completed batch 2", "Completed batch 3"])
        statuses = [e["payload"] for e in self.h.events("upload-file-status")]
        self.assertEqual([s["status"] for s in statuses].count("started"), 5)
        self.assertEqual([s["status"] for s in statuses].count("completed"), 5)
        self.assertEqual(statuses[0], {"session_id": sid, "file_name": "X.PDF", "client_id": f"{sid}-0",
                                       "total_bytes": 10, "status": "started", "message": None})
        session = self.session(sid)
        self.assertEqual((session["status"], session["uploaded_count"], session["current_batch"]),
                         ("Completed", 5, 3))
        self.wait_notification("Upload Completed Successfully", "All 5 files uploaded successfully")
        self.h.wait_stdout(f"✅ Upload completed successfully for session: {sid} (5 files uploaded)")

    def test_a_413_halves_the_batch_and_sends_the_refused_files_again(self):
        self.start(env={"UPLOAD_MAX_FILES_PER_BATCH": "3"})

        def answer(client_ids, parts):
            if len(client_ids) > 1:
                return 413, "too big"
            return accept_all(client_ids, parts)
        self.server.answer = answer
        paths = make_files(self.files.name, ["a.txt", "b.txt", "c.txt"])
        sid = self.upload(paths)["session_id"]
        done = self.completed()
        self.assertEqual((done["uploaded"], done["batch_number"]), (3, 3))
        self.assertEqual([len(r["client_ids"]) for r in self.server.requests], [3, 1, 1, 1])
        self.assertEqual(self.h.events("upload-error"), [])
        first = self.h.events("upload-progress")[0]["payload"]
        self.assertEqual(first["current_file"], "Server rejected batch 1. Retrying with up to 1 files")
        self.assertEqual(self.session(sid)["max_files_per_batch"], 1)
        self.assertEqual(sorted(self.server.received_ids()), [f"{sid}-{i}" for i in range(3)])

    def test_a_refusal_saying_too_many_files_halves_the_batch_too(self):
        self.start()

        def answer(client_ids, parts):
            if len(client_ids) > 1:
                return 200, json.dumps({"status": "error", "message": "Too Many Files in one request"})
            return accept_all(client_ids, parts)
        self.server.answer = answer
        paths = make_files(self.files.name, ["a.txt", "b.txt"])
        self.upload(paths)
        self.assertEqual(self.completed()["uploaded"], 2)
        self.assertEqual([len(r["client_ids"]) for r in self.server.requests], [2, 1, 1])

    def test_only_a_413_status_halves_not_the_digits_in_a_server_error(self):
        self.start()
        self.server.answer = lambda ids, parts: (500, "error code 413 from the store")
        paths = make_files(self.files.name, ["a.txt", "b.txt"])
        sid = self.upload(paths)["session_id"]
        done = self.completed()
        self.assertEqual((done["uploaded"], done["batch_number"]), (0, 1))
        self.assertEqual(len(self.server.requests), 1)
        error = self.h.wait_event("upload-error")["payload"]
        self.assertEqual(error, {"batch": 1,
                                 "error": "Server error 500 Internal Server Error: error code 413 from the store",
                                 "files_affected": 2})
        session = self.session(sid)
        self.assertEqual((session["status"], session["failed_count"]), ("Failed", 2))
        self.wait_notification("Upload Completed with Errors", "0 files uploaded, 2 failed")

    def test_a_refusal_naming_every_file_counts_as_a_delivered_batch_of_failures(self):
        self.start()

        def answer(client_ids, parts):
            return 500, json.dumps({"status": "error", "rejected_files": [
                {"filename": "a.txt", "client_id": client_ids[0], "reason": "file_too_large", "message": None},
                {"filename": "b.txt", "client_id": None, "reason": "virus_found", "message": None}]})
        self.server.answer = answer
        paths = make_files(self.files.name, ["a.txt", "b.txt"])
        sid = self.upload(paths)["session_id"]
        self.completed()
        self.assertEqual(self.h.events("upload-error"), [])
        errors = [e["payload"]["message"] for e in self.h.events("upload-file-status")
                  if e["payload"]["status"] == "error"]
        self.assertEqual(errors, ["File too large", "virus found"])
        failed = self.session(sid)["failed_files"]
        self.assertEqual(failed[0], {"name": "a.txt", "path": paths[0], "reason": "File too large"})

    def test_answers_that_fail_the_check_fail_the_batch_with_its_text(self):
        cases = [
            ((200, "not json"), "Invalid successful upload response ("),
            ((200, json.dumps({"status": "success", "accepted_files": 3})),
             "Invalid upload response: server accepted 3 of 1 submitted files"),
            ((200, json.dumps({"status": "success", "accepted_files": 1,
                               "file_metadata": [{"client_id": "someone-else"}]})),
             "Invalid upload response: server returned an unknown client ID"),
            ((200, json.dumps({"status": "failed"})), "Server rejected the upload"),
        ]
        self.start()
        paths = make_files(self.files.name, ["a.txt"])
        for (status, body), text in cases:
            with self.subTest(body=body):
                self.server.answer = lambda ids, parts, s=status, b=body: (s, b)
                sid = self.upload(paths)["session_id"]
                for _ in range(200):
                    if self.session(sid)["status"] != "Running":
                        break
                    time.sleep(0.05)
                reason = self.session(sid)["failed_files"][0]["reason"]
                self.assertTrue(reason.startswith(text), reason)
                if status == 200 and body == "not json":
                    # The reader's text names where it stopped, and the body follows it.
                    self.assertIn("line 1", reason)
                    self.assertTrue(reason.endswith("): not json"), reason)

    def test_a_closed_port_gets_three_attempts_then_fails_every_file(self):
        self.start()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        paths = make_files(self.files.name, ["a.txt"])
        sid = self.upload(paths, base=f"http://127.0.0.1:{port}")["session_id"]
        error = self.h.wait_event("upload-error", timeout=30)["payload"]
        self.assertTrue(error["error"].startswith("Request failed after 3 attempts: "), error)
        started = [e for e in self.h.events("upload-file-status") if e["payload"]["status"] == "started"]
        self.assertEqual(len(started), 3)
        self.h.wait_stdout("upload attempt 2 failed after")
        self.assertEqual(self.completed()["uploaded"], 0)
        self.assertEqual(self.session(sid)["status"], "Failed")

    def test_an_invalid_server_address_fails_at_the_first_attempt(self):
        self.start()
        paths = make_files(self.files.name, ["a.txt"])
        self.upload(paths, base="not a url")
        error = self.h.wait_event("upload-error")["payload"]
        self.assertTrue(error["error"].startswith("Request failed after 1 attempts: "), error)

    def test_pause_and_resume_three_times_in_a_row_send_every_file_once(self):
        self.start(env={"UPLOAD_MAX_FILES_PER_BATCH": "1"})
        self.server.delay = 0.15
        paths = make_files(self.files.name, [f"f{i}.txt" for i in range(8)])
        sid = self.upload(paths)["session_id"]
        for _ in range(3):
            self.h.call("pause_upload", {"sessionId": sid})
            self.h.call("resume_upload", {"sessionId": sid})
        time.sleep(0.4)
        for _ in range(3):
            self.h.call("pause_upload", {"sessionId": sid})
            time.sleep(0.2)
            self.assertFalse(self.h.call("is_safe_to_leave"))
            self.h.call("resume_upload", {"sessionId": sid})
        done = self.completed(timeout=60)
        self.assertEqual((done["uploaded"], done["total"]), (8, 8))
        time.sleep(0.5)
        self.assertEqual(sorted(self.server.received_ids()), sorted(f"{sid}-{i}" for i in range(8)))
        session = self.session(sid)
        self.assertEqual((session["uploaded_count"], session["failed_count"], session["status"]),
                         (8, 0, "Completed"))
        self.assertEqual(len(self.h.events("upload-completed")), 1)
        for payload in (e["payload"] for e in self.h.events("upload-progress")):
            self.assertLessEqual(payload["uploaded"], 8)
        self.assertTrue(self.h.call("is_safe_to_leave"))

    def test_a_paused_session_stops_without_completing(self):
        self.start(env={"UPLOAD_MAX_FILES_PER_BATCH": "1"})
        self.server.delay = 0.3
        paths = make_files(self.files.name, ["a.txt", "b.txt", "c.txt"])
        sid = self.upload(paths)["session_id"]
        self.h.call("pause_upload", {"sessionId": sid})
        self.h.wait_stdout(f"⏸️ Upload paused for session: {sid}")
        self.assertEqual(self.session(sid)["status"], "Paused")
        self.assertEqual(self.h.events("upload-completed"), [])
        self.assertFalse(any("Upload completed successfully" in line for line in self.h.stdout_lines))
        with self.assertRaises(CallRejected) as refused:
            self.h.call("pause_upload", {"sessionId": "nope"})
        self.assertEqual(refused.exception.value, "Session not found")
        self.assertIsNone(self.h.call("cancel_upload", {"sessionId": "nope"}))

    def test_cancel_deletes_only_files_inside_the_programs_temporary_folder(self):
        self.start()
        self.server.delay = 0.3
        made = self.h.call("create_temp_file", {"fileName": "scan.pdf", "content": [1, 2, 3]})
        mine = make_files(self.files.name, ["mine.txt"])[0]
        sid = self.upload([made, mine], cleanup=True)["session_id"]
        self.h.call("cancel_upload", {"sessionId": sid})
        self.assertFalse(os.path.exists(made))
        self.assertTrue(os.path.exists(mine))
        self.assertEqual([s for s in self.h.call("get_upload_sessions") if s["id"] == sid], [])
        self.h.wait_stdout(f"Session not found")

    def test_exit_ends_a_batch_in_flight_and_cleans_up_marked_files(self):
        self.start()
        self.server.delay = 30
        made = self.h.call("create_temp_file", {"fileName": "scan.pdf", "content": [1]})
        self.upload([made], cleanup=True)
        self.h.wait_event("upload-file-status")
        # The server holds its answer longer than the exit may take: the request in
        # flight is ended, not waited for.
        self.assertEqual(self.h.finish(timeout=20), 0)
        self.assertFalse(os.path.exists(made))

    def test_a_pipe_in_the_selection_fails_its_batch_at_once_instead_of_waiting_for_a_writer(self):
        self.start(env={"UPLOAD_MAX_FILES_PER_BATCH": "2"})
        paths = make_files(self.files.name, ["a.txt", "c.txt", "d.txt"])
        pipe = os.path.join(self.files.name, "b.pipe")
        os.mkfifo(pipe)
        self.upload([paths[0], pipe, paths[1], paths[2]])
        done = self.completed(timeout=20)
        self.assertEqual((done["uploaded"], done["batch_number"]), (2, 2))
        error = self.h.wait_event("upload-error")["payload"]
        self.assertEqual(error["error"], f"Failed to open file {pipe}: Invalid argument (os error 22)")
        self.assertEqual([len(r["client_ids"]) for r in self.server.requests], [2])

    def test_selection_errors_and_skipped_links(self):
        self.start()
        folder = os.path.join(self.files.name, "Docs")
        make_files(folder, ["b.txt", "a/x.txt", "B.txt"])
        os.symlink(os.path.join(folder, "b.txt"), os.path.join(folder, "link.txt"))
        info = self.upload([folder])
        self.assertEqual(info["total_files"], 3)
        self.completed()
        relative = json.loads(next(p for p in self.server.requests[0]["parts"]
                                   if p["name"] == "relative_paths")["data"])
        self.assertEqual(relative, ["Docs/B.txt", "Docs/a/x.txt"])
        self.h.wait_stdout("⚠️ Skipping symlink during upload preparation: " + os.path.join(folder, "link.txt"))
        empty = os.path.join(self.files.name, "empty")
        os.mkdir(empty)
        with self.assertRaises(CallRejected) as refused:
            self.upload([empty])
        self.assertEqual(refused.exception.value, "No files found in the selected items")
        with self.assertRaises(CallRejected) as refused:
            self.upload([os.path.join(self.files.name, "missing")])
        self.assertTrue(refused.exception.value.startswith("Failed to access "), refused.exception.value)


class FileCommands(unittest.TestCase):
    """The picker, drop-path, temporary-file and embedded-file commands through the bridge."""

    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.folder = tempfile.TemporaryDirectory(prefix="zephrin-file-commands-")

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()
        cls.h.__exit__(None, None, None)
        cls.folder.cleanup()

    def test_temporary_files_are_made_appended_and_removed_only_in_the_programs_folder(self):
        made = self.h.call("create_temp_file", {"fileName": "../../photo.png", "content": [137, 80, 78, 71]})
        folder, name = os.path.split(made)
        self.assertTrue(folder.startswith(os.path.join(self.h.home, "tmp", "zephrin-")), made)
        self.assertRegex(name, r"^zephrin_upload_[0-9a-f-]{36}_photo\.png$")
        self.assertEqual(open(made, "rb").read(), bytes([137, 80, 78, 71]))
        empty = self.h.call("create_empty_temp_file", {"fileName": ""})
        self.assertTrue(empty.endswith("_"), empty)
        self.h.call("append_to_temp_file", {"filePath": made, "content": [1]})
        self.assertEqual(os.path.getsize(made), 5)
        victim = make_files(self.folder.name, ["victim.txt"])[0]
        for path in (victim, os.path.join(folder, "..", os.path.relpath(victim, os.path.dirname(folder)))):
            with self.assertRaises(CallRejected):
                self.h.call("cleanup_temp_file", {"filePath": path})
            with self.assertRaises(CallRejected):
                self.h.call("append_to_temp_file", {"filePath": path, "content": [1]})
        self.assertTrue(os.path.exists(victim))
        self.assertIsNone(self.h.call("cleanup_temp_file", {"filePath": made}))
        with self.assertRaises(CallRejected) as again:
            self.h.call("cleanup_temp_file", {"filePath": made})
        self.assertTrue(again.exception.value.startswith("Failed to cleanup temp file: No such file"),
                        again.exception.value)
        with self.assertRaises(CallRejected) as refused:
            self.h.call("create_temp_file", {"fileName": "a", "content": [256]})
        self.assertIn("content", refused.exception.value)

    def test_the_picker_lists_roots_and_folders(self):
        roots = self.h.call("picker_get_roots")
        self.assertEqual(roots[0], {"name": os.path.basename(self.h.home), "path": self.h.home, "kind": "home"})
        self.assertEqual(roots[-1], {"name": "/", "path": "/", "kind": "drive"})
        folder = os.path.join(self.folder.name, "pick")
        make_files(folder, ["b/x", "A/x", "a.txt", "B.txt"])
        listing = self.h.call("picker_list_directory", {"path": folder})
        self.assertEqual([e["name"] for e in listing["entries"]], ["A", "b", "a.txt", "B.txt"])
        self.assertEqual(listing["parent"], self.folder.name)
        with self.assertRaises(CallRejected) as refused:
            self.h.call("picker_list_directory", {"path": os.path.join(folder, "a.txt")})
        self.assertEqual(refused.exception.value, os.path.join(folder, "a.txt") + " is not a directory")

    def test_dropped_folders_are_collected_within_the_limits(self):
        folder = os.path.join(self.folder.name, "Work")
        make_files(folder, ["a.txt", "img/notes.md"])
        files = self.h.call("collect_chat_drop_paths",
                            {"paths": [folder], "maxFiles": 9, "maxBytes": 999, "maxEntries": 9})
        self.assertEqual([f["relativePath"] for f in files], ["Work/a.txt", "Work/img/notes.md"])
        with self.assertRaises(CallRejected) as refused:
            self.h.call("collect_chat_drop_paths", {"paths": [folder], "maxFiles": 1, "maxBytes": 999, "maxEntries": 9})
        self.assertEqual(refused.exception.value, "FILE_COLLECTION_LIMIT: attachment folder too large")
        with self.assertRaises(CallRejected):
            self.h.call("collect_chat_drop_paths", {"paths": [], "maxFiles": -1, "maxBytes": 1, "maxEntries": 1})

    def test_an_embedded_file_is_stored_in_the_cache_and_opened(self):
        def open_file(name, body=b"%PDF-1.4"):
            raw = {"body_base64": base64.b64encode(body).decode(),
                   "headers": {"X-File-Name": base64.b64encode(name.encode()).decode()}}
            return self.h.call_raw("open_embedded_file", raw=raw)
        answer = open_file("C:\\Users\\me\\Report.PDF")
        self.assertIsNone(answer.get("ok"), answer)
        opened = self.h.ctl("opened_urls")
        stored = [p for p in opened if p.endswith("/Report.pdf")]
        self.assertEqual(len(stored), 1, opened)
        self.assertTrue(stored[0].startswith(os.path.join(self.h.home, ".cache")), stored)
        self.assertEqual(open(stored[0], "rb").read(), b"%PDF-1.4")
        self.assertEqual(open_file("a.tar.gz")["err"], "unsupported-type")
        self.assertEqual(open_file("noextension")["err"], "invalid-name")
        self.assertEqual(self.h.call_raw("open_embedded_file", {"body": 1})["err"], "invalid-body")
        self.assertIs(self.h.call("file_panel_available", {"kind": ""}), True)

    def test_copied_files_that_exist_are_returned_and_allowed_to_the_file_plugin(self):
        base = os.path.join(self.folder.name, "copied")
        kept, gone, inner = make_files(base, ["kept.txt", "gone.txt", "tree/inner.txt"])
        os.remove(gone)
        tree = os.path.dirname(inner)
        outside = make_files(self.folder.name, ["not-copied.txt"])[0]
        with self.assertRaises(CallRejected):
            self.h.call("plugin:fs|read_text_file", {"path": inner})
        # An empty clipboard holds no files.
        self.assertEqual(self.h.call("read_clipboard_file_paths"), [])
        self.h.ctl("clipboard_set", files=[kept, gone, tree])
        self.assertEqual(self.h.call("read_clipboard_file_paths"), [kept, tree])
        self.assertEqual(self.h.call("plugin:fs|read_text_file", {"path": inner}), "C" * 12)
        self.assertEqual(self.h.call("plugin:fs|read_text_file", {"path": kept}), "A" * 10)
        with self.assertRaises(CallRejected):
            self.h.call("plugin:fs|read_text_file", {"path": outside})
        self.h.ctl("clipboard_set", text="just text")
        self.assertEqual(self.h.call("read_clipboard_file_paths"), [])

if __name__ == "__main__":
    unittest.main()
