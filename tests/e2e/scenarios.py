"""The end-to-end scenarios: one row each, with the board it needs and the steps a person takes,
each followed by what the log, the line and the board's accesses must then show. The table is
plain data on purpose: the same rows run on the simulated board and on a real kernel's sysfs, and
what they observed can be compared (harness.run_table, compare.py); and the rows that have a
meaning on Wayland run on a Wayland compositor and through its Xwayland too (Scenario.sessions).
"""

import os
import signal

from desktop_harness.boards import LINE, Setup
from desktop_harness.harness import Scenario
from desktop_harness.steps import (
    QUIET, Activate, Announced, AppId, Calls, Checked, ClientArea, ClientSize, Click, Close,
    DesktopEntry, Exit, Focused, Frame, Icons, Key, Kill, Line, Log, NotScrolled, OtherWindow,
    Pause, Place, Resize, Shown, Start, Title, Type, WindowFocus, Write)


# The kernel's answers to the program's writes, which its log shows (the write's result, then the
# close's), are those of the kernel's own table of the program's sequence, which the kernel tests
# check against Debian's kernels: stated there once.
PROGRAM_SEQUENCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "kernel", "tables", "program-sequence.table")


def _answer(step):
    """The results the table gives for step (its 'write FILE "DATA"' part), as log lines."""
    with open(PROGRAM_SEQUENCE) as table:
        for line in table:
            if line.startswith(f"{step} -> "):
                return line.split(" -> ", 1)[1].split("|")[0].split()
    raise LookupError(f"{PROGRAM_SEQUENCE} has no step {step}")


# The log after the first focus on a board where the program's line is free.
PREPARED = ["LogMemo", *_answer(f'write export "{LINE}"'),
            *_answer(f'write gpio{LINE}/direction "out"')]
HIGH = _answer(f'write gpio{LINE}/value "1"')
LOW = _answer(f'write gpio{LINE}/value "0"')
RELEASED = _answer(f'write unexport "{LINE}"')
# The log of a whole run on such a board: the first focus, a tick, a clear and the close.
WHOLE_RUN = [*PREPARED, *HIGH, *LOW, *RELEASED]
# A write whose open worked and whose write did not; one whose open failed.
REFUSED = ["-1", "0"]
UNREACHABLE = ["-1", "-1"]

EXPORT = Write("export", str(LINE), 2)
DIRECTION = Write(f"gpio{LINE}/direction", "out", 3)
VALUE_HIGH = Write(f"gpio{LINE}/value", "1", 1)
VALUE_LOW = Write(f"gpio{LINE}/value", "0", 1)
UNEXPORT = Write("unexport", str(LINE), 2)
EXPORT_BUSY = Write("export", str(LINE), -1, "EBUSY")
UNEXPORT_INVALID = Write("unexport", str(LINE), -1, "EINVAL")
EXPORT_INVALID = Write("export", str(LINE), -1, "EINVAL")


