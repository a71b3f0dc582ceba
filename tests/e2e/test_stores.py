"""The program's stores through the harness, as a hostile local user and a careless
caller would try them: links planted beside a store, many saves at once, a FIFO or a
huge file where a start-up configuration file belongs, leftovers of a crashed save."""

import concurrent.futures
import json
import os
import shutil
import stat
import tempfile
import time
import unittest

import harness
from harness import Harness

IDENTIFIER = "com.kestrelia.veltrix.zephrin"
TAVO = os.path.join(os.path.dirname(__file__), "..", "fixtures", "tavo")
PARALLEL = 50


def in_parallel(h, calls):
    """Sends every (cmd, args) at once and returns the answer lines in order."""
    with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
        futures = [pool.submit(h.call_raw, cmd, args, 60) for cmd, args in calls]
        return [future.result() for future in futures]


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


class Stores(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="zephrin-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.config = os.path.join(self.home, ".config", IDENTIFIER)
        self.work = os.path.join(self.home, "work")
        os.makedirs(self.work)
        self.outside = os.path.join(self.home, "outside")
        with open(self.outside, "w") as file:
            file.write("untouched")

    def assertAllSucceeded(self, answers):
        failures = [answer for answer in answers if "ok" not in answer]
        self.assertEqual(failures, [])

    def plant_links(self, folder, name, pid):
        """Links to a file outside at the names a writer might take for its temporary
        file: fixed names, and the process id of the running program."""
        os.makedirs(folder, exist_ok=True)
        for planted in (f".{name}.tmp", f"{name}.tmp", f".{name}.{pid}.tmp", f"{name}.{pid}.tmp"):
            os.symlink(self.outside, os.path.join(folder, planted))

    def assertOutsideUntouched(self):
        self.assertEqual(read(self.outside), "untouched")

    def test_planted_links_never_let_a_save_write_outside(self):
        with Harness(home=self.home) as h:
            pid = h.process.pid
            self.plant_links(self.work, "AGENTS.md", pid)
            self.plant_links(os.path.join(self.home, ".veltrix", "agent"), "ssh.json", pid)
            self.plant_links(self.config, "proxy.json", pid)
            h.call("agent_write_project_instructions", {"folder": self.work, "content": "rules", "force": True})
            h.call("set_ssh_servers", {"servers": [{"name": "a", "host": "h"}]})
            h.call("set_proxy_settings", {"mode": "direct"})
            self.assertEqual(h.finish(), 0)
        self.assertOutsideUntouched()
        self.assertEqual(read(os.path.join(self.work, "AGENTS.md")), "rules")
        self.assertFalse(os.path.islink(os.path.join(self.work, "AGENTS.md")))
        self.assertEqual(json.loads(read(os.path.join(self.home, ".veltrix", "agent", "ssh.json")))["servers"][0]["name"],
                         "a")
        self.assertEqual(json.loads(read(os.path.join(self.config, "proxy.json")))["mode"], "direct")

    def test_parallel_saves_all_succeed_and_leave_one_whole_input(self):
        agents = os.path.join(self.work, "AGENTS.md")
        ssh = os.path.join(self.home, ".veltrix", "agent", "ssh.json")
        proxy = os.path.join(self.config, "proxy.json")
        settings = os.path.join(self.home, ".veltrix", "agent", "settings.json")
        contents = [f"rules {i}\n" + "x" * (4096 * i) for i in range(PARALLEL)]
        with Harness(home=self.home) as h:
            cases = [
                ("AGENTS.md", agents,
                 [("agent_write_project_instructions", {"folder": self.work, "content": c, "force": True})
                  for c in contents],
                 set(contents)),
                ("ssh.json", ssh,
                 [("set_ssh_servers", {"servers": [{"name": f"s{i}", "host": "h" * i}]}) for i in range(PARALLEL)],
                 {f"s{i}" for i in range(PARALLEL)}),
                ("proxy settings", proxy,
                 [("set_proxy_settings", {"mode": "manual", "url": f"http://127.0.0.1:{3000 + i}"})
                  if i % 2 else ("set_proxy_settings", {"mode": "direct"}) for i in range(PARALLEL)],
                 {"direct"} | {f"http://127.0.0.1:{3000 + i}" for i in range(PARALLEL)}),
                ("CLI settings", settings,
                 [("set_cli_settings", {"patch": {"v": i, "pad": "p" * (1000 * i)}}) for i in range(PARALLEL)],
                 set(range(PARALLEL))),
            ]
            for name, path, calls, inputs in cases:
                with self.subTest(name):
                    self.assertAllSucceeded(in_parallel(h, calls))
                    text = read(path)
                    if name == "AGENTS.md":
                        self.assertIn(text, inputs)
                    elif name == "ssh.json":
                        servers = json.loads(text)["servers"]
                        self.assertEqual(len(servers), 1)
                        self.assertIn(servers[0]["name"], inputs)
                        self.assertEqual(servers[0]["host"], "h" * int(servers[0]["name"][1:]))
                        self.assertEqual(h.call("get_ssh_servers"), servers)
                    elif name == "proxy settings":
                        stored = json.loads(text)
                        self.assertIn(stored["url"] if stored["mode"] == "manual" else stored["mode"], inputs)
                    else:
                        stored = json.loads(text)
                        self.assertIn(stored["v"], inputs)
                        self.assertEqual(stored["pad"], "p" * (1000 * stored["v"]))
                    folder = os.path.dirname(path)
                    self.assertEqual([n for n in os.listdir(folder) if n.endswith(".tmp")], [])
            self.assertEqual(h.finish(), 0)

    def test_an_agents_md_save_keeps_the_file_mode(self):
        agents = os.path.join(self.work, "AGENTS.md")
        with open(agents, "w") as file:
            file.write("old")
        os.chmod(agents, 0o640)
        with Harness(home=self.home) as h:
            h.call("agent_write_project_instructions", {"folder": self.work, "content": "new", "force": True})
            self.assertEqual(h.finish(), 0)
        self.assertEqual(stat.S_IMODE(os.stat(agents).st_mode), 0o640)
        self.assertEqual(read(agents), "new")

    def test_leftovers_of_a_crashed_save_are_removed_by_the_next_save(self):
        os.makedirs(self.config)
        old = time.time() - 3600
        leftovers = [os.path.join(self.config, name)
                     for name in (".proxy.json.12345.tmp", ".proxy.json.0123456789abcdef.tmp")]
        for leftover in leftovers:
            with open(leftover, "w") as file:
                file.write('{"mode": "manual", "url": "http://user:secret@p:1", "noProxy": ""}')
            os.utime(leftover, (old, old))
        with Harness(home=self.home) as h:
            h.call("set_proxy_settings", {"mode": "direct"})
            self.assertEqual(h.finish(), 0)
        self.assertEqual([name for name in os.listdir(self.config) if name.endswith(".tmp")], [])
        self.assertEqual(json.loads(read(os.path.join(self.config, "proxy.json")))["mode"], "direct")

    def test_leftovers_of_a_run_that_ended_mid_save_go_at_the_next_start(self):
        agent = os.path.join(self.home, ".veltrix", "agent")
        os.makedirs(self.config)
        os.makedirs(agent)
        # As a crash moments ago leaves them: no age to go by.
        leftovers = [os.path.join(self.home, "..profile.zephrin-0123456789abcdef.tmp"),
                     os.path.join(self.config, ".proxy.json.zephrin-00000000000000ff.tmp"),
                     os.path.join(agent, ".settings.json.zephrin-fedcba9876543210.tmp")]
        others = [os.path.join(self.home, ".notes.0123456789abcdef.tmp"),
                  os.path.join(self.home, "notes.zephrin-0123456789abcdef.tmp")]
        for path in leftovers + others:
            with open(path, "w") as file:
                file.write("half a save")
        with Harness(home=self.home) as h:
            h.ctl("window", label="main")
            deadline = time.monotonic() + 10
            while any(os.path.exists(path) for path in leftovers) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual([path for path in leftovers if os.path.exists(path)], [])
            self.assertEqual(h.finish(), 0)
        for path in others:
            self.assertEqual(read(path), "half a save")

    def test_secret_files_are_owner_only_after_every_save_and_their_new_folders_private(self):
        agent = os.path.join(self.home, ".veltrix", "agent")
        stores = [
            ("proxy settings", os.path.join(self.config, "proxy.json"),
             ("set_proxy_settings", {"mode": "manual", "url": "http://user:secret@127.0.0.1:3128"})),
            ("ssh servers", os.path.join(agent, "ssh.json"),
             ("set_ssh_servers", {"servers": [{"name": "a", "host": "h", "password": "secret"}]})),
            ("CLI settings", os.path.join(agent, "settings.json"), ("set_cli_settings", {"patch": {"v": 1}})),
        ]
        with Harness(home=self.home) as h:
            # The air-gap flag, no secret, makes the configuration folder first.
            h.call("set_airgap_cached", {"enabled": False})
            for name, path, (cmd, args) in stores:
                for before in (None, 0o6755, 0o6777, 0o644):
                    with self.subTest(store=name, before=oct(before) if before else "no file"):
                        if before is None:
                            self.assertFalse(os.path.exists(path))
                        else:
                            os.chmod(path, before)
                        h.call(cmd, args)
                        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
            for folder in (self.config, os.path.join(self.home, ".veltrix"), agent):
                with self.subTest(folder=folder):
                    self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertEqual(h.finish(), 0)



class InstallTogether(unittest.TestCase):
    """install_tavo and install_cli write the same files; sent together, both succeed."""

    def setUp(self):
        # The double stands for both commands.
        self.resources, self.home = harness.run_program_from_own_folder(
            self, "stores-e2e-", {"tavo": TAVO, "veltrix": TAVO})

    def test_install_tavo_and_install_cli_sent_together_both_succeed(self):
        with Harness(home=self.home) as h:
            for round_number in range(5):
                with self.subTest(round=round_number):
                    args = {"boxAddress": "http://box", "token": "t", "organizationId": None}
                    answers = in_parallel(h, [("install_tavo", args), ("install_cli", args)] * 5)
                    self.assertEqual([a for a in answers if "ok" not in a], [])
            agent = os.path.join(self.home, ".veltrix", "agent")
            for name in ("settings.json", "models.json"):
                json.loads(read(os.path.join(agent, name)))
            self.assertEqual([n for n in os.listdir(agent) if n.endswith(".tmp")], [])
            self.assertEqual(h.finish(), 0)

    def test_links_planted_at_the_names_an_install_might_copy_to_take_nothing(self):
        with Harness(home=self.home) as h:
            pid = h.process.pid
            outside = os.path.join(self.home, "outside")
            with open(outside, "w") as file:
                file.write("untouched")
            os.chmod(outside, 0o600)
            folders = {"veltrix": os.path.join(self.home, ".local", "share", "veltrix", "bin"),
                       "tavo": os.path.join(self.home, ".local", "share", "Tavo", "bin")}
            for command, folder in folders.items():
                os.makedirs(folder)
                for count in range(10):
                    planted = os.path.join(folder, f".{command}.{pid}.{count}.tmp")
                    if count % 2:
                        os.link(outside, planted)
                    else:
                        os.symlink(outside, planted)
            args = {"boxAddress": "http://box", "token": "t", "organizationId": None}
            h.call("install_cli", args)
            h.call("install_tavo", args)
            self.assertEqual(h.finish(), 0)
        self.assertEqual(read(outside), "untouched")
        self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o600)
        for command, folder in folders.items():
            installed = os.lstat(os.path.join(folder, command))
            self.assertTrue(stat.S_ISREG(installed.st_mode), command)
            self.assertEqual(installed.st_nlink, 1, command)
            self.assertEqual(stat.S_IMODE(installed.st_mode), 0o755, command)


