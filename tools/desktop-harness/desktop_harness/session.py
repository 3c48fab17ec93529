"""The desktop session the program runs in: an X server of its own (xserver.py), an
accessibility bus that every user may join (so that a program run as another user is read back
too), and the openbox window manager with the settings in openbox-rc.xml. One session serves a
whole suite; the window manager is started again if it dies between scenarios."""

import os
import shutil
import stat
import subprocess
import sys
import time

from . import processes, xserver
from .waiting import HarnessError, scaled

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN = "1920x1080x24"
# Seconds for the accessibility bus and the window manager to come up, on a cold machine with two
# busy processors too.
START_TIMEOUT = 30.0

# The accessibility bus's policy: like at-spi's own bus, but open to every local user.
A11Y_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>accessibility</type>
  <servicedir>/usr/share/dbus-1/accessibility-services</servicedir>
  <auth>EXTERNAL</auth>
  <listen>{address}</listen>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


# The programs a session and the steps run, and what is missing of them (None when nothing).
TOOLS = ("Xvfb", "openbox", "dbus-run-session", "dbus-daemon", "xdotool", "wmctrl", "xprop",
         "xwininfo", "xmessage", "setpriv")
A11Y_REGISTRY = "/usr/libexec/at-spi2-registryd"


def missing_facility():
    """Why a session cannot be set up on this machine (a tool, the accessibility client or its
    registry is not installed), or None."""
    for tool in TOOLS:
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/install-packages e2e)"
    try:
        import gi
        gi.require_version("Atspi", "2.0")
        import pyatspi  # noqa: F401
    except (ImportError, ValueError) as error:
        return f"pyatspi cannot be loaded by {sys.executable} ({error}; python3-pyatspi)"
    if not os.path.exists(A11Y_REGISTRY):
        return "the accessibility registry is not installed (at-spi2-core)"
    return None


class Session:
    kind = "x11"

    def __init__(self, workdir):
        self.workdir = workdir
        self.display = None
        self.a11y_address = None
        self._xvfb = None
        self._bus = None
        self._wm = None

    # The environment every program of the session gets, on top of the harness's own.
    def environment(self):
        env = dict(os.environ)
        for name in ("NO_AT_BRIDGE", "DESKTOP_STARTUP_ID", "WAYLAND_DISPLAY", "GTK_MODULES",
                     "XAUTHORITY"):
            env.pop(name, None)
        env.update({
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "AT_SPI_BUS_ADDRESS": self.a11y_address,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
        })
        env.pop("XDG_RUNTIME_DIR", None)
        return env

    def environment_for_other_user(self, home):
        """For a program run as another user: the session bus is root's alone, so the open
        accessibility bus stands in for it too. The toolkit's accessibility bridge would offer
        the harness a direct connection that only the program's own user may use, in a folder
        below XDG_RUNTIME_DIR; a folder that cannot be made keeps it on the bus."""
        env = self.environment()
        env.update({
            "XDG_RUNTIME_DIR": "/proc/corvane-e2e-no-runtime-dir",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "DBUS_SESSION_BUS_ADDRESS": self.a11y_address,
        })
        return env

    def start(self):
        self._make_home()
        self._start_xvfb()
        self._start_bus()
        self._start_wm()

    def _make_home(self):
        os.makedirs(self.workdir, exist_ok=True)
        # Other users reach the bus socket and their own home under here.
        os.chmod(self.workdir, 0o755)
        self.home = os.path.join(self.workdir, "home")
        os.makedirs(self.home, exist_ok=True)

    def stop(self):
        for process in (self._wm, self._bus, self._xvfb):
            if process is not None:
                processes.stop(process)
        self._wm = self._bus = self._xvfb = None

    def _start_xvfb(self):
        with self._log("xvfb.log") as log:
            try:
                self._xvfb, self.display = xserver.start(SCREEN, log,
                                                         scaled(xserver.START_TIMEOUT))
            except xserver.XServerError as error:
                raise HarnessError(f"{error} (see xvfb.log)") from None

    def _start_bus(self):
        socket_dir = os.path.join(self.workdir, "bus")
        os.makedirs(socket_dir, exist_ok=True)
        os.chmod(socket_dir, 0o755)
        self.a11y_address = "unix:path=" + os.path.join(socket_dir, "a11y")
        config = os.path.join(self.workdir, "a11y-bus.conf")
        with open(config, "w") as file:
            file.write(A11Y_BUS_CONFIG.format(address=self.a11y_address))
        read_end, write_end = os.pipe()
        env = self.environment()
        try:
            with self._log("a11y-bus.log") as log:
                self._bus = processes.start(
                    ["dbus-daemon", "--nofork", "--nosyslog", f"--config-file={config}",
                     f"--print-address={write_end}"],
                    pass_fds=[write_end], env=env, stdout=subprocess.DEVNULL, stderr=log)
            os.close(write_end)
            write_end = -1
            xserver.read_line(read_end, scaled(START_TIMEOUT), "the accessibility bus's address")
        finally:
            if write_end >= 0:
                os.close(write_end)
            os.close(read_end)
        socket = os.path.join(socket_dir, "a11y")
        os.chmod(socket, os.stat(socket).st_mode | stat.S_IRWXO)

    def _start_wm(self):
        with self._log("openbox.log") as log:
            self._wm = processes.start(
                ["openbox", "--sm-disable", "--config-file", os.path.join(HERE, "openbox-rc.xml")],
                env=self.environment(), stdout=subprocess.DEVNULL, stderr=log)
        if not self._wm_took_over():
            status = self._wm.poll()
            processes.stop(self._wm)
            self._wm = None
            ended = "" if status is None else f" (it ended with status {status})"
            raise HarnessError("openbox did not take over the screen within "
                               f"{scaled(START_TIMEOUT):g} s{ended}; see openbox.log")
        # openbox loads its key bindings after taking over; a key press it sees first makes sure
        # that a later Alt+F4 is not lost while that happens.
        self.run(["xdotool", "key", "--clearmodifiers", "shift"])

    def _wm_took_over(self):
        deadline = time.monotonic() + scaled(START_TIMEOUT)
        while time.monotonic() < deadline:
            if self._wm.poll() is not None:
                return False
            check = self.run(["xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"],
                             check=False).stdout
            if "window id #" in check:
                window = check.split("#")[1].strip()
                own = self.run(["xprop", "-id", window, "-notype", "_NET_SUPPORTING_WM_CHECK",
                                "_NET_WM_NAME"], check=False).stdout
                if window in own and "Openbox" in own:
                    return True
            time.sleep(0.01)
        return False

    def ensure_wm(self):
        """Starts the window manager again if it has died."""
        if self._wm is None or self._wm.poll() is not None:
            self._start_wm()

    def _log(self, name):
        return open(os.path.join(self.workdir, name), "a")

    def run(self, argv, timeout=5.0, check=True):
        """Runs an X tool on the session's display."""
        return processes.run(argv, timeout=scaled(timeout), check=check, env=self.environment())
