"""The desktop program's test protocol when the program starts without descriptor 3:
its lines go to standard output, however the libraries it starts number their own
descriptors (the X11 connection usually takes 3), and the end of its input still ends it."""

import shutil
import unittest

from desktop_session import DesktopProgram, DesktopSession


class ProtocolWithoutDescriptor3(unittest.TestCase):
    def test_answers_go_to_standard_output_and_the_end_of_input_ends_the_program(self):
        missing = [tool for tool in ("Xvfb", "xwininfo") if shutil.which(tool) is None]
        if missing:
            self.skipTest("missing: " + ", ".join(missing))
        session = DesktopSession("1280x800x24")
        self.addCleanup(session.stop)
        with DesktopProgram(session, protocol_on_stdout=True) as program:
            window = program.ctl("window", label="main", timeout=30)
            self.assertTrue(window["exists"], window)
            self.assertIn("Ada", program.call("greet", {"name": "Ada"}))
            self.assertEqual(program.finish(timeout=30), 0, program.stderr_lines[-20:])


if __name__ == "__main__":
    unittest.main()
