"""The in-process agent from a page in the real main window (GTK backend under Xvfb): the
test page tests/e2e/pages/agent_chat.js connects through the page's own bridge, its
channel receives the streamed turn from the fake model server, it answers a permission
request, and the session file appears; a frame of another origin is refused."""

import glob
import hashlib
import json
import os
import unittest

from desktop_session import DesktopProgram, skip_without_desktop_backend
from harness import FakeModelServer, wait_until
from test_desktop import Desktop, missing_tools

PAGE = os.path.join(os.path.dirname(__file__), "pages", "agent_chat.js")


class AgentInTheWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_tools()
        if missing:
            raise unittest.SkipTest(f"missing tools: {', '.join(missing)}")
        skip_without_desktop_backend()
        cls.server = FakeModelServer()
        cls.box = cls.server.url
        cls.desktop = Desktop()

    @classmethod
    def tearDownClass(cls):
        cls.desktop.stop()
        cls.server.stop()

    def test_a_page_of_the_main_window_runs_a_turn_with_consent_and_a_remote_frame_is_refused(self):
        program = DesktopProgram(self.desktop)
        self.addCleanup(program.__exit__, None, None, None)
        wait_until(lambda: program.eval("return location.protocol + ' ' + document.readyState") == "zephrin: complete",
                   60, "the main window's page")
        if not program.eval("return !!(window.zephrin && window.zephrin.Channel)"):
            self.skipTest("the main window's page has no bridge script")
        with open(PAGE) as page:
            program.eval(page.read() + "\nreturn true;")

        work = os.path.join(program.home, "work")
        os.makedirs(work)
        self.server.script_tool_call("write_file", {"path": "made.txt", "content": "written from the window"})

        program.eval(f"return await window.agentTest.connect({json.dumps(self.box)}, {json.dumps(work)}, 'window-p');")

        def first(kind):
            found = program.eval(f"return window.agentTest.ofType({json.dumps(kind)});")
            return found[0] if found else None
        ready = wait_until(lambda: first("ready"), 20, "ready on the page's channel")
        self.assertEqual(ready["cwd"], work)

        program.eval("return await window.agentTest.send({type: 'open_session'});")
        session_id = wait_until(lambda: first("session_opened"), 20, "session_opened")["sessionId"]
        program.eval(f"return await window.agentTest.send({{type: 'prompt', sessionId: {json.dumps(session_id)}, "
                     "text: 'write the file'});")
        asked = wait_until(lambda: first("permission_request"), 20, "permission_request")
        self.assertEqual(asked["tool"], "write_file")
        self.assertFalse(os.path.exists(os.path.join(work, "made.txt")))
        program.eval(f"return await window.agentTest.send({{type: 'permission', sessionId: {json.dumps(session_id)}, "
                     f"id: {json.dumps(asked['id'])}, allow: true}});")

        def events():
            return [m["event"] for m in program.eval("return window.agentTest.ofType('event');")]
        wait_until(lambda: any(e.get("type") == "turn_end" for e in events()), 20, "turn_end")
        kinds = [e["type"] for e in events()]
        self.assertIn("tool_result", kinds)
        with open(os.path.join(work, "made.txt")) as made:
            self.assertEqual(made.read(), "written from the window")

        profile = os.path.join(program.home, ".veltrix", "harness", "profiles",
                               hashlib.sha256(b"window-p").hexdigest())

        def saved():
            for path in glob.glob(os.path.join(profile, "sessions", "**", "*.json"), recursive=True):
                with open(path, errors="replace") as file:
                    if session_id in file.read():
                        return path
            return None
        wait_until(saved, 20, "the session file on disk")

        refused = program.eval(f"return await window.agentTest.connectFromRemoteFrame({json.dumps(work)});")
        self.assertEqual(refused, {"id": 1, "err": "Command agent_connect not allowed by ACL"})


if __name__ == "__main__":
    unittest.main()
