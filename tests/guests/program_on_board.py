"""The program's own run on a board's real chip, inside the board (run-on-board takes it along):
by default the end-to-end row of a board without a line 17, since the kernel numbers the header's
chip from its base, so that the export of "17" is refused, and nothing is driven; run under the
bridge (corvane-bridge --run), whose chip starts at 0, the row normal-run. The chip is the board's
own: nothing prepares it; the line's state is what its sysfs files show.

    run guests.program_on_board --program P --artifacts DIR [--row ROW]

Exit status: 0 when the row passed, 1 when not, 77 when it could not run here."""

import argparse
import json
import os
import subprocess
import sys

# An emulated board takes up to a minute for the program's first start, as the arm guests do.
os.environ.setdefault("CORVANE_E2E_TIMEOUT_SCALE", "10")

from desktop_harness.boards import SysfsBoard  # noqa: E402
from desktop_harness.harness import Suite, run_table  # noqa: E402
from desktop_harness.waiting import HarnessError  # noqa: E402
from e2e import e2e, scenarios  # noqa: E402

# The row of a board without a line 17 (the chip module's base=512 in the virt guests is what the
# board's own numbering does), and the row through the bridge.
ROWS = ("numbered-from-512", "normal-run")
# What board-init leaves for a script that wants the host to read the pins' levels.
BOARD_LEVELS = "/run/board/board-levels"


class Readings:
    """The line's state as its sysfs files show it, and the host asked to read the pins' levels
    from the SoC at each check, the truth that neither the kernel nor the program reports."""

    def __init__(self):
        self.files = SysfsBoard()
        self.count = 0

    def __call__(self):
        self.count += 1
        if os.path.exists(BOARD_LEVELS):
            subprocess.run([BOARD_LEVELS, f"check-{self.count}"], check=True, timeout=60)
        return self.files.line_state()


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--row", choices=ROWS, default=ROWS[0])
    options = parser.parse_args(argv)
    reason = e2e.prepare_to_run("sysfs", None, None)
    if reason:
        print(f"SKIP: {reason}")
        return 77
    board = SysfsBoard(read_state=Readings(), prepare=lambda setup: None)
    try:
        with Suite([options.program], board, options.artifacts) as suite:
            outcomes = run_table(suite, scenarios.by_name([options.row]),
                                 report=lambda line: print(line, flush=True))
        for outcome in outcomes:
            print(json.dumps(outcome.as_json()), flush=True)
    except HarnessError as error:
        print(f"program-on-board: the session could not be set up: {error}", file=sys.stderr)
        return 1
    return 1 if any(outcome.status != "passed" for outcome in outcomes) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