SCENARIOS = [
    Scenario("normal-run", "the first focus prepares the line, two clicks drive it, closing "
             "releases it", [
        Start("A"),
        Log("A", *PREPARED),
        NotScrolled("A"),
        Pause("A"),
        Calls("A", EXPORT, DIRECTION),
        Line(True, "out", 0),
        Click("A"),
        Log("A", *PREPARED, *HIGH),
        Checked("A", True),
        Line(True, "out", 1),
        Calls("A", VALUE_HIGH),
        Click("A"),
        Log("A", *PREPARED, *HIGH, *LOW),
        Checked("A", False),
        Line(True, "out", 0),
        Calls("A", VALUE_LOW),
        Close("A"),
        Log("A", *WHOLE_RUN),
        Exit("A", 0),
        Line(False),
        Calls("A", UNEXPORT),
    ]),
    Scenario("keyboard", "Tab takes the focus from the log to the box, space toggles it once, "
             "Alt+F4 closes", [
        Start("A"),
        Log("A", *PREPARED),
        Focused("A", "LogMemo"),
        Announced("A", "LogMemo", "Log of the result of each GPIO write and close"),
        Key("A", "Tab"),
        Focused("A", "CheckBox1"),
        Announced("A", "CheckBox1", "CheckBox1",
                  "Drives GPIO 17 high while ticked, low while cleared"),
        Key("A", "space"),
        Log("A", *PREPARED, *HIGH, hold=QUIET),
        Checked("A", True),
        Line(True, "out", 1),
        Calls("A", EXPORT, DIRECTION, VALUE_HIGH),
        Key("A", "space"),
        Log("A", *PREPARED, *HIGH, *LOW, hold=QUIET),
        Line(True, "out", 0),
        Calls("A", VALUE_LOW),
        Close("A", how="alt-f4"),
        Log("A", *PREPARED, *HIGH, *LOW, *RELEASED),
        Exit("A", 0),
        Line(False),
    ]),
    Scenario("focus-again", "switching to another window and back adds nothing", [
        Start("A"),
        Log("A", *PREPARED),
        OtherWindow(),
        WindowFocus("A", False),
        Activate("A"),
        Log("A", *PREPARED, hold=QUIET),
        Calls("A", EXPORT, DIRECTION),
        Line(True, "out", 0),
        Close("A"),
        Log("A", *PREPARED, *RELEASED),
        Exit("A", 0),
    ]),
    Scenario("never-focused", "a window that never gets the focus never prepares the line", [
        # Another program has the focus: a compositor gives it to the only window there is,
        # whatever its rules say.
        OtherWindow(),
        Start("A", focused=False),
        Log("A", "LogMemo", hold=2 * QUIET),
        WindowFocus("A", False),
        Calls("A"),
        Line(False),
        Close("A"),
        Log("A", "LogMemo", *REFUSED),
        Exit("A", 0),
        Calls("A", UNEXPORT_INVALID),
        Line(False),
        # labwc gives every new window the focus, whatever its rules say.
    ], sessions=("x11", "wayland", "xwayland")),
    Scenario("already-exported", "a line left exported: the export is refused, the rest works", [
        Start("A"),
        Log("A", "LogMemo", *REFUSED, "3", "0"),
        Calls("A", EXPORT_BUSY, DIRECTION),
        Line(True, "out", 0),
        Click("A"),
        Log("A", "LogMemo", *REFUSED, "3", "0", *HIGH),
        Line(True, "out", 1),
        Close("A"),
        Log("A", "LogMemo", *REFUSED, "3", "0", *HIGH, *RELEASED),
        Exit("A", 0),
        Line(False),
    ], setup=Setup(exported=True)),
    Scenario("no-permission", "run as a user who may not write the files: every result fails", [
        Start("A", user="nobody"),
        Log("A", "LogMemo", *UNREACHABLE, *UNREACHABLE),
        Pause("A"),
        Calls("A"),
        Line(False),
        Click("A"),
        Log("A", "LogMemo", *UNREACHABLE, *UNREACHABLE, *UNREACHABLE),
        Close("A"),
        Log("A", "LogMemo", *UNREACHABLE, *UNREACHABLE, *UNREACHABLE, *UNREACHABLE),
        Exit("A", 0),
        Calls("A"),
        Line(False),
    ], needs_root=True),
    # The board's files are the user's, as they are root's on root's board; and the program, the
    # user itself inside the run, is accepted by the accessibility bus, which checks the uid it
    # names against its peer's. Without a line step: a kernel's sysfs has no such run to compare.
    Scenario("user-run", "a user who is not root runs the program under corvane-bridge --run: "
             "its window is on the accessibility bus, and it drives the line", [
        Start("A", user="nobody"),
        Log("A", *PREPARED),
        Calls("A", EXPORT, DIRECTION),
        Click("A"),
        Log("A", *PREPARED, *HIGH),
        Calls("A", VALUE_HIGH),
        Close("A"),
        Log("A", *PREPARED, *HIGH, *RELEASED),
        Exit("A", 0),
        Calls("A", UNEXPORT),
    ], setup=Setup(user="nobody"), needs_root=True, sessions=("x11",)),
    Scenario("held-elsewhere", "a line another user of the chip holds is never exported here", [
        Start("A"),
        Log("A", "LogMemo", *REFUSED, *UNREACHABLE),
        Calls("A", EXPORT_BUSY),
        Line(False),
        Click("A"),
        Log("A", "LogMemo", *REFUSED, *UNREACHABLE, *UNREACHABLE),
        Click("A"),
        Log("A", "LogMemo", *REFUSED, *UNREACHABLE, *UNREACHABLE, *UNREACHABLE),
        Calls("A"),
        Close("A"),
        Log("A", "LogMemo", *REFUSED, *UNREACHABLE, *UNREACHABLE, *UNREACHABLE, *REFUSED),
        Exit("A", 0),
        Calls("A", UNEXPORT_INVALID),
        Line(False),
    ], setup=Setup(held=True)),
    Scenario("numbered-from-512", "on a board whose numbering starts at 512 there is no line 17: "
             "the export is refused, and nothing is driven", [
        Start("A"),
        Log("A", "LogMemo", *REFUSED, *UNREACHABLE),
        Calls("A", EXPORT_INVALID),
        Line(False),
        Click("A"),
        Log("A", "LogMemo", *REFUSED, *UNREACHABLE, *UNREACHABLE),
        Line(False),
        Close("A"),
        Log("A", "LogMemo", *REFUSED, *UNREACHABLE, *UNREACHABLE, *REFUSED),
        Exit("A", 0),
        Calls("A", UNEXPORT_INVALID),
        Line(False),
    ], setup=Setup(base=512)),
]


