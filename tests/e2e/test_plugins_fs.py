"""The file-system plug-in through the harness: what its scope admits and refuses, the
commands' answers, file handles as resources of the calling web view, and a dialog pick
that admits a path afterwards."""

import base64
import os
import unittest
import urllib.parse

from harness import CallRejected, Harness

IDENTIFIER = "com.kestrelia.veltrix.zephrin"


class FileSystemPlugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.app_data = os.path.join(cls.h.home, ".config", IDENTIFIER)
        cls.local_data = os.path.join(cls.h.home, ".local", "share", IDENTIFIER)
        cls.documents = os.path.join(cls.h.home, "Documents")
        os.makedirs(cls.app_data, exist_ok=True)
        os.makedirs(cls.documents, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()

    def fs(self, command, args, **fields):
        return self.h.call(f"plugin:fs|{command}", args, **fields)

    def refused(self, command, args, path):
        with self.assertRaises(CallRejected) as caught:
            self.fs(command, args)
        self.assertEqual(str(caught.exception), f"forbidden path: {path}")

    def test_writes_and_reads_inside_the_application_folders(self):
        folder = os.path.join(self.app_data, "notes", "deep")
        self.assertIsNone(self.fs("mkdir", {"path": folder, "options": {"recursive": True}}))
        path = os.path.join(folder, "a.txt")
        self.assertIsNone(self.fs("write_text_file", {"path": path, "data": "uno\r\ndue\ntre"}))
        self.assertEqual(self.fs("read_text_file", {"path": path}), "uno\r\ndue\ntre")
        self.assertEqual(self.fs("read_file", {"path": path})[:3], list(b"uno"))
        self.assertTrue(self.fs("exists", {"path": path}))
        self.assertFalse(self.fs("exists", {"path": path + ".missing"}))
        # Relative to a base folder: 14 is the application data folder.
        self.assertIsNone(self.fs("write_file", {"path": "notes/b.bin", "data": [0, 255, 7],
                                                  "options": {"baseDir": 14}}))
        with open(os.path.join(self.app_data, "notes", "b.bin"), "rb") as f:
            self.assertEqual(f.read(), bytes([0, 255, 7]))
        self.assertIsNone(self.fs("write_text_file", {"path": "notes/b.bin", "data": "!",
                                                       "options": {"baseDir": "AppData", "append": True}}))
        self.assertEqual(self.fs("read_file", {"path": "notes/b.bin", "options": {"baseDir": 14}}), [0, 255, 7, 33])
        info = self.fs("stat", {"path": path})
        self.assertTrue(info["isFile"])
        self.assertFalse(info["isDirectory"])
        self.assertEqual(info["size"], len("uno\r\ndue\ntre"))
        names = {entry["name"]: entry for entry in self.fs("read_dir", {"path": os.path.join(self.app_data, "notes")})}
        self.assertTrue(names["deep"]["isDirectory"])
        self.assertTrue(names["b.bin"]["isFile"])

    def test_writes_a_raw_body_with_path_and_options_in_headers(self):
        path = os.path.join(self.app_data, "raw folder", "r.bin")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        encoded = urllib.parse.quote(path, safe="")
        raw = {"body_base64": base64.b64encode(b"\x01raw\xff").decode(), "headers": {"path": encoded}}
        self.assertIsNone(self.h.call("plugin:fs|write_file", None, raw=raw))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\x01raw\xff")
        outside = os.path.join(self.documents, "raw.bin")
        raw = {"body_base64": base64.b64encode(b"x").decode(), "headers": {"path": urllib.parse.quote(outside, safe="")}}
        with self.assertRaises(CallRejected) as caught:
            self.h.call("plugin:fs|write_file", None, raw=raw)
        self.assertEqual(str(caught.exception), f"forbidden path: {outside}")
        rid = self.fs("open", {"path": path, "options": {"write": True, "append": True}})
        raw = {"body_base64": base64.b64encode(b"+").decode(), "headers": {"rid": str(rid)}}
        self.assertEqual(self.h.call("plugin:fs|write", None, raw=raw), 1)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"\x01raw\xff+")

    def test_reads_lines_one_by_one_and_releases_the_reader_at_the_end(self):
        path = os.path.join(self.app_data, "lines.txt")
        with open(path, "w") as f:
            f.write("first\r\nsecond\n\nlast")
        rid = self.fs("read_text_file_lines", {"path": path})
        lines = []
        while (line := self.fs("read_text_file_lines_next", {"rid": rid})) is not None:
            lines.append(line)
        self.assertEqual(lines, ["first", "second", "", "last"])
        with self.assertRaises(CallRejected):
            self.fs("read_text_file_lines_next", {"rid": rid})

    def test_refuses_paths_outside_the_scope(self):
        secret = os.path.join(self.documents, "secret.txt")
        with open(secret, "w") as f:
            f.write("private")
        webview_data = os.path.join(self.local_data, "webview", "WebKitCache", "x")
        escape = os.path.join(self.app_data, "..", "..", "Documents", "secret.txt")
        cases = [
            ("read_text_file", {"path": secret}, secret),
            ("read_file", {"path": "/etc/passwd"}, "/etc/passwd"),
            ("exists", {"path": secret}, secret),
            ("stat", {"path": secret}, secret),
            ("read_dir", {"path": self.documents}, self.documents),
            ("write_text_file", {"path": os.path.join(self.documents, "x.txt"), "data": "x"},
             os.path.join(self.documents, "x.txt")),
            ("mkdir", {"path": os.path.join(self.documents, "new")}, os.path.join(self.documents, "new")),
            ("open", {"path": secret, "options": {"read": True}}, secret),
            ("read_text_file", {"path": escape}, escape),
            ("read_text_file", {"path": webview_data}, webview_data),
            ("read_text_file", {"path": "../../Documents/secret.txt", "options": {"baseDir": 14}},
             os.path.join(self.app_data, "../../Documents/secret.txt")),
            ("read_text_file_lines", {"path": secret}, secret),
        ]
        for command, args, shown in cases:
            with self.subTest(command=command, path=shown):
                self.refused(command, args, shown)
        self.assertFalse(os.path.exists(os.path.join(self.documents, "x.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.documents, "new")))

    def test_a_link_inside_the_scope_does_not_reach_outside_it(self):
        target = os.path.join(self.documents, "linked.txt")
        with open(target, "w") as f:
            f.write("outside")
        link = os.path.join(self.app_data, "link.txt")
        os.symlink(target, link)
        self.refused("read_text_file", {"path": link}, link)

    def test_a_link_whose_target_is_missing_creates_nothing_outside_the_scope(self):
        folder = os.path.join(self.app_data, "dangling")
        os.makedirs(folder, exist_ok=True)
        cases = [
            ("write_text_file", {"data": "x"}),
            ("write_file", {"data": [1, 2]}),
            ("open", {"options": {"write": True, "create": True}}),
            ("open", {"options": {"write": True, "createNew": True}}),
        ]
        for number, (command, args) in enumerate(cases):
            target = os.path.join(self.documents, f"made-through-link-{number}.txt")
            link = os.path.join(folder, f"link-{number}.txt")
            os.symlink(target, link)
            # A relative target and a chain of two links lead outside as well.
            relative = os.path.join(folder, f"relative-{number}.txt")
            os.symlink(os.path.relpath(target + ".rel", folder), relative)
            chained = os.path.join(folder, f"chained-{number}.txt")
            os.symlink(link, chained)
            for path, made in ((link, target), (relative, target + ".rel"), (chained, target)):
                with self.subTest(command=command, path=path):
                    self.refused(command, dict(args, path=path), path)
                    self.assertFalse(os.path.lexists(made))
        # A dangling link whose target would lie inside the scope is followed as before.
        inside = os.path.join(folder, "inside-target.txt")
        os.symlink(inside, os.path.join(folder, "inside-link.txt"))
        self.assertIsNone(self.fs("write_text_file", {"path": os.path.join(folder, "inside-link.txt"), "data": "in"}))
        with open(inside) as f:
            self.assertEqual(f.read(), "in")

    def test_paths_with_a_nul_character_are_refused_before_anything_is_opened(self):
        real = os.path.join(self.app_data, "nul-real.txt")
        with open(real, "w") as f:
            f.write("must not be read")
        cut = real + "\0/../../../Documents/whatever"
        cases = [
            ("read_text_file", {"path": cut}),
            ("read_file", {"path": real + "\0"}),
            ("exists", {"path": real + "\0x"}),
            ("stat", {"path": real + "\0x"}),
            ("read_text_file_lines", {"path": real + "\0x"}),
            ("write_text_file", {"path": real + "\0.bak", "data": "overwritten"}),
            ("mkdir", {"path": os.path.join(self.app_data, "nul-dir\0x")}),
            ("open", {"path": real + "\0x", "options": {"write": True}}),
        ]
        for command, args in cases:
            with self.subTest(command=command):
                with self.assertRaises(CallRejected) as caught:
                    self.fs(command, args)
                self.assertEqual(str(caught.exception),
                                 f"invalid args `path` for command `{command}`: the path contains a NUL character")
        # The same for a raw body whose path header carries an encoded NUL.
        raw = {"body_base64": base64.b64encode(b"overwritten").decode(),
               "headers": {"path": urllib.parse.quote(real + "\0.bak", safe="")}}
        with self.assertRaises(CallRejected) as caught:
            self.h.call("plugin:fs|write_file", None, raw=raw)
        self.assertIn("NUL character", str(caught.exception))
        with open(real) as f:
            self.assertEqual(f.read(), "must not be read")
        self.assertFalse(os.path.exists(os.path.join(self.app_data, "nul-dir")))

    def test_named_pipes_are_refused_with_a_clear_text_instead_of_waiting_forever(self):
        pipe = os.path.join(self.app_data, "a.pipe")
        os.mkfifo(pipe)
        cases = [
            ("read_file", {}),
            ("read_text_file", {}),
            ("read_text_file_lines", {}),
            ("open", {"options": {"read": True}}),
            ("open", {"options": {"write": True}}),
            ("write_text_file", {"data": "x"}),
        ]
        for command, args in cases:
            with self.subTest(command=command, args=args):
                with self.assertRaises(CallRejected) as caught:
                    self.fs(command, dict(args, path=pipe))
                self.assertIn(f"at path: {pipe} with error: it is a named pipe, not a regular file",
                              str(caught.exception))
        # Metadata calls do not open the pipe and still answer.
        self.assertTrue(self.fs("exists", {"path": pipe}))
        self.assertFalse(self.fs("stat", {"path": pipe})["isFile"])

    def test_a_whole_read_is_capped_at_100_mib(self):
        path = os.path.join(self.app_data, "huge.bin")
        limit = 100 * 1024 * 1024
        with open(path, "wb") as f:
            f.truncate(limit + 1)
        for command in ("read_file", "read_text_file"):
            with self.subTest(command=command):
                with self.assertRaises(CallRejected) as caught:
                    self.fs(command, {"path": path})
                self.assertEqual(str(caught.exception),
                                 f"failed to read file at path: {path} with error: the file is larger than {limit} bytes")
        os.remove(path)

    def test_whole_files_come_back_byte_for_byte(self):
        path = os.path.join(self.app_data, "bytes.bin")
        data = bytes(range(256)) * 300 + b"\x00\xff"
        with open(path, "wb") as f:
            f.write(data)
        self.assertEqual(self.fs("read_file", {"path": path}), list(data))
        empty = os.path.join(self.app_data, "empty.bin")
        open(empty, "wb").close()
        self.assertEqual(self.fs("read_file", {"path": empty}), [])
        self.assertEqual(self.fs("read_text_file", {"path": empty}), "")
        text = os.path.join(self.app_data, "quoted.txt")
        with open(text, "wb") as f:
            f.write('"quoted"\\ \t\x01 città 🦊 '.encode() + b"\xff\xc3")
        self.assertEqual(self.fs("read_text_file", {"path": text}), '"quoted"\\ \t\x01 città 🦊 \ufffd\ufffd')

    def test_release_files_are_readable_only_through_read_text_file(self):
        if not os.path.exists("/etc/os-release"):
            self.skipTest("/etc/os-release is missing")
        self.assertIn("ID=", self.fs("read_text_file", {"path": "/etc/os-release"}))
        self.refused("read_file", {"path": "/etc/os-release"}, "/etc/os-release")

    def test_open_and_write_through_a_handle_of_the_calling_web_view(self):
        path = os.path.join(self.app_data, "handle.txt")
        rid = self.fs("open", {"path": path, "options": {"write": True, "create": True, "truncate": True}})
        self.assertEqual(self.fs("write", {"rid": rid, "data": list(b"hello ")}), 6)
        self.assertEqual(self.fs("write", {"rid": rid, "data": "world"}), 5)
        listed = self.h.ctl("webview_resources", label="main")
        self.assertIn({"rid": rid, "name": "plugin-fs:file"}, listed)
        # Another web view cannot use the handle.
        self.h.ctl("create_window", label="tab-fs", url="zephrin://localhost/index.html")
        with self.assertRaises(CallRejected):
            self.fs("write", {"rid": rid, "data": "x"}, window="tab-fs")
        # A new page in the web view releases its open files.
        self.h.ctl("page_load", label="main", started=True)
        self.assertNotIn(rid, [entry["rid"] for entry in self.h.ctl("webview_resources", label="main")])
        with self.assertRaises(CallRejected):
            self.fs("write", {"rid": rid, "data": "late"})
        with open(path) as f:
            self.assertEqual(f.read(), "hello world")

    def test_a_path_picked_in_a_dialog_is_admitted_afterwards(self):
        picked = os.path.join(self.documents, "report.txt")
        with open(picked, "w") as f:
            f.write("quarterly")
        self.refused("read_text_file", {"path": picked}, picked)
        self.h.ctl("dialog_answer", answer=[picked])
        self.assertEqual(self.h.call("plugin:dialog|open", {"options": {"multiple": False}}), picked)
        self.assertEqual(self.fs("read_text_file", {"path": picked}), "quarterly")
        # Only that file: its neighbour stays out.
        neighbour = os.path.join(self.documents, "other.txt")
        self.refused("read_text_file", {"path": neighbour}, neighbour)

    def test_a_folder_picked_in_a_dialog_admits_what_is_below_it(self):
        folder = os.path.join(self.documents, "project")
        os.makedirs(os.path.join(folder, "sub"), exist_ok=True)
        self.h.ctl("dialog_answer", answer=[folder])
        self.assertEqual(self.h.call("plugin:dialog|open", {"options": {"directory": True}}), folder)
        # Without "recursive" the folder's own entries only.
        self.assertIsNone(self.fs("write_text_file", {"path": os.path.join(folder, "top.txt"), "data": "ok"}))
        deep = os.path.join(folder, "sub", "n.txt")
        self.refused("write_text_file", {"path": deep, "data": "no"}, deep)
        self.h.ctl("dialog_answer", answer=[folder])
        self.h.call("plugin:dialog|open", {"options": {"directory": True, "recursive": True}})
        self.assertIsNone(self.fs("write_text_file", {"path": os.path.join(folder, "sub", "n.txt"), "data": "ok"}))
        self.assertEqual(self.fs("read_text_file", {"path": os.path.join(folder, "sub", "n.txt")}), "ok")

    def test_a_save_dialog_admits_the_chosen_file(self):
        chosen = os.path.join(self.documents, "export.csv")
        self.h.ctl("dialog_answer", answer=[chosen])
        self.assertEqual(self.h.call("plugin:dialog|save", {"options": {"defaultPath": "export.csv"}}), chosen)
        self.assertIsNone(self.fs("write_text_file", {"path": chosen, "data": "a,b"}))
        with open(chosen) as f:
            self.assertEqual(f.read(), "a,b")

    def test_a_cancelled_dialog_answers_null_and_admits_nothing(self):
        self.h.ctl("dialog_answer", answer=None)
        self.assertIsNone(self.h.call("plugin:dialog|open", {"options": {}}))


if __name__ == "__main__":
    unittest.main()
