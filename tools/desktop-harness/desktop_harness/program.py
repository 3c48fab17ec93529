"""One copy of the program in a scenario: started on the board, its window found on the X server
and on the accessibility bus, and its end. The program may be started through a launcher that
runs it as a child of its own (tests/support/in-root, in a Debian root): the copy's program is
then the process below the started one that shows the window."""

import os
import pwd
import re
import signal
import time

from .accessibility import ProgramView
from .waiting import HarnessError, wait_for

# The window class that openbox-rc.xml keeps from getting the focus when it appears.
UNFOCUSED_CLASS = "CorvaneUnfocused"
OTHER_USER = "nobody"
# Seconds (scaled) for a started copy's window and its arrival on the accessibility bus: under a
# second on an idle machine, but a first start in a root whose files are not yet in memory, on a
# busy machine, reads the toolkit and the graphics stack from disk first.
START_TIMEOUT = 30.0
# A line the Wayland client library writes for each request and event when a desktop asks it to
# (WAYLAND_DEBUG): not the program's own output.
_PROTOCOL_LINE = re.compile(r"^\[\s*[\d.]+\]")


def _process_and_descendants(pid):
    """pid and every process below it, as the kernel lists each one's children."""
    found, waiting = [], [pid]
    while waiting:
        current = waiting.pop()
        found.append(current)
        try:
            with open(f"/proc/{current}/task/{current}/children") as file:
                waiting += [int(child) for child in file.read().split()]
        except OSError:
            pass
    return found


class Copy:
    def __init__(self, name, run):
        self.name = name
        self._run = run
        self.process = None
        # The program's own process: the started one, or the one below it that shows the window.
        self.pid = None
        self.window = None
        self.view = None
        self.focused_at = None
        self.output = os.path.join(run.workdir, f"program-{name}.out")

    def __str__(self):
        return f"copy {self.name}"

    def start(self, focused=True, user=None):
        run = self._run
        argv = list(run.program)
        if not focused:
            # GTK's own options: the window's class on X11, its app_id on Wayland (the program's
            # name), which the window manager's rule matches.
            wayland = run.session.kind in ("wayland", "labwc")
            argv.append(f"--name={UNFOCUSED_CLASS}" if wayland else f"--class={UNFOCUSED_CLASS}")
        env = run.session.environment()
        if user is not None:
            entry = pwd.getpwnam(user)
            home = os.path.join(run.workdir, f"home-{user}")
            os.makedirs(home, exist_ok=True)
            os.chown(home, entry.pw_uid, entry.pw_gid)
            env = run.session.environment_for_other_user(home)
            # On a board run by that user, the program is that user's already.
            if run.board.user != user:
                argv = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                        "--clear-groups", "--", *argv]
        env.update(run.desktop.program_environment())
        if run.launcher is not None:
            argv = run.launcher(argv, env, run.shared)
        started = time.monotonic()
        self.process = run.board.spawn(argv, env, self.output)

        def window():
            self._fail_if_ended("its window appeared")
            for pid in _process_and_descendants(self.process.pid):
                windows = run.desktop.visible_windows(pid)
                if windows:
                    self.pid = pid
                    return windows[0]
            return None

        self.window = wait_for(f"the window of {self}", window, START_TIMEOUT)
        if focused:
            # The earliest sign of the first focus bounds when the program's handler ran.
            wait_for(f"the focus in the window of {self}", self.has_focus, 5,
                     seen=lambda: f"window {run.desktop.focused_window()} has it")
            seen = time.monotonic()
            activated = run.desktop.activations.activated_at(self.window, started)
            self.focused_at = min(seen, activated) if activated is not None else seen

        def application():
            self._fail_if_ended("it joined the accessibility bus")
            return run.access.application(self.pid)

        self.view = ProgramView(run.access, wait_for(
            f"{self} on the accessibility bus", application, START_TIMEOUT))

    def _fail_if_ended(self, before):
        status = self.process.poll()
        if status is not None:
            raise HarnessError(f"{self} ended with status {status} before {before}; its output: "
                               f"{self.output_text() or '(none)'}")

    def output_text(self):
        try:
            with open(self.output, errors="replace") as file:
                lines = [line for line in file if not _PROTOCOL_LINE.match(line)]
            return "".join(lines).strip()
        except OSError:
            return ""

    def running(self):
        return self.process is not None and self.process.poll() is None

    def has_focus(self):
        return self._run.desktop.focused_window() == self.window

    def kill(self):
        """Ends the copy at once, if it still runs; for the clean-up after a scenario."""
        if self.running():
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(5)
