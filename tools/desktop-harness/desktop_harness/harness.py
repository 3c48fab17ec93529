"""Running scenarios: one desktop session for a whole table, a fresh board for every row,
everything a row started stopped after it whatever happened, and on a failure the screen, the
programs' output, the log and the board's records kept under the artifacts folder."""

import dataclasses
import os
import shlex
import shutil
import sys
import tempfile
import time
import traceback

from .accessibility import Accessibility
from .boards import Setup
from .desktop import Desktop
from .session import Session, missing_facility
from . import ROOT, processes
from .waiting import HarnessError

SESSION_MARK = "CORVANE_E2E_SESSION_BUS"
SAVED_STDERR_MARK = "CORVANE_E2E_SAVED_STDERR"


def program_command(option):
    """The program's command line: CORVANE_PROGRAM if set (an emulator may come first), else
    option, else the build tree's Corvane."""
    text = os.environ.get("CORVANE_PROGRAM") or option or os.path.join(ROOT, "build", "Corvane")
    return shlex.split(text)


class InRoot:
    """Starts the program installed in a Debian root there (tests/support/in-root, which keeps the
    root's changes in changes), with a plain environment but for the session's own variables,
    and the session's folder and the X server's sockets bound in. in-root runs the program as a
    child of its own; Copy finds it below."""

    VARIABLES = ("DISPLAY", "GDK_BACKEND", "AT_SPI_BUS_ADDRESS", "LANG", "LC_ALL", "HOME",
                 "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME")

    def __init__(self, root, changes, binds=(), stdout=None):
        """binds: more DIR:INSIDE for in-root (e.g. an emulator); stdout: a file that receives
        what the program writes to its standard output (its diagnostics), apart from its errors."""
        self.root, self.changes, self.binds, self.stdout = root, changes, list(binds), stdout

    def __call__(self, argv, env, shared):
        """The command that starts argv with env in the root; shared: the folder of the session
        that the program must see at the same place."""
        command = [os.path.join(ROOT, "tests", "support", "in-root"), "--changes", self.changes,
                   "--bind", f"{shared}:{shared}", "--bind", "/tmp/.X11-unix:/tmp/.X11-unix"]
        for bind in self.binds:
            command += ["--bind", bind]
        for name in self.VARIABLES:
            if name in env:
                command += ["--env", f"{name}={env[name]}"]
        if self.stdout is not None:
            folder = os.path.dirname(os.path.abspath(self.stdout))
            command += ["--bind", f"{folder}:{folder}"]
            argv = ["sh", "-c", 'exec "$@" >>"$0"', os.path.abspath(self.stdout), *argv]
        return [*command, self.root, "--", *argv]


