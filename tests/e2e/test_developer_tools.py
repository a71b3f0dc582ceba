"""The git commands and the shell runner through the harness, against a real repository."""

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import Harness, CallRejected

DOUBLE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "fixtures", "tavo"))

GIT_ENV = {
    "GIT_AUTHOR_NAME": "Tester", "GIT_AUTHOR_EMAIL": "tester@example.invalid",
    "GIT_COMMITTER_NAME": "Tester", "GIT_COMMITTER_EMAIL": "tester@example.invalid",
    "GIT_CONFIG_NOSYSTEM": "1",
}


class DeveloperTools(unittest.TestCase):
    def setUp(self):
        self.h = Harness(env=GIT_ENV)
        self.addCleanup(self.h.__exit__, None, None, None)
        self.work = os.path.join(self.h.home, "work")
        os.makedirs(self.work)
        env = {**os.environ, **GIT_ENV, "HOME": self.h.home}
        for command in (["init", "-q", "-b", "main"], ["commit", "-q", "--allow-empty", "-m", "first"]):
            subprocess.run(["git", *command], cwd=self.work, env=env, check=True)
        with open(os.path.join(self.work, "new.txt"), "w", encoding="utf-8") as out:
            out.write("fresh\n")

    def test_status_and_commit_reach_git_and_a_mistyped_flag_never_does(self):
        status = self.h.call("agent_git_status", {"cwd": self.work})
        self.assertEqual(status, {"isRepo": True, "branch": "main", "additions": 0, "deletions": 0,
                                  "changedFiles": 1,
                                  "files": [{"path": "new.txt", "additions": 0, "deletions": 0, "untracked": True}],
                                  "ahead": 0, "behind": 0, "hasUpstream": False})
        with self.assertRaises(CallRejected):
            self.h.call("agent_git_switch_branch", {"cwd": self.work, "branch": "x", "create": "true"})
        refused = self.h.call("agent_git_switch_branch", {"cwd": self.work, "branch": "-x", "create": True})
        self.assertEqual(refused, {"ok": False, "message": "Nome branch non valido."})
        committed = self.h.call("agent_git_commit", {"cwd": self.work, "message": "  "})
        self.assertTrue(committed["ok"], committed)
        subject = subprocess.run(["git", "log", "-1", "--format=%s"], cwd=self.work, capture_output=True,
                                 text=True, check=True).stdout.strip()
        self.assertEqual(subject, "Modifiche dell'agente")
        self.assertEqual(self.h.call("agent_git_branches", {"cwd": self.work}),
                         {"current": "main", "branches": ["main"]})
        pr = self.h.call("agent_git_pr", {"cwd": os.path.join(self.work, "missing")})
        self.assertEqual(pr, {"ok": False, "url": None, "message": "La cartella di lavoro non esiste."})
        with self.assertRaises(CallRejected) as missing:
            self.h.call("agent_git_push", {"cwd": os.path.join(self.work, "missing")})
        self.assertEqual(missing.exception.value, "La cartella di lavoro non esiste.")

    def test_the_shell_runner_answers_and_times_out(self):
        result = self.h.call("execute_shell_command", {"command": "echo hi; exit 4", "workingDirectory": self.work})
        self.assertEqual(result, {"exitCode": 4, "stderr": "", "stdout": "hi\n", "success": False})
        with self.assertRaises(CallRejected) as late:
            self.h.call("execute_shell_command", {"command": "sleep 20", "timeoutMs": 300})
        self.assertEqual(late.exception.value, "Il comando è scaduto dopo 300 ms")
        with self.assertRaises(CallRejected):
            self.h.call("execute_shell_command", {"command": "true", "timeoutMs": -1})
        self.assertEqual(self.h.call("check_command_execution_permission", {}),
                         {"ok": True, "platform": "linux", "shell": "sh"})


class RepositoryMap(unittest.TestCase):
    """The program started from a folder that also holds the assistant's double, so the
    double is the shipped assistant."""

    @classmethod
    def setUpClass(cls):
        cls.folder, program = harness.link_program_into_folder("repo-map-e2e-")
        os.symlink(DOUBLE, os.path.join(cls.folder, "tavo"))
        cls.saved_binary = harness.BINARY
        harness.BINARY = program

    @classmethod
    def tearDownClass(cls):
        harness.BINARY = cls.saved_binary
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_the_map_and_the_graph_come_from_the_shipped_assistant_run_in_the_folder(self):
        records = tempfile.mkdtemp(prefix="tavo-records-")
        self.addCleanup(shutil.rmtree, records, True)
        h = Harness(env={"TAVO_DOUBLE_RECORD": records})
        self.addCleanup(h.__exit__, None, None, None)
        project = os.path.join(h.home, "project")
        os.makedirs(os.path.join(project, "src"))
        for name in ("a.txt", os.path.join("src", "b.cpp")):
            with open(os.path.join(project, name), "w", encoding="utf-8") as out:
                out.write("x")
        self.assertEqual(h.call("build_repo_map", {"folder": project}),
                         {"ok": True, "map": "a.txt:\nsrc/b.cpp:", "fileCount": 2,
                          "message": "Mapped 2 files in the project"})
        graph = h.call_raw("build_repo_graph", {"folder": project})["ok"]
        self.assertEqual(list(graph), ["edges", "nodes"])
        [path] = glob.glob(os.path.join(records, "repo-map-*.json"))
        with open(path, encoding="utf-8") as source:
            run = json.load(source)
        self.assertEqual(run["argv"], ["--print-repo-map"])
        self.assertEqual(os.path.realpath(run["cwd"]), os.path.realpath(project))
        with self.assertRaises(CallRejected) as blank:
            h.call("build_repo_graph", {"folder": "  "})
        self.assertEqual(blank.exception.value, "Nessuna cartella selezionata.")


if __name__ == "__main__":
    unittest.main()
