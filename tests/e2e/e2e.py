"""The end-to-end suite: the built program in an X server of its own with a window manager, on
the simulated board (or a real sysfs), driven through XTest and read back through the
accessibility bus, one row of scenarios.SCENARIOS after another.

The program is CORVANE_PROGRAM if set (a command line: an emulator may come first), else
--program, else build/Corvane; or, with --root, the package's program installed in a Debian root. Exit status: 0 when every row that ran passed, 1 when one failed,
2 on a usage error, 77 when nothing could run here (the reason is printed)."""

import argparse
import json
import os
import shlex
import sys
import time

from desktop_harness import ROOT, harness
from desktop_harness.boards import GPIO_DIR, SimulatedBoard, SysfsBoard
from desktop_harness.harness import Suite, program_command, run_table  # noqa: F401
from desktop_harness.waiting import HarnessError

from . import scenarios

SKIP = 77


def board_unavailable(board_kind, script, board_program):
    """Why the board of that kind cannot run on this machine, or None."""
    if board_kind == "simulated":
        return SimulatedBoard.unavailable(script, board_program)
    if board_kind == "sysfs" and not os.path.exists(os.path.join(GPIO_DIR, "export")):
        return f"there is no {GPIO_DIR}/export here"
    return None


def session_unavailable(kind, input_tool, windows_tool=None, compositor_root=None):
    """Why a session of that kind cannot run on this machine, or None."""
    if kind == "x11":
        return None
    if kind == "labwc":
        from desktop_harness.labwc import missing_facility
        return missing_facility(input_tool, windows_tool, compositor_root)
    from desktop_harness.wayland_session import missing_facility
    return missing_facility(input_tool, xwayland=kind == "xwayland")


def prepare_to_run(board_kind, script, board_program, bus_log=None,
                   session_kind="x11", input_tool=None, windows_tool=None, compositor_root=None):
    """Why the suite cannot run on this machine, or None once this process runs under a session
    bus of its own (harness.prepare_to_run)."""
    return harness.prepare_to_run(board_unavailable(board_kind, script, board_program),
                                  bus_log, session_unavailable(session_kind, input_tool,
                                                               windows_tool, compositor_root))


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the program's command line (CORVANE_PROGRAM wins)")
    parser.add_argument("--board", choices=("simulated", "sysfs"), default="simulated",
                        help="the simulated board, or the real /sys/class/gpio already there")
    parser.add_argument("--board-script", default=os.path.join(ROOT, "scripts",
                                                               "on-simulated-board"))
    parser.add_argument("--board-program", help="the corvane-bridge executable to use")
    parser.add_argument("--session", choices=harness.SESSION_KINDS, default="x11",
                        help="the desktop: an X server with openbox, the sway compositor, its "
                        "Xwayland (the program as an X11 client), or the labwc compositor")
    parser.add_argument("--input-tool", help="the wayland-input executable (Wayland sessions)")
    parser.add_argument("--windows-tool", help="the wayland-windows executable (labwc)")
    parser.add_argument("--compositor-root", help="the Debian root that labwc runs in "
                        "(tests/support/release-root)")
    parser.add_argument("--installed", help="the prefix the build was installed under, whose "
                        "menu entry and icons the rows that need them look at")
    parser.add_argument("--root", help="the program is installed in this Debian root (as a "
                        "package): --program is its command there (default Corvane), started by "
                        "tests/support/in-root")
    parser.add_argument("--root-changes", help="with --root: the folder of the root's changes "
                        "(in-root --changes), where the package was installed")
    parser.add_argument("--root-bind", action="append", default=[], metavar="DIR:INSIDE",
                        help="with --root: a folder or file to bind into the root (repeatable)")
    parser.add_argument("--root-stdout", metavar="FILE", help="with --root: where the program's "
                        "standard output goes, apart from its errors")
    parser.add_argument("--line-state", help="with --board sysfs: a readout file to read line 17 "
                        "from (the simulated board's format) instead of its sysfs files")
    parser.add_argument("--artifacts", default=os.path.join(ROOT, "build", "e2e-artifacts"),
                        help="where a failing row's screenshot and records are kept")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run this row only (repeatable)")
    parser.add_argument("--outcomes", help="write every row's outcome and observations (JSON)")
    parser.add_argument("--list", action="store_true", help="list the rows and stop")
    parser.add_argument("--whole-run-log", action="store_true",
                        help="print the log of a whole run on a free line 17 (first focus, tick, "
                        "clear, close) as the demo prints it, and stop")
    parser.add_argument("--keep-workdir", action="store_true")
    return parser.parse_args(argv)


def main(argv):
    options = parse_arguments(argv)
    try:
        rows = scenarios.by_name(options.only) if options.only else scenarios.SCENARIOS
        rows = [row for row in rows if options.session in row.sessions]
    except KeyError as error:
        print(f"e2e: {error.args[0]}", file=sys.stderr)
        return 2
    if options.whole_run_log:
        print(" ".join(scenarios.WHOLE_RUN))
        return 0
    if options.list:
        for row in rows:
            print(f"{row.name:32s} {row.summary}")
        return 0

    if options.root:
        program = shlex.split(options.program or "Corvane")
    else:
        program = program_command(options.program)
        if not os.path.exists(program[-1]) and not os.path.exists(program[0]):
            print(f"e2e: the program {' '.join(program)} is not there: build it first "
                  "(cmake --build build)", file=sys.stderr)
            return 1
    reason = prepare_to_run(options.board, options.board_script, options.board_program,
                            os.path.join(options.artifacts, "session-bus.log"),
                            options.session, options.input_tool, options.windows_tool,
                            options.compositor_root)
    if reason:
        print(f"SKIP: {reason}")
        return SKIP

    if options.board == "simulated":
        board = SimulatedBoard(options.board_script, options.board_program)
    else:
        board = SysfsBoard(read_state=options.line_state)
    started = time.monotonic()
    print(f"e2e: {' '.join(program)} on the {board.name} board, {options.session} session, "
          f"{len(rows)} scenarios", flush=True)
    try:
        # The simulated board keeps a trace, so there every check must be made.
        with Suite(program, board, options.artifacts, options.keep_workdir,
                   every_check=options.board == "simulated", session_kind=options.session,
                   input_tool=options.input_tool, windows_tool=options.windows_tool,
                   compositor_root=options.compositor_root) as suite:
            suite.installed = options.installed
            if options.root:
                suite.launcher = harness.InRoot(options.root, options.root_changes,
                                                options.root_bind, options.root_stdout)
            outcomes = run_table(suite, rows, report=lambda line: print(line, flush=True))
    except HarnessError as error:
        print(f"e2e: the session could not be set up: {error}", file=sys.stderr)
        return 1
    if options.outcomes:
        with open(options.outcomes, "w") as file:
            json.dump([outcome.as_json() for outcome in outcomes], file, indent=1)
    counts = {status: sum(o.status == status for o in outcomes)
              for status in ("passed", "failed", "skipped")}
    print(f"e2e: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} "
          f"skipped in {time.monotonic() - started:.1f} s")
    if counts["failed"]:
        return 1
    if counts["passed"] == 0:
        return SKIP
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