class StartupFiles(unittest.TestCase):
    """A FIFO or a huge file at a start-up configuration path: the program starts at
    once with the default."""

    PATHS = {
        "proxy settings": (".config", IDENTIFIER, "proxy.json"),
        "air-gap flag": (".config", IDENTIFIER, "airgap-mode"),
        "window state": (".config", IDENTIFIER, ".window-state.json"),
        "user folders": (".config", "user-dirs.dirs"),
    }

    def start_with(self, kind, parts):
        home = tempfile.mkdtemp(prefix="zephrin-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        path = os.path.join(home, *parts)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "fifo":
            os.mkfifo(path)
        else:
            with open(path, "wb") as file:
                file.truncate(512 * 1024 * 1024)
        started = time.monotonic()
        with Harness(home=home) as h:
            settings = h.call("get_proxy_settings")
            elapsed = time.monotonic() - started
            self.assertEqual(settings["mode"], "system")
            self.assertLess(elapsed, 5, f"{kind} at {path}")
            window = h.ctl("window", label="main")
            self.assertTrue(window["exists"])
            self.assertEqual(h.finish(), 0)

    def test_a_fifo_or_a_huge_file_at_each_path_gives_the_default_at_once(self):
        for name, parts in self.PATHS.items():
            for kind in ("fifo", "huge"):
                with self.subTest(name=name, kind=kind):
                    self.start_with(kind, parts)


if __name__ == "__main__":
    unittest.main()
