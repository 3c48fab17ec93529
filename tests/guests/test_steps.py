"""Steps under a bound: a time-out or a signal ends everything a step started."""

import os
import signal
import tempfile
import threading
import time
import unittest

from guests import steps

# A step that leaves a child behind in its group and notes the child's process id.
STEP = 'sleep 60 & echo $! > "$1"; wait'


class RunTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.pid_file = os.path.join(scratch.name, "pid")

    def assert_child_gone(self):
        with open(self.pid_file) as file:
            pid = int(file.read())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{pid}/stat") as stat:
                    # Ended, and left for its new parent to reap.
                    if stat.read().rpartition(")")[2].split()[0] == "Z":
                        return
            except FileNotFoundError:
                return
            time.sleep(0.05)
        self.fail(f"the step's child {pid} still runs")

    def start_step(self, timeout):
        return lambda: steps.run(["sh", "-c", STEP, "step", self.pid_file], timeout)

    def test_a_time_out_ends_the_whole_step(self):
        with self.assertRaisesRegex(steps.TimedOut, "no end within 1 s"):
            self.start_step(1)()
        self.assert_child_gone()

    def test_a_signal_to_the_tool_ends_the_whole_step(self):
        for signum, exception in ((signal.SIGINT, KeyboardInterrupt),
                                  (signal.SIGTERM, steps.Interrupted)):
            with self.subTest(signal.Signals(signum).name):
                steps.stop_on_signals()
                self.addCleanup(signal.signal, signal.SIGTERM, signal.SIG_DFL)
                self.addCleanup(signal.signal, signal.SIGHUP, signal.SIG_DFL)
                timer = threading.Timer(1, os.kill, (os.getpid(), signum))
                timer.start()
                with self.assertRaises(exception):
                    self.start_step(60)()
                self.assert_child_gone()

    def test_a_step_beside_others_is_bounded_and_stopped_whole(self):
        started = steps.Started(["sh", "-c", STEP, "step", self.pid_file])
        self.assertIsNone(started.wait(1))
        self.assert_child_gone()
        os.remove(self.pid_file)
        started = steps.Started(["sh", "-c", STEP, "step", self.pid_file])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (
                os.path.exists(self.pid_file) and os.path.getsize(self.pid_file)):
            time.sleep(0.05)
        started.stop()
        self.assert_child_gone()
        self.assertEqual(steps.Started(["sh", "-c", "exit 3"]).wait(10), 3)

    def test_a_failed_step_names_itself(self):
        with self.assertRaisesRegex(steps.Failure, "the probe failed with status 3"):
            steps.run(["sh", "-c", "exit 3"], 10, what="the probe")
        self.assertEqual(steps.run(["sh", "-c", "exit 3"], 10, check=False).returncode, 3)


if __name__ == "__main__":
    unittest.main()
