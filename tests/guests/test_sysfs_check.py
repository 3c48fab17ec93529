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

    def test_a_let_go_pin_is_an_input_unless_the_driver_keeps_outputs(self):
        steps = [(write.path.rsplit("/", 1)[-1], write.value) for write in sysfs_check.writes(512)]
        self.assertEqual(steps, [("export", "529"), ("direction", "out"), ("value", "1"),
                                 ("value", "0"), ("unexport", "529"), ("export", "529"),
                                 ("direction", "out"), ("value", "1"), ("unexport", "529"),
                                 ("export", "529"), ("direction", "out"), ("unexport", "529"),
                                 ("export", "17")])
        low, high = "output, low", "output, high"
        for keeps, states in (
                (False, ["input", low, high, low, "input", "input", low, high, "input", "input",
                         low, "input", "input"]),
                # Let go while high, the pin stays high until the next "out" drives it low.
                (True, ["input", low, high, low, low, low, low, high, high, high, low, low,
                        low])):
            with self.subTest(keeps_outputs=keeps):
                self.assertEqual([write.state for write in sysfs_check.writes(512, keeps)],
                                 states)
        # A later run starts where an earlier one left a kept pin.
        self.assertEqual(sysfs_check.writes(0, True, low)[0].state, low)


if __name__ == "__main__":
    unittest.main()