def ensure_private_session_bus(bus_log=None):
    """Runs this process again (its interpreter's own command line) under dbus-run-session, once,
    so that the run has a session bus of its own that ends with it. With bus_log, what the bus
    daemon says goes to that file rather than to standard error: as root without the right to
    raise its file limit (in a container, say) it warns about that at every start, which is no
    error of the run."""
    if os.environ.get(SESSION_MARK) == str(os.getppid()):
        saved = os.environ.pop(SAVED_STDERR_MARK, None)
        if saved is not None:
            os.dup2(int(saved), sys.stderr.fileno())
            os.close(int(saved))
        return
    if shutil.which("dbus-run-session") is None:
        raise HarnessError("dbus-run-session is not installed (scripts/install-packages e2e)")
    os.environ[SESSION_MARK] = str(os.getpid())
    sys.stdout.flush()
    sys.stderr.flush()
    if bus_log is not None:
        os.makedirs(os.path.dirname(os.path.abspath(bus_log)), exist_ok=True)
        log = os.open(bus_log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        # The run itself gets its standard error back once it runs under the bus.
        saved = os.dup(sys.stderr.fileno())
        os.set_inheritable(saved, True)
        os.environ[SAVED_STDERR_MARK] = str(saved)
        os.dup2(log, sys.stderr.fileno())
        os.close(log)
    os.execvp("dbus-run-session", ["dbus-run-session", "--", *sys.orig_argv])


def prepare_to_run(board_unavailable=None, bus_log=None, session_unavailable=None):
    """Why nothing can run on this machine (what the session needs is missing, or
    board_unavailable, the board's own reason, or session_unavailable, a Wayland session's), or
    None once this process runs under a session bus of its own: the first call runs it again
    under dbus-run-session (see ensure_private_session_bus for bus_log)."""
    reason = missing_facility() or session_unavailable or board_unavailable
    if reason is None:
        ensure_private_session_bus(bus_log)
    return reason


SESSION_KINDS = ("x11", "wayland", "xwayland", "labwc")


def make_session(kind, workdir, input_tool=None, windows_tool=None, compositor_root=None):
    """The session of that kind (an X server with openbox; the sway compositor, with Xwayland
    for "xwayland"; labwc, run in compositor_root) and the desktop class that works on it."""
    if kind == "x11":
        return Session(workdir), Desktop
    if kind == "labwc":
        from .labwc import LabwcDesktop, LabwcSession
        return LabwcSession(workdir, input_tool, windows_tool, compositor_root), LabwcDesktop
    from .wayland_desktop import WaylandDesktop
    from .wayland_session import WaylandSession
    return WaylandSession(workdir, input_tool, xwayland=kind == "xwayland"), WaylandDesktop


@dataclasses.dataclass
class Scenario:
    """One row: its steps, how the board is set up before them, and the kinds of session whose
    desktop has what the steps look at."""
    name: str
    summary: str
    steps: list
    setup: Setup = Setup()
    needs_root: bool = False
    sessions: tuple = SESSION_KINDS
    # It looks at the installed files (Suite.installed).
    needs_installed: bool = False


@dataclasses.dataclass
class Outcome:
    name: str
    board: str
    status: str  # "passed", "failed" or "skipped"
    message: str = ""
    seconds: float = 0.0
    record: list = dataclasses.field(default_factory=list)
    artifacts: str = ""
    # The checks this board could not make (a step's description), e.g. the accesses on a board
    # without a trace.
    unchecked: list = dataclasses.field(default_factory=list)

    def as_json(self):
        return dataclasses.asdict(self)


class ScenarioRun:
    """What the steps of one row work on."""

    def __init__(self, suite, workdir):
        self.session = suite.session
        self.desktop = suite.desktop
        self.access = suite.access
        self.board = suite.board
        self.program = suite.program
        self.workdir = workdir
        self.installed = suite.installed
        self.launcher = suite.launcher
        self.shared = suite.workdir
        self.copies = {}
        self.others = []
        self.record = []
        self.seen_calls = {}
        self.unchecked = []


class Suite:
    """A session, a board and the program, for running rows one after another."""

    def __init__(self, program, board, artifacts, keep_workdir=False, every_check=False,
                 session_kind="x11", input_tool=None, windows_tool=None, compositor_root=None):
        """every_check: a row whose checks the board could not all make fails, for a board that
        is meant to make them all. session_kind: one of SESSION_KINDS; input_tool: wayland-input,
        for a Wayland session; windows_tool: wayland-windows, and compositor_root: the Debian root
        that labwc runs in, for a labwc session."""
        self.program = program
        self.board = board
        self.every_check = every_check
        self.artifacts = artifacts
        self.keep_workdir = keep_workdir
        # Where the build's files are installed, for the steps that look at them.
        self.installed = None
        # What starts the program where it is installed (InRoot), if not this machine itself.
        self.launcher = None
        self.workdir = tempfile.mkdtemp(prefix="corvane-e2e-")
        # A copy run as another user reaches the accessibility bus and its home below here.
        os.chmod(self.workdir, 0o755)
        self.session, self._desktop_class = make_session(
            session_kind, os.path.join(self.workdir, "session"), input_tool, windows_tool,
            compositor_root)
        self.desktop = None
        self.access = None

    def __enter__(self):
        processes.install_cleanup()
        try:
            self.session.start()
            # The harness's own connection to the accessibility bus finds it here.
            if self.session.display:
                os.environ["DISPLAY"] = self.session.display
            os.environ["AT_SPI_BUS_ADDRESS"] = self.session.a11y_address
            self.desktop = self._desktop_class(self.session)
            self.access = Accessibility(self.session.a11y_address)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *_):
        self.session.stop()
        processes.stop_all()
        if not self.keep_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def unsupported(self, scenario):
        if scenario.needs_root and os.geteuid() != 0:
            return "running the program as another user needs root"
        if scenario.needs_installed and not self.installed:
            return "no installed files to look at were given"
        return self.board.unsupported(scenario.setup)

    def run(self, scenario):
        started = time.monotonic()
        outcome = Outcome(scenario.name, self.board.name, "passed")
        reason = self.unsupported(scenario)
        if reason:
            outcome.status, outcome.message = "skipped", reason
            return outcome
        workdir = os.path.join(self.workdir, scenario.name)
        shutil.rmtree(workdir, ignore_errors=True)
        os.makedirs(workdir)
        os.chmod(workdir, 0o755)
        kept = os.path.join(self.artifacts, scenario.name)
        shutil.rmtree(kept, ignore_errors=True)
        run = ScenarioRun(self, workdir)
        failure = None
        index = 0
        try:
            self.session.ensure_wm()
            self.desktop.park_pointer()
            self.board.start(scenario.setup, workdir)
            for index, step in enumerate(scenario.steps, 1):
                step.run(run)
        except HarnessError as error:
            failure = self._where(scenario, index) + str(error)
        except Exception as error:  # a fault of the harness: say where, with the trace
            failure = (self._where(scenario, index) + f"{type(error).__name__}: {error}\n" +
                       traceback.format_exc())
        if failure:
            outcome.artifacts = self._keep(run, scenario, index, failure, kept)
        try:
            self._clean_up(run)
        except HarnessError as error:
            failure = failure or f"after the steps: {error}"
        if not failure and run.unchecked and self.every_check:
            failure = (f"the {self.board.name} board could not check: "
                       f"{'; '.join(sorted(set(run.unchecked)))}")
        if failure:
            outcome.status, outcome.message = "failed", failure
        outcome.record = run.record
        outcome.unchecked = run.unchecked
        outcome.seconds = time.monotonic() - started
        return outcome

    @staticmethod
    def _where(scenario, index):
        if index == 0:
            return "setting up: "
        return f"step {index} ({scenario.steps[index - 1]}): "

    def _clean_up(self, run):
        for copy in run.copies.values():
            copy.kill()
        for other in run.others:
            processes.stop(other)
        self.board.stop()

    def _keep(self, run, scenario, index, failure, kept):
        """Saves what shows the failure; returns the folder."""
        os.makedirs(kept, exist_ok=True)
        notes = [f"scenario {scenario.name}: {scenario.summary}",
                 f"board: {self.board.name}, set up: {scenario.setup}",
                 f"program: {' '.join(self.program)}", ""]
        for number, step in enumerate(scenario.steps, 1):
            mark = ">>" if number == index else "  "
            notes.append(f"{mark} {number:2d}. {step}")
        notes += ["", failure, ""]
        try:
            if not self.desktop.screenshot(os.path.join(kept, "screen.png")):
                notes.append("no screenshot: the screenshot tool failed or is missing")
        except HarnessError as error:
            notes.append(f"no screenshot: {error}")
        for copy in run.copies.values():
            notes.append(f"copy {copy.name}: pid {copy.process.pid if copy.process else '-'}, "
                         f"status {copy.process.poll() if copy.process else '-'}")
            if copy.view is not None:
                notes.append(f"  log from events: {copy.view.log_text()!r}")
                if copy.running():
                    try:
                        notes.append(f"  log shown now:   {copy.view.shown_text()!r}")
                    except Exception as error:
                        notes.append(f"  log shown now: unreadable ({error})")
        for path in [copy.output for copy in run.copies.values()] + self.board.files() + [
                os.path.join(self.session.workdir, name)
                for name in ("openbox.log", "xvfb.log", "a11y-bus.log", "sway.log", "labwc.log",
                             "input.log", "windows.log")]:
            if os.path.exists(path):
                shutil.copy(path, kept)
        with open(os.path.join(kept, "failure.txt"), "w") as file:
            file.write("\n".join(notes) + "\n")
        return kept


def run_table(suite, scenarios, report=print):
    """Runs the rows and returns their outcomes; report gets one line a row."""
    outcomes = []
    for scenario in scenarios:
        outcome = suite.run(scenario)
        outcomes.append(outcome)
        word = {"passed": "ok", "failed": "FAIL", "skipped": "skip"}[outcome.status]
        line = f"{word:4s} {scenario.name:32s} {outcome.seconds:5.2f} s"
        if outcome.status != "passed":
            line += f"  {outcome.message}"
        elif outcome.unchecked:
            count = len(outcome.unchecked)
            line += (f"  ({count} check{'' if count == 1 else 's'} not made on the "
                     f"{outcome.board} board: {'; '.join(sorted(set(outcome.unchecked)))})")
        if outcome.artifacts:
            line += f"\n     kept: {outcome.artifacts}"
        report(line)
    return outcomes
