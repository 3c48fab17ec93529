"""The bridge check's reading of what the board's run printed."""

import subprocess
import unittest

from guests import bridge_check, sysfs_check
from guests.monitor import INPUT, LOW


class Output(unittest.TestCase):
    def test_the_chip_the_answers_and_the_held_lines_refusal(self):
        output = ("held /run/board/job.sh: line 1: printf: write error: Device or resource busy\n"
                  "chip 0 54 pinctrl-bcm2835\n"
                  "answer ok\n"
                  "answer bash: line 1: /sys/class/gpio/gpio17/value: No such file or directory\n"
                  "answer bash: line 1: printf: write error: Invalid argument\n")
        self.assertEqual(bridge_check.parse(output),
                         ("0 54 pinctrl-bcm2835", ["ok", "ENOENT", "EINVAL"], "EBUSY", None))

    def test_a_missing_refusal_reads_ok_and_missing_lines_none(self):
        self.assertEqual(bridge_check.parse("held \n"), (None, [], "ok", None))
        self.assertEqual(bridge_check.parse(""), (None, [], None, None))

    def test_the_system_wide_runs_end(self):
        self.assertEqual(bridge_check.parse("chip 0 58 pinctrl-bcm2711\nanswer ok\nended 0 0 2\n"),
                         ("0 58 pinctrl-bcm2711", ["ok"], None, "0 0 2"))

    def test_the_chip_folders_links(self):
        output = ("chip 0 54 pinctrl-bcm2835\n"
                  "links /sys/devices/platform/soc/3f200000.gpio /sys/class/gpio\nanswer ok\n")
        self.assertEqual(bridge_check.links(output),
                         "/sys/devices/platform/soc/3f200000.gpio /sys/class/gpio")
        self.assertIsNone(bridge_check.links("chip 0 54 pinctrl-bcm2835\n"))


class Numberings(unittest.TestCase):
    def test_the_chip_folders_listed(self):
        output = "folder 0 54 pinctrl-bcm2835\nchip 512 54 pinctrl-bcm2835\nfolder 512 54 x y\n"
        self.assertEqual(bridge_check.folders(output), ["0 54 pinctrl-bcm2835", "512 54 x y"])

    def test_one_line_by_both_numbers_ends_as_it_began(self):
        for keeps in (False, True):
            writes = bridge_check.numberings(512, LOW, keeps)
            # Each number's export is refused while the other holds the line.
            self.assertEqual([(w.value, w.answer) for w in writes if w.answer == "EBUSY"],
                             [("17", "EBUSY"), ("529", "EBUSY")])
            self.assertEqual(writes[-1].state, INPUT if not keeps else LOW)
            script = bridge_check.bridge_script("/b", writes, 529, "/sys/class/gpio/gpiochip512",
                                                529, "numberings")
            subprocess.run(["bash", "-n", "-c", script], check=True)
            self.assertIn("board-levels numberings-14", script)


class BoardChecks(unittest.TestCase):
    OUTPUT = ("check off 1\n"
              "check-line off Not ready. Line 17 here is not the header's GPIO 17: ...\n"
              "check-line off To do: Turn on the bridge, which numbers it from 0:\n"
              "check on 0\n"
              "check-line on Ready. A write of 17 ...\n")

    def test_each_checks_status_and_text(self):
        checks = bridge_check.parse_board_checks(self.OUTPUT)
        self.assertEqual(checks["off"][0], 1)
        self.assertTrue(checks["off"][1].startswith("Not ready."))
        self.assertEqual(checks["on"], (0, "Ready. A write of 17 ...\n"))

    def test_they_agree_only_off_then_on(self):
        report = []
        self.assertTrue(bridge_check.board_checks_agree(
            bridge_check.parse_board_checks(self.OUTPUT), report.append))
        ready_before = self.OUTPUT.replace("check off 1", "check off 0")
        self.assertFalse(bridge_check.board_checks_agree(
            bridge_check.parse_board_checks(ready_before), report.append))
        self.assertFalse(bridge_check.board_checks_agree({}, report.append))


class Script(unittest.TestCase):
    def test_the_script_is_bash(self):
        script = bridge_check.bridge_script("/a path/corvane-bridge", sysfs_check.writes(0)[:-1],
                                            475)
        subprocess.run(["bash", "-n", "-c", script], check=True)
        self.assertIn("'/a path/corvane-bridge' --run", script)

    def test_the_system_wide_script_is_bash(self):
        script = bridge_check.system_wide_script("/a path/corvane-bridge",
                                                 sysfs_check.writes(0)[:-1])
        subprocess.run(["bash", "-n", "-c", script], check=True)
        self.assertIn("'/a path/corvane-bridge' --gpio-group 0 /sys/class/gpio &", script)
        # The pin is read once the stopped bridge has let go.
        self.assertLess(script.index("wait $bridge"), script.index("board-levels stopped"))


if __name__ == "__main__":
    unittest.main()
