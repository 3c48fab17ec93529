"""The steps a scenario is made of: what a person does to the program (start it, click, type,
switch windows, close it) and what is checked afterwards (the log's lines, the line's state, the
accesses that reached the board, the exit status, the window's place and properties). Each step
runs on a scenario run (harness.ScenarioRun) and raises HarnessError when its check fails. Steps
that observe the program add what they saw to the run's record, so that runs of one table on two
boards can be compared."""

import os
import signal
import time

from . import processes
from .boards import LineState
from .program import Copy
from .waiting import HarnessError, dwell, scaled, wait_for

# Bounds of the waits for the program's answers, in seconds (scaled for slow machines).
ANSWER = 5.0
START = 10.0
# How long a change that must not come is looked for.
QUIET = 0.4
# How long an access that must not follow the expected ones is looked for: the board records
# each before it answers, so one that follows would show at once.
SETTLE = 0.05


def _copy(run, name):
    if name not in run.copies:
        raise HarnessError(f"copy {name} was never started")
    return run.copies[name]


def _require_focus(copy, purpose):
    """Keys go to whichever window has the focus: they are sent only if it is the copy's."""
    if not copy.has_focus():
        raise HarnessError(f"{copy} does not have the focus for {purpose}")


class Step:
    """One thing done or checked; str() says which, in the reports."""

    def run(self, run):
        raise NotImplementedError


# What a person does.

class Start(Step):
    """Starts a copy of the program. Unless focused is False, its window gets the focus when it
    appears, as the window manager does for a new window; user runs it as another user."""

    def __init__(self, copy="A", focused=True, user=None):
        self.copy, self.focused, self.user = copy, focused, user

    def __str__(self):
        how = "" if self.focused else ", not focused"
        return f"start copy {self.copy}{how}" + (f" as {self.user}" if self.user else "")

    def run(self, run):
        copy = Copy(self.copy, run)
        run.copies[self.copy] = copy
        copy.start(focused=self.focused, user=self.user)


