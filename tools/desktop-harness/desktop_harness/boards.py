"""The GPIO board a scenario runs the program on, behind one interface with two kinds:

- SimulatedBoard: the project's simulated board (scripts/on-simulated-board), fresh for every
  scenario, with its access trace and its line readout;
- SysfsBoard: a real /sys/class/gpio that is already there (a real kernel, e.g. in a qemu guest),
  whose line state comes from a callback or a readout file the caller gives; it has no trace.

A board starts the program's copies (so that they see its files), reports line 17's state, and
gives the accesses a copy made, where it can."""

import dataclasses
import json
import os
import pwd
import queue
import shutil
import subprocess
import threading
import time

from . import LAUNCHER, processes
from .waiting import HarnessError, scaled

LINE = 17
GPIO_DIR = "/sys/class/gpio"


@dataclasses.dataclass(frozen=True)
class Setup:
    """How line 17 is found when a scenario starts: free, exported already (as after a killed
    run), or held by another user of the chip; or not there at all, on a board whose chip is
    numbered from base (as newer kernels number it from 512). user: the board run by that user,
    who is not root (corvane-bridge --run as that user), with its programs."""
    exported: bool = False
    held: bool = False
    base: int = 0
    user: str = None

    def __str__(self):
        if self.user:
            return f"free, the board run by {self.user}"
        if self.base:
            return f"numbered from {self.base}"
        return "exported already" if self.exported else "held elsewhere" if self.held else "free"


@dataclasses.dataclass(frozen=True)
class LineState:
    """Line 17 as the scenario sees it. Direction and level mean something only while the line
    is exported, and are None otherwise, so that every kind of board reports alike."""
    exported: bool
    direction: str = None
    level: int = None

    def __str__(self):
        if not self.exported:
            return "not exported"
        return f"exported, {self.direction}, level {self.level}"

    def as_json(self):
        return dataclasses.asdict(self)


def parse_readout(text, line=LINE):
    """Line state from the board's readout format: 'gpio17 exported=1 direction=out level=1'."""
    for record in text.splitlines():
        fields = record.split()
        if not fields or fields[0] != f"gpio{line}":
            continue
        values = dict(field.split("=", 1) for field in fields[1:] if "=" in field)
        if values.get("exported") != "1":
            return LineState(False)
        return LineState(True, values.get("direction"), int(values.get("level", "0")))
    return LineState(False)


def _with_usable_fuse(folder):
    """The command line that runs what follows it with a /dev/fuse every user may open, as a board
    owner makes it for users' runs (mode 0666): only in a mount namespace of its own, over a node
    on a tmpfs of its own at folder, which are gone with it."""
    device = os.stat("/dev/fuse").st_rdev
    os.makedirs(folder, exist_ok=True)
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            f'mount -t tmpfs -o mode=0755 corvane-e2e-dev "$0" && '
            f'mknod -m 0666 "$0/fuse" c {os.major(device)} {os.minor(device)} && '
            f'mount --bind "$0/fuse" /dev/fuse && exec "$@"', folder]


class Program:
    """A started copy of the program: its process id and its end."""

    pid = None

    def poll(self):
        """The exit status (minus the signal's number if a signal ended it), or None."""
        raise NotImplementedError

    def send_signal(self, number):
        raise NotImplementedError

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while self.poll() is None:
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.005)
        return self.poll()


class Board:
    name = "board"
    has_trace = False
    # Whom the board runs its programs as, when not as the harness's own user.
    user = None

    def unsupported(self, setup):
        """Why setup cannot be made on this board, or None."""
        return None

    def start(self, setup, workdir):
        raise NotImplementedError

    def spawn(self, argv, env, output):
        """Starts argv where it sees the board; output receives its standard output and error."""
        raise NotImplementedError

    def line_state(self):
        raise NotImplementedError

    def trace(self):
        """Every access so far, as the board's trace entries (dicts), or None without a trace."""
        return None

    def files(self):
        """Files worth keeping when a scenario fails."""
        return []

    def stop(self):
        raise NotImplementedError


class _LocalProgram(Program):
    def __init__(self, process):
        self._process = process
        self.pid = process.pid

    def poll(self):
        return self._process.poll()

    def send_signal(self, number):
        if self._process.poll() is None:
            self._process.send_signal(number)


class _AgentProgram(Program):
    def __init__(self, agent, ident, pid):
        self._agent = agent
        self._ident = ident
        self.pid = pid

    def poll(self):
        self._agent.read_reports()
        return self._agent.statuses.get(self._ident)

    def send_signal(self, number):
        self._agent.request(op="signal", id=self._ident, signal=int(number))