def _killed(number):
    name = signal.Signals(number).name
    return Scenario(f"killed-{name.lower()}", f"{name} leaves the line exported; the next run "
                    "finds it claimed and carries on", [
        Start("A"),
        Log("A", *PREPARED),
        Click("A"),
        Log("A", *PREPARED, *HIGH),
        Kill("A", number),
        Exit("A", -number),
        Log("A", *PREPARED, *HIGH, hold=QUIET),
        Calls("A", EXPORT, DIRECTION, VALUE_HIGH),
        Line(True, "out", 1),
        Start("B"),
        Log("B", "LogMemo", *REFUSED, "3", "0"),
        Calls("B", EXPORT_BUSY, DIRECTION),
        # "out" makes the line an output driven low.
        Line(True, "out", 0),
        Click("B"),
        Log("B", "LogMemo", *REFUSED, "3", "0", *HIGH),
        Close("B"),
        Log("B", "LogMemo", *REFUSED, "3", "0", *HIGH, *RELEASED),
        Exit("B", 0),
        Line(False),
    ])


def _two_copies(first_to_close):
    other = "B" if first_to_close == "A" else "A"
    opened = {"A": PREPARED, "B": ["LogMemo", *REFUSED, "3", "0"]}
    return Scenario(f"two-copies-{first_to_close.lower()}-closes-first",
                    f"two copies at once: the second's export is refused, and copy "
                    f"{first_to_close} closing first releases the line for both", [
        Start("A"),
        Log("A", *PREPARED),
        Start("B"),
        Log("B", *opened["B"]),
        Calls("B", EXPORT_BUSY, DIRECTION),
        Line(True, "out", 0),
        Log("A", *PREPARED),
        Activate(first_to_close),
        Close(first_to_close),
        Log(first_to_close, *opened[first_to_close], *RELEASED),
        Exit(first_to_close, 0),
        Calls(first_to_close, *([EXPORT, DIRECTION] if first_to_close == "A" else []),
              UNEXPORT),
        Line(False),
        Activate(other),
        Click(other),
        Log(other, *opened[other], *UNREACHABLE),
        Close(other),
        Log(other, *opened[other], *UNREACHABLE, *REFUSED),
        Exit(other, 0),
        Calls(other, *([EXPORT, DIRECTION] if other == "A" else []), UNEXPORT_INVALID),
        Line(False),
    ])


