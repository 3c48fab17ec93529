"""The program check's reading of the levels at the row's checks."""

import unittest

from guests import program_check


class Changes(unittest.TestCase):
    def test_a_level_read_again_counts_once(self):
        for levels, expected in (((0, 0, 1, 1, 0, 0, 0, 0), (0, 1, 0)), ((0, 1, 0), (0, 1, 0)),
                                 ((0, 0, 0), (0,)), ((0, 1, 1), (0, 1)), ((), ())):
            with self.subTest(levels=levels):
                self.assertEqual(program_check.changes(levels), expected)


if __name__ == "__main__":
    unittest.main()
