"""The sysfs check's reading of the board's answers, and the steps it expects on each base."""

import unittest

from guests import sysfs_check
from guests.board import Result


class Answers(unittest.TestCase):
    def test_bashs_write_errors_give_the_errno(self):
        for status, stderr, expected in (
                (0, b"", "ok"),
                (1, b"/run/raspi/job.sh: line 2: printf: write error: Invalid argument\n",
                 "EINVAL"),
                (1, b"bash: line 2: printf: write error: Device or resource busy\n", "EBUSY"),
                (1, b"/run/raspi/job.sh: line 2: /sys/class/gpio/gpio475/value: No such file or "
                    b"directory\n", "ENOENT"),
                (1, b"something else\n", "something else"),
                (2, b"", "status 2")):
            with self.subTest(stderr=stderr):
                self.assertEqual(sysfs_check.answer(Result(status, b"", stderr)), expected)

    def test_the_chips_listing(self):
        listing = "450 8 raspberrypi-exp-gpio\n458 54 pinctrl-bcm2835\n0 32 a label with blanks\n"
        self.assertEqual(sysfs_check.chips(listing), {"raspberrypi-exp-gpio": (450, 8),
                                                "pinctrl-bcm2835": (458, 54),
                                                "a label with blanks": (0, 32)})


class Writes(unittest.TestCase):
    def test_the_line_is_the_bases_17th_and_17_itself_is_there_only_at_base_0(self):
        for base, number, export_17 in ((458, "475", "EINVAL"), (512, "529", "EINVAL"),
                                        (0, "17", "ok")):
            with self.subTest(base=base):
                writes = sysfs_check.writes(base)
                self.assertEqual(writes[0].value, number)
                self.assertEqual(writes[-1].answer, export_17)
                self.assertEqual([write.level for write in writes], [0, 0, 1, 0, 0, 0])


if __name__ == "__main__":
    unittest.main()
