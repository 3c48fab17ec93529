"""The one way this project starts an X server of its own, for the desktop sessions, the
benchmarks and the package's install test (the window tests' C++ twin, tests/support/xserver.cpp,
keeps to the same steps):

1. Xvfb chooses its display itself (-displayfd), so two servers never race for a number, whatever
   /tmp each of them sees;
2. it never resets (-noreset): a server without clients resets, and drops a client that comes
   while it does, so a short-lived probe that leaves just before the window manager connects
   would make the window manager fail to open the display;
3. it is ready once a client has connected and had the server's answer to its set-up, not when it
   has written its number;
4. every wait is bounded, and the bound allows for a cold machine with two busy processors.

As a command, for shell scripts: prints the display (":N") once the server is ready, keeps it
until it is told to stop (TERM, INT, HUP) or the process that started it ends, then stops it:

  run desktop_harness.xserver [--screen WxHxD] [--log FILE] [--timeout SECONDS]

It ends with status 1 and a message, and prints nothing, when the server does not come up."""

import argparse
import ctypes
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

from . import processes
from .waiting import HarnessError

SCREEN = "1920x1080x24"
# Seconds for the server to choose its display and to answer a first client: Xvfb starts in well
# under a second on an idle machine, but a cold one with two busy processors reads its fonts and
# keyboard maps from a cold disk first.
START_TIMEOUT = 60.0
PR_SET_PDEATHSIG = 1


class XServerError(HarnessError):
    """The server did not come up; the message says what did not come."""


def read_line(fd, timeout, what):
    """Reads a line from fd within timeout seconds, up to its line break: Xvfb writes its display
    number and the line break separately, and ends if the pipe is closed between the two. Raises
    XServerError naming what did not come."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise XServerError(f"{what} did not come within {timeout:g} s")
        chunk = os.read(fd, 256)
        if not chunk:
            raise XServerError(f"{what} did not come: the process ended first")
        data += chunk
    return data.decode().strip()


def answers(number, deadline):
    """Whether the server of display number accepts a client: the connection set-up (no
    authorisation, this machine's byte order, protocol 11.0) is answered with success. The
    server's abstract socket is tried first, as the X libraries do, then its socket file."""
    order = b"l" if sys.byteorder == "little" else b"B"
    setup = order + b"\0" + struct.pack("=HHHH", 11, 0, 0, 0) + b"\0\0"
    for address in (f"\0/tmp/.X11-unix/X{number}", f"/tmp/.X11-unix/X{number}"):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
            client.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                client.connect(address)
                client.sendall(setup)
                return client.recv(1) == b"\1"
            except OSError:
                continue
    return False


def start(screen=SCREEN, log=None, timeout=START_TIMEOUT, **options):
    """Starts Xvfb, tied to the caller's life as every process of the harness is
    (processes.start), and returns (process, display) once it is ready. log receives what it
    says; options are Popen's. Raises XServerError, the server stopped, when it does not come up
    within timeout seconds."""
    deadline = time.monotonic() + timeout
    read_end, write_end = os.pipe()
    process = None
    try:
        process = processes.start(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen, "-nolisten", "tcp",
             "-noreset"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=log, **options)
        os.close(write_end)
        write_end = -1
        number = read_line(read_end, timeout, "Xvfb's display number")
        while not answers(number, deadline):
            if process.poll() is not None:
                raise XServerError(f"Xvfb on :{number} ended with status {process.returncode} "
                                   "before it answered a client")
            if time.monotonic() >= deadline:
                raise XServerError(f"Xvfb on :{number} did not answer a client within "
                                   f"{timeout:g} s")
            time.sleep(0.05)
    except BaseException:
        if process is not None:
            processes.stop(process)
        raise
    finally:
        if write_end >= 0:
            os.close(write_end)
        os.close(read_end)
    return process, ":" + number


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--screen", default=SCREEN, help=f"the screen (default {SCREEN})")
    parser.add_argument("--log", help="where the server's messages go (default: standard error)")
    parser.add_argument("--timeout", type=float, default=START_TIMEOUT,
                        help=f"seconds for the server to come up (default {START_TIMEOUT:g})")
    options = parser.parse_args(argv)
    # Told to stop, or left by the process that started it, it stops the server on the way out.
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, lambda number, _frame: sys.exit(128 + number))
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:
        return 1
    log = open(options.log, "ab") if options.log else None
    process = None
    try:
        # The server dies with this process, however it ends.
        process, display = start(options.screen, log, options.timeout)
        print(display, flush=True)
        sys.stdout.close()
        while True:
            signal.pause()
    except XServerError as error:
        print(f"xserver: {error}", file=sys.stderr)
        return 1
    finally:
        if process is not None:
            processes.stop(process)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
