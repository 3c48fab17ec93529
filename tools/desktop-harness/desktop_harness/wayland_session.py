"""The Wayland desktop session the program runs in: sway, a wlroots compositor like those of the
boards' own desktops, on its headless backend with one output, every window floating as on a
stacking desktop (sway.conf); the accessibility bus of the X11 session; and a keyboard and a
pointer plugged in through the compositor's virtual input protocols (wayland-input), without
which the compositor gives no window the keyboard focus. With xwayland, the compositor runs
Xwayland too, and the program is an X11 client shown through it.

sway refuses to run as root: as root, the compositor runs as the user "nobody", whose runtime
folder the session makes; root's programs reach its socket all the same."""

import json
import os
import pwd
import select
import shutil
import subprocess
import time

from . import processes
from .session import Session
from .waiting import HarnessError, scaled, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = (1920, 1080)
START_TIMEOUT = 10.0
COMPOSITOR_USER = "nobody"
TOOLS = ("sway", "swaymsg", "grim")


def missing_facility(input_tool, xwayland=False):
    """Why a Wayland session cannot be set up here, or None."""
    for tool in TOOLS + (("Xwayland", "xhost", "xprop", "xmessage") if xwayland else ()):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-packages wayland)"
    if not input_tool or not os.access(input_tool, os.X_OK):
        return "wayland-input is not built (libwayland-dev, libxkbcommon-dev, libwayland-bin)"
    if os.geteuid() == 0:
        try:
            pwd.getpwnam(COMPOSITOR_USER)
        except KeyError:
            return f"there is no user {COMPOSITOR_USER} to run the compositor as"
    return None