SCENARIOS += [
    _killed(signal.SIGKILL),
    _killed(signal.SIGTERM),
    _two_copies("B"),
    _two_copies("A"),
    Scenario("typed-text", "text typed into the log stays; the next result starts a new line", [
        Start("A"),
        Log("A", *PREPARED),
        Focused("A", "LogMemo"),
        Key("A", "ctrl+End"),
        Type("A", "note"),
        Log("A", *PREPARED, "note"),
        Key("A", "ctrl+Home"),
        Type("A", "my "),
        Log("A", "my LogMemo", *PREPARED[1:], "note"),
        Click("A"),
        Log("A", "my LogMemo", *PREPARED[1:], "note", *HIGH),
        Close("A"),
        Log("A", "my LogMemo", *PREPARED[1:], "note", *HIGH, *RELEASED),
        Exit("A", 0),
    ]),
    Scenario("geometry", "the window where it asked to be, its components in place however it "
             "is sized, its icons and its title", sessions=("x11",), steps=[
        Start("A"),
        Log("A", *PREPARED),
        Frame("A", 1066, 174),
        ClientArea("A", 1067, 194, 320, 519),
        Place("A", "LogMemo", 16, 8, 120, 490),
        Place("A", "CheckBox1", 200, 8),
        Icons("A", 16, 128),
        Title("A", "Corvanef1"),
        Resize("A", 150, 300),
        Place("A", "LogMemo", 16, 8, 120, 490),
        Place("A", "CheckBox1", 200, 8),
        Resize("A", 600, 700),
        ClientArea("A", 1067, 194, 600, 700),
        Place("A", "LogMemo", 16, 8, 120, 490),
        Place("A", "CheckBox1", 200, 8),
        Close("A"),
        Log("A", *PREPARED, *RELEASED),
        Exit("A", 0),
    ]),
    # A compositor places every window itself (sway also centres an X11 window that asks for a
    # place), so only the size is the program's.
    Scenario("window-size", "the window shows whole where the compositor put it, its size, its "
             "components in place however it is sized, and its title",
             sessions=("wayland", "xwayland", "labwc"), steps=[
        Start("A"),
        Log("A", *PREPARED),
        Shown("A"),
        ClientSize("A", 320, 519),
        Place("A", "LogMemo", 16, 8, 120, 490),
        Place("A", "CheckBox1", 200, 8),
        Title("A", "Corvanef1"),
        Resize("A", 150, 300),
        Place("A", "LogMemo", 16, 8, 120, 490),
        Place("A", "CheckBox1", 200, 8),
        Resize("A", 600, 700),
        Place("A", "LogMemo", 16, 8, 120, 490),
        Place("A", "CheckBox1", 200, 8),
        Shown("A"),
        Close("A"),
        Log("A", *PREPARED, *RELEASED),
        Exit("A", 0),
    ]),
    # A Wayland window carries no icon: the dock finds the name and the icon in the menu entry
    # named after the window's app_id, and through Xwayland and on X11 after its class.
    Scenario("menu-entry", "the desktop's name for the window is the installed menu entry's, "
             "which gives the program's name and its icon", needs_installed=True, steps=[
        Start("A"),
        Log("A", *PREPARED),
        AppId("A", "Corvane"),
        DesktopEntry("A", "Corvane", (16, 32, 48, 64, 128, 256)),
        Close("A"),
        Log("A", *PREPARED, *RELEASED),
        Exit("A", 0),
    ]),
    Scenario("icons", "through Xwayland the window carries its icons, as on X11",
             sessions=("xwayland",), steps=[
        Start("A"),
        Icons("A", 16, 128),
        Close("A"),
        Log("A", *PREPARED, *RELEASED),
        Exit("A", 0),
    ]),
]


def by_name(names):
    """The rows named, in the table's order; an unknown name is an error."""
    known = {scenario.name for scenario in SCENARIOS}
    unknown = [name for name in names if name not in known]
    if unknown:
        raise KeyError(f"no scenario {', '.join(unknown)}; there are: {', '.join(sorted(known))}")
    return [scenario for scenario in SCENARIOS if scenario.name in names]
