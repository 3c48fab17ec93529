"""What a person does and sees on the X side: windows found by their process, the focus, close
requests through the window manager, real input through XTest (xdotool, never XSendEvent, which
GTK ignores), window geometry as xwininfo reports it (xdotool and wmctrl report openbox's frames
wrongly), window properties, and screenshots."""

import re
import shutil
import subprocess
import threading
import time

from . import processes
from .waiting import HarnessError


def _own_pid(pid):
    """The number process pid has in its own PID namespace (the last of its NSpid numbers)."""
    try:
        with open(f"/proc/{pid}/status") as file:
            for line in file:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
    except OSError:
        pass
    return pid


class ActivationWatch:
    """When each window became the active one, noted by a thread as the news comes from a command
    that follows the focus (the window manager's or the compositor's): polling the focus instead
    sees it late on a busy machine, by the time a tool takes to start. A kind of desktop says
    which command, and how to read the window out of one of its lines (window_of)."""

    def __init__(self, session, command):
        self._lock = threading.Lock()
        self._changes = []
        self._process = processes.start(
            command, env=session.environment(), stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True, bufsize=1)
        threading.Thread(target=self._read, daemon=True).start()

    def window_of(self, line):
        """The window that a line of the command's output reports as newly active, or None."""
        raise NotImplementedError

    def _read(self):
        for line in self._process.stdout:
            moment = time.monotonic()
            window = self.window_of(line)
            if window is not None:
                with self._lock:
                    self._changes.append((moment, window))

    def activated_at(self, window, since):
        """The first time at or after since that window became active, or None."""
        with self._lock:
            return next((moment for moment, active in self._changes
                         if active == window and moment >= since), None)


class WindowManagerActivations(ActivationWatch):
    """xprop follows the root window's _NET_ACTIVE_WINDOW, which the window manager sets as it
    gives a window the focus."""

    def __init__(self, session):
        super().__init__(session, ["xprop", "-root", "-spy", "-notype", "_NET_ACTIVE_WINDOW"])

    def window_of(self, line):
        match = re.search(r"window id # (0x[0-9a-f]+)", line)
        return int(match.group(1), 16) if match else None


class Desktop:
    def __init__(self, session):
        self._session = session
        self.activations = WindowManagerActivations(session)

    def _run(self, *argv, check=True):
        return self._session.run(list(argv), check=check)

    def visible_windows(self, pid):
        """Ids of the mapped top-level windows of process pid, oldest first. A program names its
        process in _NET_WM_PID as it sees it itself, which in a PID namespace of its own is not
        the number the harness sees."""
        result = self._run("xdotool", "search", "--onlyvisible", "--pid", str(_own_pid(pid)),
                           check=False)
        return [int(line) for line in result.stdout.split()]

    def visible_windows_of_class(self, name):
        result = self._run("xdotool", "search", "--onlyvisible", "--class", name, check=False)
        return [int(line) for line in result.stdout.split()]

    def other_window_command(self):
        """A window of another program, which takes the focus when it appears."""
        return ["xmessage", "-geometry", "+40+40", "another window"]

    def other_windows(self):
        # xmessage sets no _NET_WM_PID: it is found by its class.
        return self.visible_windows_of_class("Xmessage")

    def focused_window(self):
        result = self._run("xdotool", "getwindowfocus", check=False)
        text = result.stdout.strip()
        return int(text) if text.isdigit() else None

    def activate(self, window):
        """Asks the window manager to give window the focus, as a click on its frame would."""
        self._run("wmctrl", "-i", "-a", hex(window))

    def close(self, window):
        """A close request through the window manager (_NET_CLOSE_WINDOW), which sends the
        program WM_DELETE_WINDOW. Never xdotool windowclose: that destroys the window."""
        self._run("wmctrl", "-i", "-c", hex(window))

    def program_environment(self):
        """What a copy of the program is started with besides the session's environment."""
        return {}

    def drawn_size(self, copy):
        """The size of the copy's window as the program draws it: on X11 the X server's size
        of the window is the window's own."""
        return self.geometry(copy.window)[2:]

    def resize(self, window, width, height):
        self._run("wmctrl", "-i", "-r", hex(window), "-e", f"0,-1,-1,{width},{height}")

    def pointer(self):
        text = self._run("xdotool", "getmouselocation").stdout
        match = re.match(r"x:(-?\d+) y:(-?\d+)", text)
        return (int(match.group(1)), int(match.group(2))) if match else None

    def move_pointer(self, x, y):
        # mousemove --sync waits for the pointer to move, forever if it is there already.
        if self.pointer() != (x, y):
            self._run("xdotool", "mousemove", "--sync", str(x), str(y))

    def click(self, x, y):
        self.move_pointer(x, y)
        self._run("xdotool", "click", "--delay", "0", "1")

    def park_pointer(self):
        """Moves the pointer to the screen's corner, away from every window."""
        self.move_pointer(0, 0)

    def key(self, *keys):
        self._run("xdotool", "key", "--delay", "20", *keys)

    def type(self, text):
        self._run("xdotool", "type", "--delay", "20", "--", text)

    def component_origin(self, window):
        """Where the places that the accessibility bus gives for window's components count from:
        the toolkit knows where its window is on the screen, so from the screen's corner."""
        return (0, 0)

    def geometry(self, window):
        """(left, top, width, height) of window on the screen, from xwininfo."""
        info = self._run("xwininfo", "-id", hex(window)).stdout

        def field(name):
            match = re.search(rf"^\s*{name}:\s*(-?\d+)", info, re.MULTILINE)
            if not match:
                raise HarnessError(f"xwininfo gave no '{name}' for window {hex(window)}")
            return int(match.group(1))

        return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                field("Height"))

    def frame(self, window):
        """The window manager's frame around window: its ancestor just below the root."""
        current = window
        for _ in range(8):
            tree = self._run("xwininfo", "-tree", "-id", hex(current)).stdout
            root = int(re.search(r"Root window id: (0x[0-9a-f]+)", tree).group(1), 16)
            parent = int(re.search(r"Parent window id: (0x[0-9a-f]+)", tree).group(1), 16)
            if parent == root:
                return current
            current = parent
        raise HarnessError(f"window {hex(window)} is nested too deeply to find its frame")

    def property_text(self, window, name):
        return self._run("xprop", "-id", hex(window), name).stdout

    def app_id(self, window):
        """The application's name as the desktop pairs the window with its menu entry: the class
        in WM_CLASS."""
        names = re.findall(r'"([^"]*)"', self.property_text(window, "WM_CLASS"))
        return names[1] if len(names) > 1 else None

    def title(self, window):
        text = self.property_text(window, "_NET_WM_NAME")
        match = re.search(r'= "(.*)"$', text.strip())
        return match.group(1) if match else None

    def icon_sizes(self, window):
        """The (width, height) of each image in the window's _NET_WM_ICON."""
        text = self.property_text(window, "_NET_WM_ICON")
        return sorted({(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", text)})

    def screenshot(self, path, window=None):
        """Saves the whole screen, or one window, as a PNG (ImageMagick's import); False if that
        failed."""
        if shutil.which("import") is None:
            return False
        target = "root" if window is None else hex(window)
        return self._run("import", "-window", target, path, check=False).returncode == 0
