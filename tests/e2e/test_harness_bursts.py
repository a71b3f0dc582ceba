"""Lines that arrive together: the harness answers them together, but every answer keeps
its place among the answers and every event its place among the events, and nothing
stays behind when the input ends."""

import json
import unittest

from harness import Harness

BURST = 2000


def burst_lines(first_id):
    """A burst that mixes answers, refusals and events; returns its bytes and the lines
    it must produce, in their order."""
    sent = []
    expected = []
    for n in range(BURST):
        call_id = first_id + n
        kind = n % 5
        if kind == 0:
            sent.append({"id": call_id, "cmd": "greet", "args": {"name": f"caller {n}"}})
            expected.append({"id": call_id, "ok": f"Hello, caller {n}! You've been greeted from the native side."})
        elif kind == 1:
            # The event reaches the window in a later turn of the loop than the answer.
            sent.append({"id": call_id, "cmd": "plugin:event|emit", "args": {"event": "burst", "payload": n}})
            expected.append({"id": call_id, "ok": None})
            expected.append({"event": "burst", "window": "main", "payload": n})
        elif kind == 2:
            sent.append({"id": call_id, "cmd": "no_such_command"})
            expected.append({"id": call_id, "err": "Command no_such_command not found"})
        elif kind == 3:
            sent.append("not json")
            expected.append({"id": None, "err": "the harness line is not a JSON object"})
        else:
            sent.append({"id": str(call_id), "ctl": "window", "label": "nowhere"})
            expected.append({"id": str(call_id), "ok": {"exists": False}})
    data = "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in sent)
    return data.encode(), expected


def lines_since(h, start):
    with h._condition:
        return list(h._lines[start:])


def answers_and_events(lines):
    return ([line for line in lines if "event" not in line],
            [line for line in lines if "event" in line and line["event"] != "app-closing"])


class Bursts(unittest.TestCase):
    def test_a_burst_is_answered_line_by_line_in_order_and_its_events_keep_their_order(self):
        for on_stdout in (False, True):
            with self.subTest(protocol_on_stdout=on_stdout), Harness(protocol_on_stdout=on_stdout) as h:
                # The unknown command's text, as this build words it.
                unknown = h.call_raw("no_such_command")["err"]
                data, expected = burst_lines(1000)
                for line in expected:
                    if line.get("err") == "Command no_such_command not found":
                        line["err"] = unknown
                start = len(lines_since(h, 0))
                h.send_bytes(data)
                last = expected[-1]["id"]
                h._wait_for(lambda: h._answers.get(json.dumps(last)), 30, "the burst's last answer")
                self.assertEqual(h.finish(), 0)
                self.assertEqual(answers_and_events(lines_since(h, start)), answers_and_events(expected))

    def test_the_answers_of_a_burst_are_all_out_before_the_program_ends(self):
        with Harness() as h:
            h.call("greet", {"name": "first"})
            data, expected = burst_lines(1000)
            start = len(lines_since(h, 0))
            h.send_bytes(data)
            self.assertEqual(h.finish(), 0)
            self.assertEqual(answers_and_events(lines_since(h, start)), answers_and_events(expected))


if __name__ == "__main__":
    unittest.main()
