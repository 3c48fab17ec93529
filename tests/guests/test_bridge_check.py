"""The bridge check's reading of what the board's run printed."""

import subprocess
import unittest

from guests import bridge_check, sysfs_check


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


if __name__ == "__main__":
    unittest.main()
