"""The unmodified program's normal run on an emulated board (board.py), under Xvfb and openbox in
the guest, driven by the desktop harness (program-on-board), with the pin's function and level
read from the SoC at each of the row's checks of the line: first through the bridge over the
board's real chip (corvane-bridge --run), the row normal-run (first focus, tick, clear, close: the
log "LogMemo 2 0 3 0 1 0 1 0 2 0", line 17 an output low, high, low, and an input after the
close, as the board's driver leaves a released line), then on the kernel's own sysfs, the row
numbered-from-512 (the export of "17" refused: "LogMemo -1 0 -1 -1 ...", line 17 an input
throughout).

    program-check [--cell C] [--bridge B] [--verbose]

(C a cell of the table's on a board, the default board on the machine's own release unless
given; B the bridge built for the board's architecture, build-ARCH/corvane-bridge unless given;
the program is build-ARCH/Corvane.)
Takes about two minutes a row, most of it the desktop's first start under emulation.
Exits 0 when both rows pass with those levels, 1 when not, 77 when the board, the bridge or the
program cannot be had here, 125 when the harness failed."""

import os

from . import board, bridge_check, steps
from .monitor import HIGH, INPUT, LOW

TREE = os.path.dirname(os.path.dirname(steps.HERE))
# Each row's pin at its checks of the line, in order, a state read again at the next check counted
# once: the harness reads the line as often as a check takes to settle.
ROWS = (("normal-run", True, (LOW, HIGH, LOW, INPUT)), ("numbered-from-512", False, (INPUT,)))
ROW_LIMIT = 600


def files(cell, options):
    taken = bridge_check.files(cell, options)
    if isinstance(taken, str):
        return taken
    program = os.path.join(TREE, f"build-{cell.arch}", "Corvane")
    if not os.path.exists(program):
        return f"no {program} (scripts/test-arch {cell.arch} makes it)"
    options["--program"] = program
    return (*taken, program, *(os.path.join(TREE, folder) for folder in
                               ("tests/guests", "tests/e2e", "tests/kernel/tables",
                                "tools/desktop-harness")))


def changes(states):
    """The states with each run of the same one counted once: (0, 0, 1, 1, 0) gives (0, 1, 0)."""
    return tuple(state for index, state in enumerate(states) if index == 0
                 or state != states[index - 1])


def check(cell, on_board, options, report):
    good = True
    for row, bridged, states in ROWS:
        command = [steps.LAUNCHER, "guests.program_on_board", "--program", options["--program"],
                   "--artifacts", f"/tmp/{row}", "--row", row]
        if bridged:
            command = [options["--bridge"], "--run", "--", *command]
        on_board.readings.clear()
        result = on_board.run(command, ROW_LIMIT)
        report(f"{row} ({'through the bridge' if bridged else 'on the kernel sysfs'}): "
               f"status {result.status}")
        report(result.stdout.decode(errors="replace").rstrip())
        if result.status != 0:
            report(result.stderr.decode(errors="replace").rstrip())
        seen = changes([reading.state for _, reading in on_board.readings])
        for name, reading in on_board.readings:
            report(f"  at {name}: {reading}")
        agrees = result.status == 0 and seen == states
        report(f"{'' if agrees else '! '}{row}: line 17 at the checks {seen}, expected {states}")
        good = good and agrees
    return good


def main(argv):
    return board.check_main("program-check", argv, check, files, extra=("--bridge",))
