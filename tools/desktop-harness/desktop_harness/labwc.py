"""The boards' own desktop compositor, labwc, as a Wayland session and its desktop: labwc runs
in a Debian root of a release that has it (tests/support/in-root), on its headless backend with
one output the size of the other sessions', and the program, the input devices and every tool of
the harness are this machine's, connected to its socket in the session's folder.

labwc has no command socket. What the harness does and reads goes through what any client of it
may use: the list of windows that task bars get (their title, app_id and focus, and the focus
given and the close request sent as a task bar's button does: wayland-windows); real input
(wayland-input), which also resizes the focused window through the key bindings of the session's
own configuration (labwc-rc.xml); and what the program says in its own protocol log
(WAYLAND_DEBUG): the size it drew, and where on its surface it was told the pointer is, which
places its window on the screen."""

import os
import pwd
import queue
import shutil
import subprocess
import threading
import time

from . import ROOT, processes
from .wayland_desktop import OTHER_TITLE, OTHER_WINDOW_SCRIPT, WaylandDesktop
from .wayland_log import drawn_geometry, pointer_places
from .wayland_session import COMPOSITOR_USER, OUTPUT, InputDevices, WaylandSession
from .waiting import HarnessError, scaled, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
IN_ROOT = os.path.join(ROOT, "tests", "support", "in-root")
# A first start reads labwc and its libraries from a root not yet in memory.
START_TIMEOUT = 30.0
ANSWER = 5.0
TOOLS = ("grim", "setpriv")
# The headless backend's one output, which wlr-randr gives the session's size.
HEADLESS_OUTPUT = "HEADLESS-1"

# The resizes: ResizeRelative by each power of two up to the largest, wider, narrower, taller and
# lower, each on a key of its own (Super with Alt for the width, with Ctrl for the height, Shift
# for the smaller), so that any size is a few key presses away.
RESIZE_STEPS = tuple(2 ** power for power in range(10))


def _resize_key(step, width, grow):
    """The key combination (wayland-input's and labwc's spelling) for one resize step."""
    modifiers = ["super", "alt" if width else "ctrl"] + ([] if grow else ["shift"])
    key = f"F{RESIZE_STEPS.index(step) + 1}"
    labwc = "-".join({"super": "W", "alt": "A", "ctrl": "C", "shift": "S"}[m] for m in modifiers)
    return "+".join(modifiers + [key]), f"{labwc}-{key}"


def resize_bindings():
    """The labwc key bindings of every resize step, for the configuration."""
    lines = []
    for step in RESIZE_STEPS:
        for width in (True, False):
            for grow in (True, False):
                amount = step if grow else -step
                edge = "right" if width else "bottom"
                lines.append(f'    <keybind key="{_resize_key(step, width, grow)[1]}">'
                             f'<action name="ResizeRelative" {edge}="{amount}"/></keybind>')
    return "\n".join(lines)


def resize_presses(width_change, height_change):
    """The key presses that change the size so, each with the change it makes (dw, dh): the
    largest steps first. A change beyond the steps is a ValueError."""
    presses = []
    for change, width in ((width_change, True), (height_change, False)):
        left = abs(change)
        if left >= 2 * RESIZE_STEPS[-1]:
            raise ValueError(f"a change of {change} pixels is more than the key bindings make")
        for step in reversed(RESIZE_STEPS):
            if left >= step:
                left -= step
                amount = step if change > 0 else -step
                presses.append((_resize_key(step, width, change > 0)[0],
                                (amount, 0) if width else (0, amount)))
    return presses


def missing_facility(input_tool, windows_tool, root):
    """Why a labwc session cannot be set up here, or None."""
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-packages wayland)"
    for name, tool in (("wayland-input", input_tool), ("wayland-windows", windows_tool)):
        if not tool or not os.access(tool, os.X_OK):
            return f"{name} is not built (libwayland-dev, libxkbcommon-dev, libwayland-bin)"
    if not root or not os.access(os.path.join(root, "usr", "bin", "labwc"), os.X_OK):
        return f"no Debian root with labwc was given (got {root!r})"
    if os.geteuid() != 0:
        return "labwc runs in a Debian root, which needs root"
    return None


