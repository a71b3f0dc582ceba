"""What the harness does with lines it must not trust: hostile nesting, an id that is
no id, and bytes a strict reader refuses. Each such line is answered with an error and
the program goes on answering."""

import json
import unittest

from harness import Harness

UNREADABLE = {"id": None, "err": "the harness line is not a JSON object"}
INVALID_ID = {"id": None, "err": "\"id\" must be a number or a text"}


def nested(depth, inner="1"):
    return "[" * depth + inner + "]" * depth


class HostileLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness()

    @classmethod
    def tearDownClass(cls):
        cls.h.__exit__(None, None, None)

    def answers(self, text):
        data = text if isinstance(text, bytes) else text.encode()
        return self.h.answers_to_bytes(data + b"\n")

    def test_deep_nesting_in_the_id_or_the_arguments_is_refused_and_the_program_goes_on(self):
        # A call whose id comes first is refused under that id, so its caller is not
        # left waiting; without a readable id the refusal carries null.
        cases = [
            ("id", '{"id":%s,"cmd":"greet","args":{"name":"x"}}' % nested(100000), UNREADABLE),
            ("args", '{"id":1,"cmd":"greet","args":{"name":%s}}' % nested(100000),
             {"id": 1, "err": "recursion limit exceeded at line 1 column 163"}),
            ("payload", '{"id":2,"ctl":"emit","event":"e","payload":%s}' % nested(100000),
             {"id": 2, "err": "recursion limit exceeded at line 1 column 170"}),
            ("just past the limit", '{"id":"three","cmd":"greet","args":{"name":%s}}' % nested(126),
             {"id": "three", "err": "recursion limit exceeded at line 1 column 169"}),
            ("id not first", '{"cmd":"greet","id":4,"args":{"name":%s}}' % nested(100000), UNREADABLE),
        ]
        for name, line, answer in cases:
            with self.subTest(name):
                self.assertEqual(self.answers(line), [answer])
        self.assertIn("Ada", self.h.call("greet", {"name": "Ada"}))

    def test_nesting_within_the_limit_still_reaches_the_command(self):
        answers = self.answers('{"id":"inside","cmd":"greet","args":{"name":%s}}' % nested(100))
        self.assertEqual(len(answers), 1, answers)
        self.assertEqual(answers[0]["id"], "inside")
        self.assertIn("invalid args `name`", answers[0]["err"])

    def test_an_id_that_is_neither_a_number_nor_a_text_is_refused(self):
        for id_text in ("null", "true", "[1]", '{"a":1}'):
            with self.subTest(id_text):
                self.assertEqual(self.answers('{"id":%s,"cmd":"greet","args":{"name":"x"}}' % id_text),
                                 [INVALID_ID])
        # Numbers and texts come back as they went.
        for call_id in (7, -3, 2.5, "seven"):
            with self.subTest(call_id):
                answers = self.answers(json.dumps({"id": call_id, "ctl": "window", "label": "main"}))
                self.assertEqual([a["id"] for a in answers], [call_id])

    def test_a_duplicate_member_a_byte_order_mark_or_a_nul_is_refused(self):
        cases = [
            ("duplicate id", b'{"id":1,"id":2,"ctl":"window"}'),
            ("duplicate member", b'{"id":1,"ctl":"window","label":"main","label":"other"}'),
            ("duplicate inside arguments", b'{"id":1,"cmd":"greet","args":{"name":"a","name":"b"}}'),
            ("byte-order mark", b'\xef\xbb\xbf{"id":1,"ctl":"window"}'),
            ("trailing NUL", b'{"id":1,"ctl":"window"}\x00'),
        ]
        for name, line in cases:
            with self.subTest(name):
                self.assertEqual(self.answers(line), [UNREADABLE])

    def test_the_end_of_input_still_ends_the_program_after_refused_lines(self):
        with Harness() as h:
            h.send_bytes(b'{"id":%s,"ctl":"window"}\n' % nested(100000).encode())
            self.assertEqual(h.finish(), 0)


if __name__ == "__main__":
    unittest.main()
