"""The SQL, log and loopback sign-in plug-ins through the harness."""

import os
import socket
import unittest
import urllib.request

from harness import CallRejected, Harness

IDENTIFIER = "com.kestrelia.veltrix.zephrin"


class SqlPlugin(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()
        cls.config = os.path.join(cls.h.home, ".config", IDENTIFIER)

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()

    def sql(self, command, args):
        return self.h.call(f"plugin:sql|{command}", args)

    def test_creates_inserts_and_selects_with_bound_parameters(self):
        db = "sqlite:notes.db"
        self.assertEqual(self.sql("load", {"db": db}), db)
        self.assertTrue(os.path.isfile(os.path.join(self.config, "notes.db")))
        self.sql("execute", {"db": db, "query": "CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, score REAL, data BLOB)",
                             "values": []})
        self.assertEqual(self.sql("execute", {"db": db, "query": "INSERT INTO notes (title, score) VALUES ($1, $2)",
                                              "values": ["first", 1.5]}), [1, 1])
        self.assertEqual(self.sql("execute", {"db": db, "query": "INSERT INTO notes (title, score, data) VALUES (?, ?, x'00ff')",
                                              "values": ["second", None]}), [1, 2])
        # SQL text in a value is stored as data, never run.
        evil = "x'); DROP TABLE notes; --"
        self.sql("execute", {"db": db, "query": "INSERT INTO notes (title) VALUES ($1)", "values": [evil]})
        rows = self.sql("select", {"db": db, "query": "SELECT id, title, score, data FROM notes WHERE id >= $1 ORDER BY id",
                                   "values": [1]})
        self.assertEqual(rows, [
            {"id": 1, "title": "first", "score": 1.5, "data": None},
            {"id": 2, "title": "second", "score": None, "data": [0, 255]},
            {"id": 3, "title": evil, "score": None, "data": None},
        ])
        self.assertEqual(self.sql("select", {"db": db, "query": "SELECT json_extract($1, '$.a') AS a",
                                             "values": ['{"a": 7}']}), [{"a": 7}])
        with self.assertRaises(CallRejected):
            self.sql("select", {"db": db, "query": "SELECT $1 AS a, $2 AS b", "values": [1]})
        self.assertTrue(self.sql("close", {"db": db}))
        self.assertFalse(self.sql("close", {"db": db}))
        with self.assertRaises(CallRejected):
            self.sql("select", {"db": db, "query": "SELECT 1", "values": []})

    def test_full_text_and_spatial_indexes(self):
        db = "sqlite:search.db"
        self.sql("load", {"db": db})
        self.sql("execute", {"db": db, "query": "CREATE VIRTUAL TABLE docs USING fts5(body)", "values": []})
        for body in ["the quick brown fox", "a lazy dog", "quick thinking"]:
            self.sql("execute", {"db": db, "query": "INSERT INTO docs (body) VALUES ($1)", "values": [body]})
        rows = self.sql("select", {"db": db, "query": "SELECT body FROM docs WHERE docs MATCH $1 ORDER BY rowid",
                                   "values": ["quick"]})
        self.assertEqual([row["body"] for row in rows], ["the quick brown fox", "quick thinking"])
        self.sql("execute", {"db": db, "query": "CREATE VIRTUAL TABLE boxes USING rtree(id, minX, maxX, minY, maxY)",
                             "values": []})
        self.sql("execute", {"db": db, "query": "INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30)",
                             "values": []})
        rows = self.sql("select", {"db": db, "query": "SELECT id FROM boxes WHERE minX <= $1 AND maxX >= $1",
                                   "values": [5]})
        self.assertEqual(rows, [{"id": 1}])

    def test_foreign_keys_are_enforced(self):
        db = "sqlite:keys.db"
        self.sql("load", {"db": db})
        self.sql("execute", {"db": db, "query": "CREATE TABLE parent (id INTEGER PRIMARY KEY)", "values": []})
        self.sql("execute", {"db": db, "query": "CREATE TABLE child (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES parent(id))",
                             "values": []})
        with self.assertRaises(CallRejected) as caught:
            self.sql("execute", {"db": db, "query": "INSERT INTO child (parent) VALUES ($1)", "values": [42]})
        self.assertIn("FOREIGN KEY", str(caught.exception))

    def test_database_paths_outside_the_scope_are_refused(self):
        outside = os.path.join(self.h.home, "Documents", "x.db")
        for db in [f"sqlite:{outside}", "sqlite:../escape.db", "sqlite:/etc/x.db"]:
            with self.subTest(db=db):
                with self.assertRaises(CallRejected) as caught:
                    self.sql("load", {"db": db})
                self.assertTrue(str(caught.exception).startswith("forbidden path: "), caught.exception)
        self.assertFalse(os.path.exists(outside))
        inside = os.path.join(self.h.home, ".local", "share", IDENTIFIER, "abs.db")
        self.assertEqual(self.sql("load", {"db": f"sqlite:{inside}"}), f"sqlite:{inside}")
        self.assertTrue(os.path.isfile(inside))

    def refused(self, db, shown):
        with self.assertRaises(CallRejected) as caught:
            self.sql("load", {"db": db})
        self.assertEqual(str(caught.exception), f"forbidden path: {shown}")

    def test_a_database_name_that_links_outside_its_folder_is_refused(self):
        os.makedirs(self.config, exist_ok=True)
        local_data = os.path.join(self.h.home, ".local", "share", IDENTIFIER)
        webview = os.path.join(local_data, "webview")
        os.makedirs(webview, exist_ok=True)
        cookies = os.path.join(webview, "cookies.db")
        with open(cookies, "wb") as f:
            f.write(b"the web view's own data")
        documents = os.path.join(self.h.home, "Documents")
        os.makedirs(documents, exist_ok=True)
        made = os.path.join(documents, "made-through-link.db")
        cases = [
            # A relative name: an existing file outside the configuration folder, and a
            # target that does not exist yet (SQLite would create it).
            ("web.db", cookies),
            ("dangling.db", made),
            ("relative-dangling.db", os.path.relpath(made, self.config)),
            # An absolute name inside the scope whose link leads out of it.
            (os.path.join(local_data, "abs-dangling.db"), made),
        ]
        for name, target in cases:
            link = name if os.path.isabs(name) else os.path.join(self.config, name)
            os.symlink(target, link)
            with self.subTest(name=name):
                self.refused(f"sqlite:{name}", name)
        self.assertFalse(os.path.lexists(made))
        with open(cookies, "rb") as f:
            self.assertEqual(f.read(), b"the web view's own data")
        # A link that stays in the configuration folder is followed.
        os.symlink(os.path.join(self.config, "real-alias-target.db"), os.path.join(self.config, "alias.db"))
        self.assertEqual(self.sql("load", {"db": "sqlite:alias.db"}), "sqlite:alias.db")
        self.assertTrue(os.path.isfile(os.path.join(self.config, "real-alias-target.db")))

    def test_a_database_name_with_a_nul_character_is_refused(self):
        with self.assertRaises(CallRejected) as caught:
            self.sql("load", {"db": "sqlite:nul.db\0/../../x"})
        self.assertEqual(str(caught.exception), "the database name contains a NUL character")
        self.assertFalse(os.path.exists(os.path.join(self.config, "nul.db")))

    def test_rows_are_written_with_sorted_names_and_every_value_kind(self):
        db = "sqlite:kinds.db"
        self.sql("load", {"db": db})
        rows = self.sql("select", {"db": db, "query": "SELECT 1 AS b, 2 AS a, 3 AS b, 1.0 AS f, 1e300 * 1e300 AS inf, "
                                                      "-0.5 AS g, 9223372036854775807 AS big, NULL AS n, "
                                                      "'say \"hi\"\n' AS t, CAST(x'ff41' AS TEXT) AS bad, "
                                                      "x'0001ff' AS blob, zeroblob(0) AS empty",
                                   "values": []})
        self.assertEqual(rows, [{"a": 2, "b": 3, "bad": "\ufffdA", "big": 9223372036854775807, "blob": [0, 1, 255],
                                 "empty": [], "f": 1.0, "g": -0.5, "inf": None, "n": None, "t": 'say "hi"\n'}])
        self.assertEqual(self.sql("select", {"db": db, "query": "SELECT 1 WHERE 0", "values": []}), [])
        self.sql("execute", {"db": db, "query": "CREATE TABLE big (data BLOB)", "values": []})
        self.sql("execute", {"db": db, "query": "INSERT INTO big VALUES (randomblob(300000))", "values": []})
        rows = self.sql("select", {"db": db, "query": "SELECT data, hex(data) AS hex FROM big", "values": []})
        self.assertEqual(bytes(rows[0]["data"]), bytes.fromhex(rows[0]["hex"]))

    def test_attach_cannot_reach_past_the_scope(self):
        db = "sqlite:attach.db"
        self.sql("load", {"db": db})
        target = os.path.join(self.h.home, "attached.db")
        with self.assertRaises(CallRejected):
            self.sql("execute", {"db": db, "query": "ATTACH DATABASE $1 AS other", "values": [target]})
        self.assertFalse(os.path.exists(target))


class LogAndOAuth(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.finish()

    def test_page_records_at_warning_reach_stdout_and_the_pages(self):
        self.h.call("plugin:log|log", {"level": 4, "message": "disk nearly full", "location": "ui::store"})
        self.h.call("plugin:log|log", {"level": 3, "message": "just info"})
        line = self.h.wait_stdout("disk nearly full")
        self.assertRegex(line, r"^\[\d\d:\d\d:\d\d\]\[webview\]\[WARN\] disk nearly full$")
        event = self.h.wait_event("log://log")
        self.assertEqual(event["payload"]["level"], 4)
        self.assertFalse(any("just info" in l for l in self.h.stdout_lines))

    def test_loopback_sign_in_receives_the_redirect(self):
        port = self.h.call("plugin:oauth|start", {"config": {}})
        self.assertIsInstance(port, int)
        # Only the loopback address listens.
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/callback?code=abc&state=xyz", timeout=10) as answer:
            self.assertEqual(answer.status, 200)
        event = self.h.wait_event("oauth://url")
        self.assertEqual(event["payload"], f"http://localhost:{port}/callback?code=abc&state=xyz")
        # The listener is gone after its redirect.
        with self.assertRaises(CallRejected):
            self.h.call("plugin:oauth|cancel", {"port": port})

    def test_cancel_stops_a_waiting_listener(self):
        port = self.h.call("plugin:oauth|start", {"config": {}})
        self.assertIsNone(self.h.call("plugin:oauth|cancel", {"port": port}))
        with socket.socket() as probe:
            probe.settimeout(5)
            self.assertNotEqual(probe.connect_ex(("127.0.0.1", port)), 0)


if __name__ == "__main__":
    unittest.main()