class WindowList:
    """The compositor's windows as wayland-windows tells them: each one's title, app_id and
    states, taken as a whole at each "done" as the protocol has it, and when each became the
    active one. Lines that are no news (answers) are handed back."""

    def __init__(self):
        self.windows = {}
        self._pending = {}
        self.activations = []

    def apply(self, line, moment):
        """Takes one line; returns it if it is an answer to a command, else None."""
        word, _, rest = line.strip().partition(" ")
        number, _, value = rest.partition(" ")
        if word not in ("window", "title", "app_id", "state", "done", "closed") or \
                not number.isdigit():
            return line.strip()
        number = int(number)
        if word == "window":
            self._pending[number] = {"title": "", "app_id": "", "states": ()}
        elif word == "closed":
            self._pending.pop(number, None)
            self.windows.pop(number, None)
        elif number in self._pending:
            window = self._pending[number]
            if word == "title" or word == "app_id":
                window[word] = value
            elif word == "state":
                window["states"] = () if value == "-" else tuple(value.split())
            elif word == "done":
                was = self.windows.get(number, {}).get("states", ())
                if "activated" in window["states"] and "activated" not in was:
                    self.activations.append((moment, number))
                self.windows[number] = dict(window)
        return None

    def focused(self):
        return next((number for number, window in self.windows.items()
                     if "activated" in window["states"]), None)


class Windows:
    """wayland-windows for the whole session: its news followed by a thread as it comes, so that
    the moment a window became the active one is known; and its commands."""

    def __init__(self, tool, env, log):
        self._list = WindowList()
        self._lock = threading.Lock()
        self._answers = queue.Queue()
        self._process = processes.start([tool], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=log, text=True, bufsize=1)
        log.close()
        threading.Thread(target=self._read, daemon=True).start()
        self._answer("listing the windows", "ready")

    def _read(self):
        for line in self._process.stdout:
            with self._lock:
                answer = self._list.apply(line, time.monotonic())
            if answer is not None:
                self._answers.put(answer)
        self._answers.put(None)

    def _answer(self, what, expected="ok"):
        try:
            answer = self._answers.get(timeout=scaled(ANSWER))
        except queue.Empty:
            raise HarnessError(f"wayland-windows did not answer {what} within "
                               f"{scaled(ANSWER):g} s") from None
        if answer is None:
            raise HarnessError(f"wayland-windows ended while {what} (see windows.log)")
        if answer != expected:
            raise HarnessError(f"wayland-windows, {what}: {answer}")

    def send(self, command):
        try:
            self._process.stdin.write(command + "\n")
            self._process.stdin.flush()
        except OSError as error:
            raise HarnessError(f"wayland-windows has gone: {error}") from error
        self._answer(repr(command))

    def snapshot(self):
        """{number: {"title", "app_id", "states"}} as the compositor last told."""
        with self._lock:
            return {number: dict(window) for number, window in self._list.windows.items()}

    def focused(self):
        with self._lock:
            return self._list.focused()

    def activated_at(self, window, since):
        """The first time at or after since that window became active, or None."""
        with self._lock:
            return next((moment for moment, active in self._list.activations
                         if active == window and moment >= since), None)

    def stop(self):
        processes.stop(self._process)


