"""Lines that arrive together: each is answered as soon as its command ends, every answer
keeps its place among the answers and every event its place among the events, and
nothing stays behind when the input ends."""

import fcntl
import json
import os
import threading
import unittest

from harness import Harness

BURST = 2000
# About 4 MB of calls and more of answers: far more than the pipes between the program
# and its client hold, so the program must go on taking calls while its answers wait.
BATCH = 40000
# A bound on a hang only: the program takes a batch like this in about a second.
HANG_BOUND = 60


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


def greet_batch(count):
    name = "n" * 60
    data = "".join(json.dumps({"id": call_id, "cmd": "greet", "args": {"name": name}}) + "\n"
                   for call_id in range(1, count + 1))
    expected = [{"id": call_id, "ok": f"Hello, {name}! You've been greeted from the native side."}
                for call_id in range(1, count + 1)]
    return data.encode(), expected


def read_to_end(stream):
    """Reads the stream's lines on a thread of its own; returns the thread and the list
    the lines are added to."""
    lines = []

    def read():
        for raw in stream:
            lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    return reader, lines


def parse_protocol(lines):
    """Splits a stream's lines into protocol messages and other lines, each with its
    place in the stream."""
    protocol = []
    printed = []
    for at, line in enumerate(lines):
        try:
            message = json.loads(line)
        except ValueError:
            message = None
        if isinstance(message, dict):
            protocol.append((at, message))
        else:
            printed.append((at, line))
    return protocol, printed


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

    def test_a_batch_written_before_any_answer_is_read_is_taken_whole_and_every_answer_comes_in_order(self):
        # The client writes the whole batch and ends its input before it reads a line, so
        # every answer is still unread when the exit begins; a client that reads late
        # starts only once the program is on its way out.
        for on_stdout, read_late in ((False, False), (False, True), (True, False)):
            with self.subTest(protocol_on_stdout=on_stdout, read_late=read_late), \
                    Harness(protocol_on_stdout=on_stdout, read_protocol=False) as h:
                data, expected = greet_batch(BATCH)

                def write_all():
                    h.send_bytes(data)
                    h.close_stdin()

                writer = threading.Thread(target=write_all, daemon=True)
                writer.start()
                writer.join(HANG_BOUND)
                self.assertFalse(writer.is_alive(), "the program stopped taking calls while its answers were unread")
                if read_late:
                    h.wait_stdout("[SHUTDOWN] Exiting...")
                reader, lines = read_to_end(h.protocol_stream())
                self.assertEqual(h.wait(HANG_BOUND), 0)
                reader.join(HANG_BOUND)
                self.assertFalse(reader.is_alive(), "the protocol's stream was not closed at the exit")

                protocol, printed = parse_protocol(lines)
                self.assertEqual([message for _, message in protocol if "event" not in message], expected)
                if on_stdout:
                    # The program's own lines keep their place: its exit began after the
                    # last call was answered.
                    self.assertEqual([text for _, text in printed if text.startswith("[SHUTDOWN]")][:1],
                                     ["[SHUTDOWN] Exit requested, starting cleanup..."])
                    self.assertIn("[SHUTDOWN] Exiting...", [text for _, text in printed])
                    last_answer = max(at for at, message in protocol if "id" in message)
                    exit_begins = next(at for at, text in printed if text.startswith("[SHUTDOWN]"))
                    self.assertGreater(exit_begins, last_answer)


if __name__ == "__main__":
    unittest.main()


F_SETPIPE_SZ = 1031
F_GETPIPE_SZ = 1032


class AnswerPipe(unittest.TestCase):
    def test_the_answer_pipe_grows_so_a_large_answer_leaves_in_one_write(self):
        # What this system lets a pipe grow to; the program asks for a mebibyte at most.
        probe_read, probe_write = os.pipe()
        try:
            reachable = 0
            for size in (1 << 20, 1 << 19, 1 << 18, 1 << 17):
                try:
                    reachable = fcntl.fcntl(probe_write, F_SETPIPE_SZ, size)
                    break
                except OSError:
                    continue
        finally:
            os.close(probe_read)
            os.close(probe_write)
        if reachable <= 1 << 16:
            self.skipTest("this system lets no pipe grow past 64 KiB")
        with Harness() as h:
            h.call("greet", {"name": "first"})
            self.assertEqual(fcntl.fcntl(h.protocol_stream().fileno(), F_GETPIPE_SZ), reachable)
            # A few hundred kilobytes, the size of a body's piece written as numbers,
            # comes whole and in order.
            name = "x" * (400 * 1024)
            self.assertIn(name, h.call("greet", {"name": name}))
            self.assertEqual(h.finish(), 0)
