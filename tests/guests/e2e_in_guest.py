"""The end-to-end scenarios on the kernel's own GPIO sysfs code, run in the guest (run-in-guest):
the rows of the end-to-end table that watch line 17, each on a fresh chip (the chip module loaded
again, with hold=17 where the row wants the line held by another user of the chip, and base=N
where it wants the chip numbered from N), with the line's state read from the chip module's own
masks rather than from the sysfs files under test.

Exit status: 0 when every row passed, 1 when one failed, 2 on a usage error, 77 when nothing could
run here (the reason is printed)."""

import argparse
import json
import os
import subprocess
import sys
import time

# Under software emulation the program takes 6 to 25 s to show its window, against a fraction of
# a second on the host, depending on how busy the host is; an arm machine, emulated instruction
# by instruction, takes up to 60 s for its first start on a busy host, when nothing of the
# toolkit has been read from the shared root yet. The harness reads it at each wait.
os.environ.setdefault("CORVANE_E2E_TIMEOUT_SCALE",
                      "5" if os.uname().machine == "x86_64" else "10")

from desktop_harness.boards import GPIO_DIR, LINE, LineState, SysfsBoard  # noqa: E402
from desktop_harness.harness import Suite, run_table  # noqa: E402
from desktop_harness.steps import Line, Pause  # noqa: E402
from desktop_harness.waiting import HarnessError, scaled, wait_for  # noqa: E402
from e2e import e2e, scenarios  # noqa: E402

MODULE = "corvane_gpio"
# run-in-guest's guest leaves a copy of the module here, for loading it again.
MODULE_FILE = "/run/corvane/corvane_gpio.ko"
PARAMETERS = f"/sys/module/{MODULE}/parameters"
SKIP = 77


def kernel_rows(names=()):
    """The rows that watch line 17: those that say something about the kernel's side. Unknown
    names are a KeyError."""
    rows = scenarios.by_name(names) if names else scenarios.SCENARIOS
    return [row for row in rows if any(isinstance(step, Line) for step in row.steps)]


class Chip:
    """The chip module: loaded afresh for a scenario, its masks and its events read."""

    _setup_events = 0

    def load(self, hold=(), base=0):
        if os.path.isdir(f"/sys/module/{MODULE}"):
            self._run(["rmmod", MODULE])
        options = [f"hold={','.join(str(line) for line in hold)}"] if hold else []
        options += [f"base={base}"] if base else []
        self._run(["insmod", MODULE_FILE, *options])
        wait_for(f"the chip's gpiochip{base}", lambda: os.path.isdir(f"{GPIO_DIR}/gpiochip{base}"),
                 5)

    @staticmethod
    def _run(argv):
        try:
            result = subprocess.run(argv, capture_output=True, text=True, timeout=scaled(10))
        except (OSError, subprocess.TimeoutExpired) as error:
            raise HarnessError(f"{' '.join(argv)}: {error}") from error
        if result.returncode != 0:
            raise HarnessError(f"{' '.join(argv)} failed with status {result.returncode}: "
                               f"{result.stderr.strip()}")

    @staticmethod
    def bit(mask, line=LINE):
        try:
            with open(f"{PARAMETERS}/{mask}") as file:
                return (int(file.read(), 16) >> line) & 1
        except (OSError, ValueError) as error:
            raise HarnessError(f"cannot read the chip's mask {mask}: {error}") from error

    def line_state(self):
        """Exported is what sysfs shows (a gpio17 directory); the direction and level are the
        chip's own, which sysfs shows only through the code under test."""
        exported = os.path.isdir(f"{GPIO_DIR}/gpio{LINE}")
        if not exported:
            return LineState(False)
        if not self.bit("requested"):
            raise HarnessError(f"sysfs shows gpio{LINE}, but the chip has not been asked for it")
        return LineState(True, "out" if self.bit("outputs") else "in", self.bit("levels"))

    def events(self):
        """What reached the chip since it was loaded: (seconds, what, line, level or None), with
        the clock of time.monotonic."""
        try:
            with open(f"{PARAMETERS}/events") as file:
                text = file.read()
        except OSError as error:
            raise HarnessError(f"cannot read the chip's events: {error}") from error
        found = []
        for record in text.splitlines():
            nanoseconds, what, line, *level = record.split()
            found.append((int(nanoseconds) / 1e9, what, int(line),
                          int(level[0]) if level else None))
        return found

    def check_pauses(self):
        """Every request of the line is followed by its direction no sooner than the program's
        pause after the export's write."""
        pending = None
        for seconds, what, line, _ in self.events()[self._setup_events:]:
            if line != LINE:
                continue
            if what == "request":
                pending = seconds
            elif what in ("input", "output") and pending is not None:
                if seconds - pending < Pause.MINIMUM_SECONDS:
                    raise HarnessError(f"the chip saw line {LINE}'s direction set "
                                       f"{seconds - pending:.3f} s after its request, not a "
                                       f"full {Pause.MINIMUM_SECONDS:g} s")
                pending = None

    def prepare(self, setup):
        """A fresh chip for every row, as the simulated board is fresh for every row."""
        self.load(hold=[LINE] if setup.held else [], base=setup.base)
        if setup.exported:
            with open(f"{GPIO_DIR}/export", "w") as file:
                file.write(str(LINE))
        self._setup_events = len(self.events())

    def release(self, _setup):
        self.check_pauses()


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the program's command line (CORVANE_PROGRAM wins)")
    parser.add_argument("--artifacts", required=True,
                        help="where a failing row's screenshot and records are kept")
    parser.add_argument("--outcomes", help="write every row's outcome and observations (JSON)")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run this row only (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the rows and stop")
    return parser.parse_args(argv)


def main(argv):
    options = parse_arguments(argv)
    try:
        rows = kernel_rows(options.only)
    except KeyError as error:
        print(f"e2e_in_guest: {error.args[0]}", file=sys.stderr)
        return 2
    if options.list:
        for row in rows:
            print(row.name)
        return 0
    if not os.path.exists(MODULE_FILE) or not os.path.isdir(PARAMETERS):
        print(f"SKIP: no chip module here ({MODULE_FILE}): run this in run-in-guest")
        return SKIP
    reason = e2e.prepare_to_run("sysfs", None, None)
    if reason:
        print(f"SKIP: {reason}")
        return SKIP

    program = e2e.program_command(options.program)
    chip = Chip()
    board = SysfsBoard(read_state=chip.line_state, prepare=chip.prepare, release=chip.release)
    started = time.monotonic()
    print(f"e2e_in_guest: {' '.join(program)} on {os.uname().release}, {len(rows)} scenarios",
          flush=True)
    try:
        with Suite(program, board, options.artifacts) as suite:
            outcomes = run_table(suite, rows, report=lambda line: print(line, flush=True))
    except HarnessError as error:
        print(f"e2e_in_guest: the session could not be set up: {error}", file=sys.stderr)
        return 1
    if options.outcomes:
        with open(options.outcomes, "w") as file:
            json.dump([outcome.as_json() for outcome in outcomes], file, indent=1)
    failed = sum(outcome.status == "failed" for outcome in outcomes)
    print(f"e2e_in_guest: {len(outcomes) - failed} of {len(outcomes)} passed in "
          f"{time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