class Click(Step):
    """A click of the left button on the check box, where the screen shows it."""

    def __init__(self, copy="A"):
        self.copy = copy

    def __str__(self):
        return f"click CheckBox1 of copy {self.copy}"

    def run(self, run):
        copy = _copy(run, self.copy)
        left, top, width, height = copy.view.extents(copy.view.checkbox)
        origin_left, origin_top = run.desktop.component_origin(copy.window)
        run.desktop.click(origin_left + left + min(10, width // 2),
                          origin_top + top + height // 2)


class Key(Step):
    """Key presses through XTest, to the window that has the focus, which must be the copy's."""

    def __init__(self, copy, *keys):
        self.copy, self.keys = copy, keys

    def __str__(self):
        return f"press {' '.join(self.keys)} in copy {self.copy}"

    def run(self, run):
        copy = _copy(run, self.copy)
        _require_focus(copy, f"the keys {self.keys}")
        run.desktop.key(*self.keys)


class Type(Step):
    def __init__(self, copy, text):
        self.copy, self.text = copy, text

    def __str__(self):
        return f"type {self.text!r} in copy {self.copy}"

    def run(self, run):
        copy = _copy(run, self.copy)
        _require_focus(copy, "typing")
        run.desktop.type(self.text)


class Activate(Step):
    """Gives the copy's window the focus through the window manager."""

    def __init__(self, copy="A"):
        self.copy = copy

    def __str__(self):
        return f"switch to copy {self.copy}"

    def run(self, run):
        copy = _copy(run, self.copy)
        run.desktop.activate(copy.window)
        wait_for(f"the focus in the window of {copy}", copy.has_focus, ANSWER,
                 seen=lambda: f"window {run.desktop.focused_window()} has it")


class OtherWindow(Step):
    """Opens a window of another program, which takes the focus."""

    def __str__(self):
        return "open another program's window"

    def run(self, run):
        process = processes.start(run.desktop.other_window_command(),
                                  env=run.session.environment())
        run.others.append(process)

        def focused():
            windows = run.desktop.other_windows()
            return bool(windows) and run.desktop.focused_window() in windows

        wait_for("the focus in another program's window", focused, START)


class Close(Step):
    """A close request: through the window manager (as the title bar's button sends it), or
    Alt+F4, the window manager's key for it."""

    def __init__(self, copy="A", how="request"):
        self.copy, self.how = copy, how

    def __str__(self):
        return f"close copy {self.copy}" + (" with Alt+F4" if self.how == "alt-f4" else "")

    def run(self, run):
        copy = _copy(run, self.copy)
        # The last chance to compare the events' text with the view's own.
        copy.view.check_against_view()
        copy.view.closing_since = time.monotonic()
        if self.how == "alt-f4":
            _require_focus(copy, "Alt+F4")
            run.desktop.key("alt+F4")
        else:
            run.desktop.close(copy.window)


class Kill(Step):
    def __init__(self, copy="A", number=signal.SIGKILL):
        self.copy, self.number = copy, number

    def __str__(self):
        return f"send {signal.Signals(self.number).name} to copy {self.copy}"

    def run(self, run):
        copy = _copy(run, self.copy)
        copy.view.closing_since = time.monotonic()
        copy.process.send_signal(self.number)


# What is checked.

class Log(Step):
    """The copy's log reads exactly these lines (within a bound), and, with hold, still does
    after that many seconds."""

    def __init__(self, copy, *lines, hold=0.0):
        self.copy, self.lines, self.hold = copy, list(lines), hold

    def __str__(self):
        return f"log of copy {self.copy} reads {self.lines}" + (
            f" and stays so" if self.hold else "")

    def run(self, run):
        copy = _copy(run, self.copy)
        view = copy.view
        wait_for(f"the log lines {self.lines} in {copy}", lambda: view.log_lines() == self.lines,
                 ANSWER, seen=lambda: f"the log reads {view.log_lines()}")
        if self.hold:
            dwell(self.hold)
            if view.log_lines() != self.lines:
                raise HarnessError(f"the log of {copy} changed to {view.log_lines()} after it "
                                   f"read {self.lines}")
        if copy.running() and view.closing_since is None:
            view.check_against_view()
        run.record.append({"copy": self.copy, "log": view.log_lines()})


class Line(Step):
    """Line 17's state on the board."""

    def __init__(self, exported, direction=None, level=None):
        self.expected = LineState(exported, direction, level)

    def __str__(self):
        return f"line 17 {self.expected}"

    def run(self, run):
        state = wait_for(f"line 17 {self.expected}",
                         lambda: run.board.line_state() == self.expected, ANSWER,
                         seen=lambda: f"line 17 {run.board.line_state()}")
        run.record.append({"line": run.board.line_state().as_json()})
        return state


class Write:
    """One write of the program as the board sees it: the open, one write, the close."""

    def __init__(self, path, data, result, error=None):
        self.path, self.data, self.result, self.error = path, data, result, error

    def accesses(self):
        write = f"write {self.path} {self.data!r} ({len(self.data)} bytes) -> {self.result}"
        return [f"open {self.path} O_WRONLY|O_LARGEFILE -> 0",
                write + (f" {self.error}" if self.error else ""),
                f"close {self.path} -> 0"]


def _describe(entry):
    op, path, result = entry["op"], entry["path"], entry["result"]
    error = f" {entry['errno']}" if entry.get("errno") else ""
    if op == "open":
        return f"open {path} {entry['flags']} -> {result}{error}"
    if op == "write":
        return f"write {path} {entry['data']!r} ({entry['size']} bytes) -> {result}{error}"
    if op == "flush":
        return f"close {path} -> {result}{error}"
    return f"{op} {path} -> {result}{error}"


class Calls(Step):
    """The accesses of the copy that reached the board since the last Calls of that copy, in
    order: one Write for each write expected, or none where nothing may reach the board. A board
    without a trace cannot show them: the run lists the step as not checked."""

    def __init__(self, copy, *writes):
        self.copy = copy
        self.expected = [line for write in writes for line in write.accesses()]

    def __str__(self):
        return f"accesses of copy {self.copy}: {self.expected or 'none'}"

    def run(self, run):
        if not run.board.has_trace:
            run.unchecked.append(f"the accesses of copy {self.copy} (the board keeps no trace)")
            return
        copy = _copy(run, self.copy)
        pid = copy.pid

        def made():
            # release comes from the kernel later, on behalf of no process; how often the kernel
            # looks a name up depends on its path walk, and a failed open shows in the log.
            own = [_describe(entry) for entry in run.board.trace()
                   if entry.get("pid") == pid and entry["op"] not in ("release", "lookup")]
            return own[run.seen_calls.get(self.copy, 0):]

        wait_for(f"the accesses {self.expected} of {copy}",
                 lambda: made()[:len(self.expected)] == self.expected, ANSWER,
                 seen=lambda: f"{made()}")
        dwell(SETTLE)
        if made() != self.expected:
            raise HarnessError(f"{copy} made more accesses than {self.expected}: {made()}")
        run.seen_calls[self.copy] = run.seen_calls.get(self.copy, 0) + len(self.expected)


class Pause(Step):
    """A full second between the export's write and its close. On a board with a trace, the
    write and the close give the exact times; where the export never reached the board, the
    direction's first access comes after the close. Without a trace only the log is left, which
    shows when its lines came, not when they were written (a program still joining the
    accessibility bus holds its first changes back): then the direction's result must come a
    second after the first focus was seen."""

    MINIMUM_SECONDS = 1.0
    # How late the harness may have seen the first focus, and so the export's write.
    SEEN_LATE_SECONDS = 0.25

    def __init__(self, copy="A"):
        self.copy = copy

    def __str__(self):
        return f"a full second between the export's write and its close in copy {self.copy}"

    def _check(self, gap, what, slack=0.0):
        if gap < self.MINIMUM_SECONDS - slack:
            raise HarnessError(f"{what} came {gap:.3f} s after the export's write, not at least "
                               f"{self.MINIMUM_SECONDS - slack:g} s")

    def run(self, run):
        copy = _copy(run, self.copy)
        if run.board.has_trace:
            pid = copy.pid
            own = [entry for entry in run.board.trace() if entry.get("pid") == pid]
            writes = [e for e in own if e["path"] == "export" and e["op"] == "write"]
            closes = [e for e in own if e["path"] == "export" and e["op"] == "flush"]
            if writes and closes:
                self._check((closes[0]["mono_us"] - writes[0]["mono_us"]) / 1e6,
                            "the export's close on the board")
                return
        if copy.focused_at is None:
            raise HarnessError(f"{copy} was not seen getting the focus")
        late = scaled(self.SEEN_LATE_SECONDS)
        seen = f" (taking the write as no more than {late:g} s before the first focus was seen)"
        # The board's clock is the harness's (CLOCK_MONOTONIC). A copy whose every access the
        # kernel refuses, or finds no name for (which the board does not trace), leaves only its
        # log.
        direction = ([e for e in own if e["path"].startswith("gpio17")]
                     if run.board.has_trace else [])
        if direction:
            self._check(direction[0]["mono_us"] / 1e6 - copy.focused_at,
                        f"the direction's first access on the board ({direction[0]['op']})" +
                        seen, late)
            return
        times = copy.view.line_times()
        if len(times) < 4:
            raise HarnessError(f"the log of {copy} has no result of the direction's write yet")
        self._check(times[3] - copy.focused_at, "the direction's result in the log" + seen, late)


class Exit(Step):
    def __init__(self, copy="A", status=0):
        self.copy, self.status = copy, status

    def __str__(self):
        return f"copy {self.copy} ends with status {self.status}"

    def run(self, run):
        copy = _copy(run, self.copy)
        status = copy.process.wait(scaled(ANSWER))
        if status is None:
            raise HarnessError(f"{copy} did not end within {scaled(ANSWER):g} s")
        run.record.append({"copy": self.copy, "exit": status})
        if status != self.status:
            raise HarnessError(f"{copy} ended with status {status}, not {self.status}; its output: "
                               f"{copy.output_text() or '(none)'}")


class Focused(Step):
    """Which of the copy's components has the keyboard focus: "LogMemo" or "CheckBox1"."""

    def __init__(self, copy, component):
        self.copy, self.component = copy, component

    def __str__(self):
        return f"{self.component} of copy {self.copy} has the focus"

    def run(self, run):
        view = _copy(run, self.copy).view
        # The memo's text, inside its scrolled frame, is what takes the focus.
        targets = {"LogMemo": view.text, "CheckBox1": view.checkbox}
        wait_for(f"the focus on {self.component}", lambda: view.focused(targets[self.component]),
                 ANSWER)
        for name, target in targets.items():
            if name != self.component and view.focused(target):
                raise HarnessError(f"{name} has the focus as well as {self.component}")


class Announced(Step):
    """A component's accessible name and description, as a screen reader announces them."""

    def __init__(self, copy, component, name, description=""):
        self.copy, self.component, self.said = copy, component, (name, description)

    def __str__(self):
        return f"{self.component} of copy {self.copy} is announced as {self.said!r}"

    def run(self, run):
        said = _copy(run, self.copy).view.announced(self.component)
        if said != self.said:
            raise HarnessError(f"{self.component} is announced as {said!r}, not {self.said!r}")


class WindowFocus(Step):
    def __init__(self, copy, focused):
        self.copy, self.focused = copy, focused

    def __str__(self):
        return f"the window of copy {self.copy} " + ("has" if self.focused else "lacks") + \
            " the focus"

    def run(self, run):
        copy = _copy(run, self.copy)
        if copy.has_focus() != self.focused:
            raise HarnessError(f"{copy}'s window " + (
                "does not have the focus" if self.focused else "has the focus"))


class Checked(Step):
    def __init__(self, copy, checked):
        self.copy, self.checked = copy, checked

    def __str__(self):
        return f"CheckBox1 of copy {self.copy} is " + ("ticked" if self.checked else "clear")

    def run(self, run):
        view = _copy(run, self.copy).view
        wait_for(str(self), lambda: view.checked() == self.checked, ANSWER)


class NotScrolled(Step):
    def __init__(self, copy="A"):
        self.copy = copy

    def __str__(self):
        return f"the log view of copy {self.copy} is not scrolled"

    def run(self, run):
        positions = _copy(run, self.copy).view.scroll_positions()
        if not positions:
            raise HarnessError("the log view shows no scroll bars on the accessibility bus")
        for value, minimum in positions:
            if value != minimum:
                raise HarnessError(f"the log view is scrolled: a scroll bar is at {value}, "
                                   f"not {minimum}")


def _component(view, name):
    return {"LogMemo": view.memo, "CheckBox1": view.checkbox}[name]


class Frame(Step):
    """The window manager's frame is where the window asked to be."""

    def __init__(self, copy, left, top):
        self.copy, self.place = copy, (left, top)

    def __str__(self):
        return f"the frame of copy {self.copy} at {self.place}"

    def run(self, run):
        copy = _copy(run, self.copy)
        place = run.desktop.geometry(run.desktop.frame(copy.window))[:2]
        if place != self.place:
            raise HarnessError(f"the frame is at {place}, not {self.place}")


class ClientArea(Step):
    def __init__(self, copy, left, top, width, height):
        self.copy, self.geometry = copy, (left, top, width, height)

    def __str__(self):
        return f"the client area of copy {self.copy} at {self.geometry}"

    def run(self, run):
        copy = _copy(run, self.copy)
        wait_for(f"the client area at {self.geometry}",
                 lambda: run.desktop.geometry(copy.window) == self.geometry, ANSWER,
                 seen=lambda: f"it is at {run.desktop.geometry(copy.window)}")


class Place(Step):
    """A component's place in the client area, and its size where given."""

    def __init__(self, copy, component, left, top, width=None, height=None):
        self.copy, self.component = copy, component
        self.place, self.size = (left, top), (width, height)

    def __str__(self):
        size = f" size {self.size}" if self.size[0] is not None else ""
        return f"{self.component} of copy {self.copy} at {self.place}{size}"

    def run(self, run):
        copy = _copy(run, self.copy)
        area_left, area_top = run.desktop.geometry(copy.window)[:2]
        left, top, width, height = copy.view.extents(_component(copy.view, self.component))
        origin_left, origin_top = run.desktop.component_origin(copy.window)
        place = (origin_left + left - area_left, origin_top + top - area_top)
        if place != self.place:
            raise HarnessError(f"{self.component} is at {place}, not {self.place}")
        if self.size[0] is not None and (width, height) != self.size:
            raise HarnessError(f"{self.component} is {width} x {height}, not "
                               f"{self.size[0]} x {self.size[1]}")


class Resize(Step):
    def __init__(self, copy, width, height):
        self.copy, self.size = copy, (width, height)

    def __str__(self):
        return f"resize copy {self.copy} to {self.size[0]} x {self.size[1]}"

    def run(self, run):
        copy = _copy(run, self.copy)
        run.desktop.resize(copy.window, *self.size)
        # Until the program has drawn the new size, it may still answer an earlier request, and
        # a compositor that sizes a floating window after what its client draws would take that
        # answer over a request sent meanwhile: the next step waits for it.
        wait_for(f"the client area {self.size[0]} x {self.size[1]}, drawn by the program",
                 lambda: run.desktop.geometry(copy.window)[2:] == self.size and
                 run.desktop.drawn_size(copy) == self.size, ANSWER,
                 seen=lambda: f"it is {run.desktop.geometry(copy.window)[2:]}, drawn "
                 f"{run.desktop.drawn_size(copy)}")


class Icons(Step):
    """The window's icon property carries images of these square sizes (among others)."""

    def __init__(self, copy, *sizes):
        self.copy, self.sizes = copy, sizes

    def __str__(self):
        return f"icons of {self.sizes} pixels on copy {self.copy}"

    def run(self, run):
        copy = _copy(run, self.copy)
        found = run.desktop.icon_sizes(copy.window)
        missing = [size for size in self.sizes if (size, size) not in found]
        if missing:
            raise HarnessError(f"_NET_WM_ICON has no image of {missing} pixels; it has {found}")


class Title(Step):
    def __init__(self, copy, title):
        self.copy, self.title = copy, title

    def __str__(self):
        return f"the title of copy {self.copy} is {self.title!r}"

    def run(self, run):
        copy = _copy(run, self.copy)
        shown = run.desktop.title(copy.window)
        if shown != self.title:
            raise HarnessError(f"the window's title is {shown!r}, not {self.title!r}")
        if copy.view.frame.name != self.title:
            raise HarnessError(f"the accessible frame is named {copy.view.frame.name!r}")


class ClientSize(Step):
    """The client area's size, wherever the window manager placed it."""

    def __init__(self, copy, width, height):
        self.copy, self.size = copy, (width, height)

    def __str__(self):
        return f"the client area of copy {self.copy} is {self.size[0]} x {self.size[1]}"

    def run(self, run):
        copy = _copy(run, self.copy)
        wait_for(str(self), lambda: run.desktop.geometry(copy.window)[2:] == self.size, ANSWER,
                 seen=lambda: f"it is {run.desktop.geometry(copy.window)[2:]}")


class Shown(Step):
    """The window shows whole on the screen, at whatever place the compositor chose for it: a
    Wayland client cannot ask for one."""

    def __init__(self, copy="A"):
        self.copy = copy

    def __str__(self):
        return f"the window of copy {self.copy} shows whole on the screen"

    def run(self, run):
        copy = _copy(run, self.copy)
        if not run.desktop.on_screen(copy.window):
            raise HarnessError(f"the window is at {run.desktop.geometry(copy.window)}, not "
                               "whole on the screen")
        if not copy.running():
            raise HarnessError(f"{copy} has ended")


class AppId(Step):
    """The name the compositor gives docks and window lists for the copy's window (the app_id of
    a Wayland window, the class of an X11 one)."""

    def __init__(self, copy, app_id):
        self.copy, self.app_id = copy, app_id

    def __str__(self):
        return f"the compositor names copy {self.copy}'s application {self.app_id!r}"

    def run(self, run):
        shown = run.desktop.app_id(_copy(run, self.copy).window)
        if shown != self.app_id:
            raise HarnessError(f"the compositor names it {shown!r}, not {self.app_id!r}")


class DesktopEntry(Step):
    """The installed files give the copy's window its name and icon on a dock or in a window
    list: the menu entry whose file is named after the name the desktop reports (and whose
    StartupWMClass, if it has one, is that name), with that name and an icon of the hicolor theme
    that is installed too."""

    def __init__(self, copy, name, icon_sizes):
        self.copy, self.name, self.icon_sizes = copy, name, icon_sizes

    def __str__(self):
        return f"an installed menu entry for copy {self.copy}'s window, named {self.name!r}"

    def run(self, run):
        from gi.repository import GLib
        if not run.installed:
            raise HarnessError("no install tree was given (--installed)")
        app_id = run.desktop.app_id(_copy(run, self.copy).window)
        share = os.path.join(run.installed, "share")
        path = os.path.join(share, "applications", f"{app_id}.desktop")
        entry = GLib.KeyFile()
        try:
            entry.load_from_file(path, GLib.KeyFileFlags.NONE)
            name = entry.get_string("Desktop Entry", "Name")
            icon = entry.get_string("Desktop Entry", "Icon")
        except GLib.Error as error:
            raise HarnessError(f"no menu entry for {app_id!r}: {path}: {error.message}")
        if name != self.name:
            raise HarnessError(f"{path} names the program {name!r}, not {self.name!r}")
        # An X11 desktop pairs a window with the entry whose StartupWMClass is the window's class.
        try:
            window_class = entry.get_string("Desktop Entry", "StartupWMClass")
        except GLib.Error:
            window_class = app_id
        if window_class != app_id:
            raise HarnessError(f"{path} gives the window class {window_class!r}, but the "
                               f"window's is {app_id!r}")
        missing = [size for size in self.icon_sizes if not os.path.exists(os.path.join(
            share, "icons", "hicolor", f"{size}x{size}", "apps", f"{icon}.png"))]
        if missing:
            raise HarnessError(f"the icon {icon!r} of {path} is not installed at {missing}")