class WaylandSession(Session):
    def __init__(self, workdir, input_tool, xwayland=False):
        super().__init__(workdir)
        self.input_tool = input_tool
        self.xwayland = xwayland
        self.kind = "xwayland" if xwayland else "wayland"
        self.wayland_display = None
        self.ipc_socket = None
        self._compositor = None
        self.input = None

    def environment(self):
        env = super().environment()
        env.pop("DISPLAY", None)
        env["GDK_BACKEND"] = "wayland"
        if self.wayland_display:
            # An absolute path, so that a program of another user finds it too; the toolkit
            # still wants a runtime folder named, and gets the compositor's.
            env["WAYLAND_DISPLAY"] = self.wayland_display
            env["XDG_RUNTIME_DIR"] = os.path.dirname(self.wayland_display)
        if self.ipc_socket:
            env["SWAYSOCK"] = self.ipc_socket
        if self.xwayland and self.display:
            env["DISPLAY"] = self.display
            env["GDK_BACKEND"] = "x11"
        return env

    def start(self):
        self._make_home()
        self._start_bus()
        self._start_compositor()

    def stop(self):
        if self.input is not None:
            self.input.stop()
        for process in (self._compositor, self._bus):
            if process is not None:
                processes.stop(process)
        self.input = self._compositor = self._bus = None

    def ensure_wm(self):
        if self._compositor is None or self._compositor.poll() is not None:
            raise HarnessError("the compositor has ended (see sway.log)")

    def _start_compositor(self):
        runtime = os.path.join(self.workdir, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        config = os.path.join(self.workdir, "sway.conf")
        with open(os.path.join(HERE, "sway.conf")) as template:
            text = template.read().replace("@XWAYLAND@", "force" if self.xwayland else "disable")
            text = text.replace("@OUTPUT@", f"{OUTPUT[0]}x{OUTPUT[1]}")
        with open(config, "w") as file:
            file.write(text)
        os.chmod(config, 0o644)
        argv = ["sway", "--config", config]
        if os.geteuid() == 0:
            user = pwd.getpwnam(COMPOSITOR_USER)
            os.chown(runtime, user.pw_uid, user.pw_gid)
            argv = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                    "--clear-groups", "--", *argv]
        env = super().environment()
        env.pop("DISPLAY", None)
        env.update({"XDG_RUNTIME_DIR": runtime, "WLR_BACKENDS": "headless",
                    "WLR_LIBINPUT_NO_DEVICES": "1", "WLR_RENDERER": "pixman",
                    "WLR_HEADLESS_OUTPUTS": "1"})
        with self._log("sway.log") as log:
            self._compositor = processes.start(argv, env=env, stdout=log, stderr=log)

        def sockets():
            if self._compositor.poll() is not None:
                raise HarnessError("sway ended at its start (see sway.log)")
            names = os.listdir(runtime)
            display = next((n for n in names if n.startswith("wayland-") and
                            not n.endswith(".lock")), None)
            ipc = next((n for n in names if n.startswith("sway-ipc.")), None)
            return (display, ipc) if display and ipc else None

        display, ipc = wait_for("sway's sockets", sockets, START_TIMEOUT)
        self.wayland_display = os.path.join(runtime, display)
        self.ipc_socket = os.path.join(runtime, ipc)
        wait_for("sway's answer on its socket",
                 lambda: self.run(["swaymsg", "-t", "get_version"], check=False).returncode == 0,
                 START_TIMEOUT)
        self.input = InputDevices(self.input_tool, self.environment(), self._log("input.log"))
        if self.xwayland:
            self.display = self._xwayland_display()

    def _xwayland_display(self):
        """The X display that the compositor gives its clients: a command it starts tells."""
        # In the compositor's own folder, which its user may write.
        answer = os.path.join(os.path.dirname(self.wayland_display), "xwayland-display")
        # Xwayland lets in its own user only; root's programs and the harness's tools are let in
        # by a command of the compositor's.
        self.message("exec", "xhost +si:localuser:root >/dev/null && "
                     f"echo $DISPLAY > {answer}.new && mv {answer}.new {answer}")
        wait_for("Xwayland's display number", lambda: os.path.exists(answer), START_TIMEOUT)
        with open(answer) as file:
            display = file.read().strip()
        if not display:
            raise HarnessError("sway started no Xwayland (see sway.log)")
        env = dict(self.environment(), DISPLAY=display)
        wait_for(f"Xwayland on {display}", lambda: processes.run(
            ["xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"], check=False,
            env=env).returncode == 0, START_TIMEOUT)
        return display

    def message(self, *command):
        """A command to the compositor (sway's own command language); fails if it fails."""
        result = self.run(["swaymsg", "--", *command], check=False)
        replies = json.loads(result.stdout or "[]")
        failed = [reply.get("error", "?") for reply in replies if not reply.get("success")]
        if result.returncode != 0 or failed:
            raise HarnessError(f"sway refused {' '.join(command)!r}: {failed or result.stderr}")

    def query(self, kind):
        """An answer of the compositor, such as get_tree, decoded."""
        return json.loads(self.run(["swaymsg", "-r", "-t", kind]).stdout)


class InputDevices:
    """The session's keyboard and pointer: wayland-input, running for the whole session, given
    one command at a time and waited for until the compositor has handled it."""

    def __init__(self, tool, env, log):
        self._process = processes.start([tool, f"{OUTPUT[0]}x{OUTPUT[1]}"], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                                        text=True, bufsize=1)
        log.close()
        self._answer("plugging in the keyboard and the pointer", "ready")
        self.pointer = None

    def _answer(self, what, expected="ok"):
        deadline = time.monotonic() + scaled(5.0)
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._process.stdout], [], [], left)[0]:
                raise HarnessError(f"wayland-input did not answer {what} within "
                                   f"{scaled(5.0):g} s")
            line = self._process.stdout.readline().strip()
            if not line:
                raise HarnessError(f"wayland-input ended while {what} (see input.log)")
            if line != expected:
                raise HarnessError(f"wayland-input, {what}: {line}")
            return

    def send(self, command):
        try:
            self._process.stdin.write(command + "\n")
            self._process.stdin.flush()
        except OSError as error:
            raise HarnessError(f"wayland-input has gone: {error}") from error
        self._answer(repr(command))
        if command.startswith("move "):
            self.pointer = tuple(int(word) for word in command.split()[1:3])

    def stop(self):
        processes.stop(self._process)
