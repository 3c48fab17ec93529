"""The boards' readout of line 17, as the simulated board writes it and a guest's reader does."""

import unittest

from desktop_harness.boards import LineState, parse_readout


class Readout(unittest.TestCase):
    def test_line_state_from_a_readout(self):
        cases = [
            ("gpio17 exported=1 direction=out level=1", LineState(True, "out", 1)),
            ("gpio17 exported=1 direction=in level=0", LineState(True, "in", 0)),
            # Direction and level mean nothing while the line is not exported.
            ("gpio17 exported=0 direction=out level=1", LineState(False)),
            ("gpio4 exported=1 direction=out level=1\ngpio17 exported=1 direction=in level=1",
             LineState(True, "in", 1)),
            ("gpio4 exported=1 direction=out level=1", LineState(False)),
            ("", LineState(False)),
            ("gpio17 exported=1 direction=out", LineState(True, "out", 0)),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(parse_readout(text), expected)
        self.assertEqual(parse_readout("gpio529 exported=1 direction=out level=1", line=529),
                         LineState(True, "out", 1))


if __name__ == "__main__":
    unittest.main()
