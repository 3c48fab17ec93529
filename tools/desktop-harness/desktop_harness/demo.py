"""A short scripted demo of the program for a machine with no display: the program in an X
server of its own, on the simulated board, given the focus, its check box ticked and cleared,
and closed, with the log and the line's level printed after each step and a screenshot of the
ticked box saved. It runs on the simulated board only, never on a machine's real GPIO lines:
where that board cannot run, it says why and stops.

The program is CORVANE_PROGRAM if set, else --program, else build/Corvane."""

import argparse
import os
import sys

from . import ROOT
from .boards import SimulatedBoard
from .harness import Scenario, Suite, prepare_to_run, program_command
from .steps import Click, Close, Start, Step
from .waiting import HarnessError, dwell, wait_for


class Show(Step):
    """Waits until the log has lines lines, then prints it and the line's state."""

    def __init__(self, what, lines):
        self.what, self.lines = what, lines

    def __str__(self):
        return f"show the log after '{self.what}'"

    def run(self, run):
        view = run.copies["A"].view
        wait_for(f"{self.lines} lines in the log", lambda: len(view.log_lines()) >= self.lines, 5,
                 seen=lambda: f"the log reads {view.log_lines()}")
        # Anything that comes just after would belong to this step too.
        dwell(0.1)
        print(f"{self.what + ':':22s} log {' '.join(view.log_lines())}")
        print(f"{'':22s} line 17 {run.board.line_state()}", flush=True)


class Screenshot(Step):
    """The window as it stays after the last step: active, and drawn to its end. The theme
    animates a change of the box for a moment, showing it pale and unticked-looking meanwhile, so
    the shot waits until two pictures in a row are the same."""

    def __init__(self, path):
        self.path = path

    def __str__(self):
        return f"save a screenshot as {self.path}"

    def run(self, run):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        copy = run.copies["A"]
        wait_for("the focus in the window", copy.has_focus, 5,
                 seen=lambda: f"window {run.desktop.focused_window()} has it")
        frame = run.desktop.frame(copy.window)
        # Plain pixels, without the time stamps that a PNG carries.
        still = os.path.join(os.path.dirname(self.path), "still.ppm")
        pictures = []

        def settled():
            if not run.desktop.screenshot(still, window=frame):
                raise HarnessError(f"the screenshot {still} could not be taken")
            with open(still, "rb") as picture:
                pictures.append(picture.read())
            return len(pictures) >= 2 and pictures[-1] == pictures[-2]

        wait_for("a still picture of the window", settled, 5)
        os.unlink(still)
        if not run.desktop.screenshot(self.path, window=frame):
            raise HarnessError(f"the screenshot {self.path} could not be taken")
        print(f"{'screenshot:':22s} {self.path}", flush=True)


class Ended(Step):
    def __str__(self):
        return "the program ends"

    def run(self, run):
        status = run.copies["A"].process.wait(5)
        if status is None:
            raise HarnessError("the program did not end within 5 s of the close request")
        print(f"{'exit status:':22s} {status}", flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the program's command line (CORVANE_PROGRAM wins)")
    parser.add_argument("--board-program", help="the corvane-bridge executable to use")
    parser.add_argument("--screenshot", default=os.path.join(ROOT, "build", "demo",
                                                             "corvane-demo.png"))
    options = parser.parse_args(argv)
    program = program_command(options.program)
    screenshot = os.path.abspath(options.screenshot)
    script = os.path.join(ROOT, "scripts", "on-simulated-board")
    board_program = options.board_program
    if board_program is None and os.access(os.path.join(ROOT, "build", "corvane-bridge"), os.X_OK):
        board_program = os.path.join(ROOT, "build", "corvane-bridge")
    unavailable = SimulatedBoard.unavailable(script, board_program)
    reason = prepare_to_run(unavailable,
                            bus_log=os.path.join(os.path.dirname(screenshot), "session-bus.log"))
    if reason:
        print(f"demo: cannot run here: {reason}", file=sys.stderr)
        return 1
    reason = SimulatedBoard.trial(script, board_program)
    if reason:
        print(f"demo: the simulated board cannot run here:\n{reason}", file=sys.stderr)
        return 1

    board = SimulatedBoard(script, board_program)
    print(f"demo: {' '.join(program)} on the simulated board, in an X server of its own",
          flush=True)
    demo = Scenario("demo", "focus, tick, clear, close", [
        Start("A"), Show("first focus", 5),
        Click("A"), Show("tick CheckBox1", 7), Screenshot(screenshot),
        Click("A"), Show("clear CheckBox1", 9),
        Close("A"), Show("close", 11), Ended(),
    ])
    artifacts = os.path.join(os.path.dirname(screenshot), "failed")
    try:
        with Suite(program, board, artifacts) as suite:
            outcome = suite.run(demo)
    except HarnessError as error:
        print(f"demo: the session could not be set up: {error}", file=sys.stderr)
        return 1
    if outcome.status != "passed":
        print(f"demo: {outcome.message}", file=sys.stderr)
        if outcome.artifacts:
            print(f"demo: what the screen showed and the program's output: {outcome.artifacts}",
                  file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