class _Agent:
    """The harness's side of board_agent.py, running under the board script."""

    def __init__(self, process):
        self._process = process
        self._reports = queue.Queue()
        self.statuses = {}
        self._started = {}
        self._next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._process.stdout:
            try:
                self._reports.put(json.loads(line))
            except json.JSONDecodeError:
                self._reports.put({"event": "noise", "text": line})
        self._reports.put({"event": "gone"})

    def read_reports(self, timeout=0.0):
        """Handles the reports that have come; waits up to timeout for the first one."""
        handled = []
        while True:
            try:
                report = self._reports.get(timeout=timeout) if timeout else \
                    self._reports.get_nowait()
            except queue.Empty:
                return handled
            timeout = 0.0
            handled.append(report)
            event = report.get("event")
            if event == "exited":
                self.statuses[report["id"]] = report["status"]
            elif event in ("started", "failed"):
                self._started[report["id"]] = report
            elif event == "gone":
                self.gone = True

    gone = False

    def wait_for_event(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            for report in self.read_reports(timeout=0.02):
                if predicate(report):
                    return report
            if self.gone:
                raise HarnessError(f"{what} did not come: the board's agent ended")
            if time.monotonic() >= deadline:
                raise HarnessError(f"{what} did not come within {timeout:g} s")

    def request(self, **fields):
        try:
            self._process.stdin.write(json.dumps(fields) + "\n")
            self._process.stdin.flush()
        except (BrokenPipeError, ValueError) as error:
            raise HarnessError(f"the board's agent is gone ({error})") from error

    def spawn(self, argv, env, output):
        self._next_id += 1
        ident = self._next_id
        self.request(op="spawn", id=ident, argv=argv, env=env, output=output)
        deadline = time.monotonic() + scaled(10)
        while ident not in self._started:
            if self.gone:
                raise HarnessError(f"the board's agent ended before it started {argv[0]}")
            if time.monotonic() >= deadline:
                raise HarnessError(f"the board's agent did not start {argv[0]} within "
                                   f"{scaled(10):g} s")
            self.read_reports(timeout=0.02)
        report = self._started[ident]
        if report["event"] == "failed":
            raise HarnessError(f"cannot start {argv[0]} on the board: {report['error']}")
        return _AgentProgram(self, ident, report["pid"])


class SimulatedBoard(Board):
    """The simulated board: scripts/on-simulated-board runs board_agent.py, and the copies of the
    program are its children, inside the board's mount namespace."""

    name = "simulated"
    has_trace = True

    def __init__(self, script, board_program=None):
        self._script = script
        self._board_program = board_program
        self._process = None
        self._agent = None

    @staticmethod
    def unavailable(script, board_program=None):
        """Why the simulated board cannot run on this machine, or None."""
        if not os.path.exists(script):
            return f"{script} is not there"
        if board_program is None:
            # Where the script looks for it by default.
            built = os.path.join(os.path.dirname(script), "..", "build", "corvane-bridge")
            if not os.access(built, os.X_OK) and shutil.which("corvane-bridge") is None:
                return ("the board program corvane-bridge is not built (scripts/install-packages "
                        "board, then cmake --build build --target corvane-bridge)")
        elif not os.access(board_program, os.X_OK):
            return f"the board program {board_program} is not built"
        if not os.path.exists("/dev/fuse"):
            return "there is no /dev/fuse (load the kernel's fuse module: sudo modprobe fuse)"
        if os.geteuid() != 0 and not os.access("/dev/fuse", os.R_OK | os.W_OK):
            return ("/dev/fuse is not usable by this user: run as root, or make /dev/fuse "
                    "usable (mode 0666)")
        if shutil.which("unshare") is None:
            return "unshare is not installed (util-linux)"
        return None

    def unsupported(self, setup):
        if setup.user and os.geteuid() != 0:
            return f"running the board as {setup.user} needs root"
        if setup.user and not self._may_make_user_namespace(setup.user):
            # As in a root where the tests run in namespaces of their own, which nest no more.
            return f"the kernel does not let {setup.user} create a user namespace here"
        return None

    @staticmethod
    def _may_make_user_namespace(user):
        entry = pwd.getpwnam(user)
        probe = processes.run(["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                               "--clear-groups", "--", "unshare", "--user", "--mount", "true"],
                              timeout=scaled(10), check=False)
        return probe.returncode == 0

    @staticmethod
    def trial(script, board_program=None):
        """Why the board does not come up here, in the board script's own words (e.g. the kernel
        refuses this user a namespace), or None: the board is set up once around a command that
        does nothing."""
        argv = [script] + (["--board-program", board_program] if board_program else [])
        try:
            done = processes.run([*argv, "--", "true"], timeout=scaled(20), check=False)
        except HarnessError as error:
            return f"the board was not set up: {error}"
        if done.returncode == 0:
            return None
        return done.stderr.strip() or f"{script} ended with status {done.returncode}"

    def start(self, setup, workdir):
        self._workdir = workdir
        self.user = setup.user
        records = workdir
        argv = []
        if setup.user:
            # The board writes its records as that user, in a folder of the user's.
            entry = pwd.getpwnam(setup.user)
            records = os.path.join(workdir, f"board-{setup.user}")
            os.makedirs(records, exist_ok=True)
            os.chown(records, entry.pw_uid, entry.pw_gid)
            argv = [*_with_usable_fuse(os.path.join(workdir, "dev")),
                    "setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                    "--clear-groups", "--"]
        self._trace_path = os.path.join(records, "board-trace.jsonl")
        self._state_path = os.path.join(records, "board-state.txt")
        self._log_path = os.path.join(workdir, "board.log")
        argv.append(self._script)
        if self._board_program:
            argv += ["--board-program", self._board_program]
        if setup.exported:
            argv += ["--exported", str(LINE)]
        if setup.held:
            argv += ["--held", str(LINE)]
        if setup.base:
            argv += ["--base", str(setup.base)]
        argv += ["--trace", self._trace_path, "--state", self._state_path, "--",
                 LAUNCHER, "desktop_harness.board_agent"]
        with open(self._log_path, "w") as log:
            self._process = processes.start(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=log, text=True, bufsize=1)
        self._agent = _Agent(self._process)
        try:
            self._agent.wait_for_event(lambda report: report.get("event") == "ready",
                                       scaled(10), "the simulated board")
        except HarnessError as error:
            raise HarnessError(f"{error}: {self._board_messages()}") from error
        self._trace_offset = 0
        self._trace_entries = []

    def _board_messages(self):
        try:
            with open(self._log_path) as log:
                return log.read().strip() or "(no message)"
        except OSError:
            return "(no message)"

    def spawn(self, argv, env, output):
        if self.user:
            # The agent, run by the user, writes the program's output.
            entry = pwd.getpwnam(self.user)
            open(output, "wb").close()
            os.chown(output, entry.pw_uid, entry.pw_gid)
        return self._agent.spawn(argv, env, output)

    def line_state(self):
        try:
            with open(self._state_path) as file:
                return parse_readout(file.read())
        except FileNotFoundError as error:
            raise HarnessError(f"the board's readout {self._state_path} is not there") from error

    def trace(self):
        # Entries are whole lines: the board writes each one with a single write.
        with open(self._trace_path) as file:
            file.seek(self._trace_offset)
            text = file.read()
        complete = text[:text.rfind("\n") + 1]
        self._trace_offset += len(complete.encode())
        self._trace_entries += [json.loads(line) for line in complete.splitlines() if line]
        return list(self._trace_entries)

    def files(self):
        return [self._trace_path, self._state_path, self._log_path]

    def stop(self):
        if self._process is None:
            return
        try:
            self._process.stdin.close()
        except OSError:
            pass
        try:
            self._process.wait(scaled(10))
        except subprocess.TimeoutExpired:
            pass
        status = processes.stop(self._process)
        self._process = None
        if status not in (0, None):
            raise HarnessError(f"the simulated board ended with status {status}: "
                               f"{self._board_messages()}")


class SysfsBoard(Board):
    """A real /sys/class/gpio that is there already. The copies run as children of the harness.

    read_state: a callable returning a LineState, or the path of a readout file in the simulated
    board's format; by default the line's own sysfs files are read. prepare(setup) and
    release(setup): callables that make and undo a setup other than a free line; without them,
    "exported already" is made by writing the export file, and "held elsewhere" is unsupported."""

    name = "sysfs"

    def __init__(self, read_state=None, prepare=None, release=None):
        self._read_state = read_state
        self._prepare = prepare
        self._release = release
        self._setup = None

    def unsupported(self, setup):
        if setup.user:
            return "only the simulated board is run by another user"
        if (setup.held or setup.base) and self._prepare is None:
            return f"no way to make the board {setup} (give prepare=)"
        return None

    def start(self, setup, workdir):
        if not os.path.exists(os.path.join(GPIO_DIR, "export")):
            raise HarnessError(f"{GPIO_DIR}/export is not there")
        self._unexport()
        self._setup = setup
        if self._prepare is not None:
            self._prepare(setup)
        elif setup.exported:
            with open(os.path.join(GPIO_DIR, "export"), "w") as file:
                file.write(str(LINE))

    def spawn(self, argv, env, output):
        with open(output, "wb") as file:
            process = processes.start(argv, env=env, stdout=file, stderr=subprocess.STDOUT)
        return _LocalProgram(process)

    def line_state(self):
        if callable(self._read_state):
            return self._read_state()
        if self._read_state is not None:
            with open(self._read_state) as file:
                return parse_readout(file.read())
        line_dir = os.path.join(GPIO_DIR, f"gpio{LINE}")
        if not os.path.isdir(line_dir):
            return LineState(False)
        with open(os.path.join(line_dir, "direction")) as file:
            direction = file.read().strip()
        with open(os.path.join(line_dir, "value")) as file:
            level = int(file.read().strip())
        return LineState(True, direction, level)

    @staticmethod
    def _unexport():
        if os.path.isdir(os.path.join(GPIO_DIR, f"gpio{LINE}")):
            try:
                with open(os.path.join(GPIO_DIR, "unexport"), "w") as file:
                    file.write(str(LINE))
            except OSError:
                pass

    def stop(self):
        if self._setup is not None and self._release is not None:
            self._release(self._setup)
        self._unexport()
        self._setup = None