class LabwcSession(WaylandSession):
    def __init__(self, workdir, input_tool, windows_tool, root):
        super().__init__(workdir, input_tool)
        self.kind = "labwc"
        self.windows_tool = windows_tool
        self.root = root
        self.windows = None

    def stop(self):
        if self.windows is not None:
            self.windows.stop()
        self.windows = None
        super().stop()

    def ensure_wm(self):
        if self._compositor is None or self._compositor.poll() is not None:
            raise HarnessError("the compositor has ended (see labwc.log)")

    def _start_compositor(self):
        runtime = os.path.join(self.workdir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        config = os.path.join(self.workdir, "labwc")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(HERE, "labwc-rc.xml")) as template:
            text = template.read().replace("@RESIZE_BINDINGS@", resize_bindings())
        with open(os.path.join(config, "rc.xml"), "w") as file:
            file.write(text)
        os.chmod(config, 0o755)
        os.chmod(os.path.join(config, "rc.xml"), 0o644)
        ready = os.path.join(runtime, "output-ready")
        user = pwd.getpwnam(COMPOSITOR_USER)
        os.chown(runtime, user.pw_uid, user.pw_gid)
        # The output gets its size from a client of the compositor's own start, which then
        # leaves a mark: labwc's start-up command.
        startup = (f"sh -c 'wlr-randr --output {HEADLESS_OUTPUT} --custom-mode "
                   f"{OUTPUT[0]}x{OUTPUT[1]} && touch {ready}'")
        argv = [IN_ROOT, "--overlay", "--bind", f"{self.workdir}:{self.workdir}"]
        for name, value in (("XDG_RUNTIME_DIR", runtime), ("WLR_BACKENDS", "headless"),
                            ("WLR_LIBINPUT_NO_DEVICES", "1"), ("WLR_RENDERER", "pixman"),
                            ("WLR_HEADLESS_OUTPUTS", "1"), ("HOME", self.home)):
            argv += ["--env", f"{name}={value}"]
        argv += [self.root, "--", "setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                 "--clear-groups", "--", "labwc", "--config-dir", config, "--startup", startup]
        with self._log("labwc.log") as log:
            self._compositor = processes.start(argv, stdout=log, stderr=log)

        def started():
            if self._compositor.poll() is not None:
                raise HarnessError("labwc ended at its start (see labwc.log)")
            if not os.path.exists(ready):
                return None
            return next((name for name in os.listdir(runtime)
                         if name.startswith("wayland-") and not name.endswith(".lock")), None)

        display = wait_for("labwc's socket and its output's size", started, START_TIMEOUT)
        self.wayland_display = os.path.join(runtime, display)
        self.input = InputDevices(self.input_tool, self.environment(), self._log("input.log"))
        self.windows = Windows(self.windows_tool, self.environment(), self._log("windows.log"))


class LabwcDesktop(WaylandDesktop):
    """The desktop of a labwc session. A window is wayland-windows' number for it; it is a
    copy's once the copy's program has made its window and it is the oldest window that no other
    copy has (copies start one after the other), and its place is found by pointing at it. The
    input and the screenshots are those of any Wayland session (WaylandDesktop's); what sway's
    IPC answers there is had here as described above."""

    def __init__(self, session):
        self._session = session
        self._input = session.input
        self._windows = session.windows
        self.activations = session.windows
        # window: the pid of the copy's program, its protocol log, its last place found.
        self._owners = {}
        self._logs = {}
        self._places = {}

    def _window(self, window):
        found = self._windows.snapshot().get(window)
        if found is None:
            raise HarnessError(f"the compositor has no window {window}")
        return found

    def _log(self, window):
        try:
            with open(self._logs[window], errors="replace") as file:
                return file.read()
        except KeyError:
            raise HarnessError(f"window {window} is no copy's of the program") from None
        except OSError as error:
            raise HarnessError(f"the protocol log of window {window}: {error}") from error

    def visible_windows(self, pid):
        windows = self._windows.snapshot()
        claimed = [number for number, owner in self._owners.items()
                   if owner == pid and number in windows]
        if claimed:
            return claimed
        try:
            # The program's protocol log goes to its standard error.
            log = os.readlink(f"/proc/{pid}/fd/2")
            with open(log, errors="replace") as file:
                drawn = drawn_geometry(file.read())
        except OSError:
            return []
        free = sorted(number for number, window in windows.items()
                      if number not in self._logs and window["title"] != OTHER_TITLE)
        if drawn is None or not free:
            return []
        self._logs[free[0]] = log
        self._owners[free[0]] = pid
        return [free[0]]

    def other_window_command(self):
        return ["/usr/bin/python3", "-c", OTHER_WINDOW_SCRIPT]

    def other_windows(self):
        return [number for number, window in self._windows.snapshot().items()
                if window["title"] == OTHER_TITLE]

    def focused_window(self):
        return self._windows.focused()

    def activate(self, window):
        self._windows.send(f"activate {window}")

    def close(self, window):
        """The close request (xdg_toplevel.close), as the title bar's button sends it."""
        self._windows.send(f"close {window}")

    def program_environment(self):
        return {"WAYLAND_DEBUG": "client"}

    def resize(self, window, width, height):
        """labwc's key bindings act on the focused window: each step is a key press, answered by
        the program's drawing before the next (a step sent meanwhile would be sized from a size
        the program has not taken yet)."""
        if self.focused_window() != window:
            raise HarnessError(f"window {window} must have the focus to be resized by keys")
        drawn = drawn_geometry(self._log(window))
        if drawn is None:
            raise HarnessError(f"window {window} has drawn nothing yet")
        size = drawn[2:]
        for combo, (more_width, more_height) in resize_presses(width - size[0],
                                                               height - size[1]):
            size = (size[0] + more_width, size[1] + more_height)
            self.key(combo)
            wait_for(f"window {window} drawn at {size[0]} x {size[1]}",
                     lambda: (drawn_geometry(self._log(window)) or (0, 0, 0, 0))[2:] == size,
                     ANSWER, seen=lambda: f"it is drawn at {drawn_geometry(self._log(window))}")

    def app_id(self, window):
        return self._window(window)["app_id"]

    def title(self, window):
        return self._window(window)["title"]

    def geometry(self, window):
        """(left, top, width, height) of the window's own surface on the output: its size as the
        program drew it, its place found by pointing into it twice, one pixel apart, and reading
        where the program was told the pointer is (two places that differ as the pointer moved
        are surely the answers to these two moves). The first aim is the output's middle, where
        labwc puts a new window; then the middle of where it was."""
        self._window(window)
        drawn = drawn_geometry(self._log(window))
        if drawn is None:
            raise HarnessError(f"window {window} has drawn nothing yet")
        inner_left, inner_top, width, height = drawn
        left, top = self._places.get(window, ((OUTPUT[0] - width) // 2,
                                              (OUTPUT[1] - height) // 2))
        aim = (min(max(left + width // 2, 1), OUTPUT[0] - 1),
               min(max(top + height // 2, 0), OUTPUT[1] - 1))
        since = len(self._log(window))
        if self._input.pointer == (aim[0] - 1, aim[1]):
            self.move_pointer(aim[0], aim[1])
        self.move_pointer(aim[0] - 1, aim[1])
        self.move_pointer(*aim)

        def answered():
            places = pointer_places(self._log(window), since)
            if len(places) >= 2 and None not in places[-2:] and \
                    (places[-1][0] - places[-2][0], places[-1][1] - places[-2][1]) == (1, 0):
                return places[-1]
            return None

        local = wait_for(f"the pointer at {aim} told to the program of window {window}",
                         answered, ANSWER, seen=lambda: "it was told of "
                         f"{pointer_places(self._log(window), since)} (another window above?)")
        place = (aim[0] - round(local[0]) + inner_left, aim[1] - round(local[1]) + inner_top)
        self._places[window] = place
        return (*place, width, height)

    def component_origin(self, window):
        return self.geometry(window)[:2]

    def on_screen(self, window):
        if "minimized" in self._window(window)["states"]:
            return False
        left, top, width, height = self.geometry(window)
        return width > 0 and height > 0 and left >= 0 and top >= 0 and \
            left + width <= OUTPUT[0] and top + height <= OUTPUT[1]

    def icon_sizes(self, window):
        raise HarnessError("a Wayland window carries no icons")
