"""The unmodified program's normal run on an emulated board (board.py), under Xvfb and openbox in
the guest, driven by the desktop harness (program-on-board), with GPLEV0 read from the SoC at each
of the row's checks of the line: first through the bridge over the board's real chip
(corvane-bridge --run), the row normal-run (first focus, tick, clear, close: the log
"LogMemo 2 0 3 0 1 0 1 0 2 0", line 17 at 0, 1, 0, and still 0 after the close), then on the
kernel's own sysfs, the row numbered-from-512 (the export of "17" refused: "LogMemo -1 0 -1 -1
...", line 17 at 0 throughout).

    program-check [--cell C] [--bridge B] [--verbose]

(C a cell of the table's on a board, raspi3b_bookworm unless given; B the bridge built for the
board's architecture, build-ARCH/corvane-bridge unless given; the program is build-ARCH/Corvane.)
Takes about two minutes a row, most of it the desktop's first start under emulation.
Exits 0 when both rows pass with those levels, 1 when not, 77 when the board, the bridge or the
program cannot be had here, 125 when the harness failed."""

import os

from . import board, bridge_check, monitor, steps
from .sysfs_check import LINE

TREE = os.path.dirname(os.path.dirname(steps.HERE))
# Each row's levels of line 17 at its checks of the line, in order, a level read again at the next
# check counted once: the harness reads the line as often as a check takes to settle.
ROWS = (("normal-run", True, (0, 1, 0)), ("numbered-from-512", False, (0,)))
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


def changes(levels):
    """The levels with each run of the same level counted once: (0, 0, 1, 1, 0) gives (0, 1, 0)."""
    return tuple(level for index, level in enumerate(levels) if index == 0
                 or level != levels[index - 1])


def check(cell, on_board, options, report):
    good = True
    for row, bridged, levels in ROWS:
        command = [os.path.join(TREE, "tests/guests/program-on-board"), "--program",
                   options["--program"], "--artifacts", f"/tmp/{row}", "--row", row]
        if bridged:
            command = [options["--bridge"], "--run", "--", *command]
        on_board.readings.clear()
        result = on_board.run(command, ROW_LIMIT)
        report(f"{row} ({'through the bridge' if bridged else 'on the kernel sysfs'}): "
               f"status {result.status}")
        report(result.stdout.decode(errors="replace").rstrip())
        if result.status != 0:
            report(result.stderr.decode(errors="replace").rstrip())
        seen = changes([monitor.line_level(word, LINE) for _, word in on_board.readings])
        for name, word in on_board.readings:
            report(f"  GPLEV0 at {name}: {word:#010x}, line {LINE} "
                   f"{monitor.line_level(word, LINE)}")
        agrees = result.status == 0 and seen == levels
        report(f"{'' if agrees else '! '}{row}: line {LINE} at the checks {seen}, expected "
               f"{levels}")
        good = good and agrees
    return good


def main(argv):
    return board.check_main("program-check", argv, check, files, extra=("--bridge",))
