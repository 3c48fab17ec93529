"""The differential check's own parts: the rows shared between the guests, the two runs it
starts, and the verdict on what both sides saw."""

import contextlib
import io
import os
import tempfile
import unittest
from types import SimpleNamespace

from guests import e2e_differential, steps


def outcome(name, board, status="passed", record=(), message=""):
    return {"name": name, "board": board, "status": status, "message": message,
            "record": [dict(entry) for entry in record]}


class PartsTest(unittest.TestCase):
    def test_every_row_in_exactly_one_part_by_its_name_alone(self):
        rows = [row.name for row in e2e_differential.kernel_rows()]
        self.assertIn("normal-run", rows)
        parts = [[name for name in rows if e2e_differential.in_part(name, part, 2)]
                 for part in (1, 2)]
        self.assertEqual(sorted(parts[0] + parts[1]), sorted(rows))
        self.assertTrue(parts[0] and parts[1])
        # A row of another name leaves the others where they were.
        self.assertEqual([e2e_differential.in_part(name, 1, 2) for name in rows],
                         [e2e_differential.in_part(name, 1, 2) for name in rows + ["new-row"]][
                             :len(rows)])

    def test_a_bad_part_or_row_is_a_usage_error(self):
        for argv in (["--part", "3/2"], ["--part", "x"], ["--only", "no-such-row"]):
            with self.subTest(argv), contextlib.redirect_stderr(io.StringIO()) as stderr:
                self.assertEqual(e2e_differential.main(argv), 2)
                self.assertTrue(stderr.getvalue().startswith("e2e-differential: "))


class SidesTest(unittest.TestCase):
    def test_both_runs_of_the_same_rows(self):
        options = e2e_differential.parse_arguments([
            "--arch", "arm64", "--release", "trixie", "--program", "/b/Corvane",
            "--simulated-program", "qemu /b/Corvane", "--board-program", "/b/corvane-bridge",
            "--timeout", "300"])
        rows = e2e_differential.kernel_rows(["normal-run", "held-elsewhere"])
        with tempfile.TemporaryDirectory() as work:
            simulated, kernel = e2e_differential.sides(options, rows, work)
            only = ["--only", "normal-run", "--only", "held-elsewhere"]
            self.assertEqual(simulated.argv, [
                steps.LAUNCHER, "e2e.e2e", "--board", "simulated", "--program", "qemu /b/Corvane",
                "--board-program", "/b/corvane-bridge", *only,
                "--outcomes", os.path.join(work, "simulated.json"),
                "--artifacts", os.path.join(work, "simulated-artifacts")])
            self.assertEqual(kernel.argv, [
                os.path.join(steps.KERNEL_TESTS, "run-in-guest"), "--release", "trixie", "--arch",
                "arm64", "--memory", "768", "--timeout", "300", "--writable", work, "--",
                steps.LAUNCHER, "guests.e2e_in_guest", "--program", "/b/Corvane", *only,
                "--outcomes", os.path.join(work, "kernel.json"),
                "--artifacts", os.path.join(work, "kernel-artifacts")])
            self.assertIn("CORVANE_E2E_TIMEOUT_SCALE", simulated.env)
            # A side's run: its output, its outcomes, its status.
            side = e2e_differential.Side("probe", ["sh", "-c", 'echo SKIP: no display; '
                                                   'echo "[]" > "$2"; exit 77', "sh"], work)
            side.start()
            side.wait(30)
            self.assertEqual((side.status, side.skip_reason(), side.read_outcomes()),
                             (steps.SKIP_STATUS, "no display", []))
        self.assertEqual(e2e_differential.parse_arguments([]).release,
                         e2e_differential.machines.default_release())


class CheckTest(unittest.TestCase):
    rows = [SimpleNamespace(name="normal-run"), SimpleNamespace(name="user-held")]
    states = [{"log": ["LogMemo"]}, {"line": "out 0"}]

    def test_agreeing_passes_are_no_failure(self):
        simulated = [outcome(row.name, "simulated", record=self.states) for row in self.rows]
        kernel = [outcome(row.name, "sysfs", record=self.states) for row in self.rows]
        self.assertEqual(e2e_differential.check(self.rows, kernel, simulated), [])

    def test_a_missing_a_failed_and_a_differing_row_each_named(self):
        simulated = [outcome("normal-run", "simulated", record=self.states),
                     outcome("user-held", "simulated", status="failed", record=self.states,
                             message="the log did not come\nwithin 5 s")]
        kernel = [outcome("user-held", "sysfs", record=[self.states[0], {"line": "out 1"}])]
        found = e2e_differential.check(self.rows, kernel, simulated)
        self.assertEqual(found[0], "normal-run: no outcome from the kernel run")
        paragraph = found[1].splitlines()
        self.assertEqual(paragraph[:3], [
            "user-held: failed on simulated, passed on sysfs",
            "user-held: observation 2 was {'line': 'out 0'} on simulated, {'line': 'out 1'} on "
            "sysfs",
            "user-held: failed on the simulated side"])
        self.assertIn("    failed on the simulated board: the log did not come", paragraph)
        self.assertIn('      {"line": "out 1"}', paragraph)
        self.assertEqual(len(found), 2)


if __name__ == "__main__":
    unittest.main()
