"""Starting and stopping the helper processes of a run: the one way the harness (and its board
agent, for the program's copies) starts a process. Everything started here is killed by the
kernel if the harness itself dies, however it dies (setpriv's parent-death signal), and stopped
in order, each stop bounded, when the harness ends normally."""

import atexit
import signal
import subprocess
import sys

from .waiting import HarnessError

_running = []


def start(argv, **options):
    """Popen for argv, tied to the life of this process. Options are Popen's."""
    options.setdefault("stdin", subprocess.DEVNULL)
    try:
        process = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *argv], **options)
    except OSError as error:
        raise HarnessError(f"cannot start {argv[0]}: {error}") from error
    process.name = argv[0]
    _running.append(process)
    return process


def stop(process, timeout=3.0):
    """Ends process: SIGTERM, then SIGKILL if it is still there after timeout seconds. Returns
    its exit status."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)
    if process in _running:
        _running.remove(process)
    return process.returncode


def stop_all():
    for process in reversed(list(_running)):
        stop(process, timeout=1.0)


def run(argv, timeout=5.0, check=True, **options):
    """Runs a short command to its end and returns its CompletedProcess (text output)."""
    options.setdefault("stdin", subprocess.DEVNULL)
    try:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **options)
    except subprocess.TimeoutExpired as error:
        raise HarnessError(f"{' '.join(argv)} did not end within {timeout:g} s") from error
    except OSError as error:
        raise HarnessError(f"cannot run {argv[0]}: {error}") from error
    if check and result.returncode != 0:
        raise HarnessError(f"{' '.join(argv)} failed with status {result.returncode}: "
                           f"{result.stderr.strip()}")
    return result


def _stop_on_signal(number, _frame):
    # The cleanup handlers run on the way out.
    sys.exit(128 + number)


def install_cleanup():
    atexit.register(stop_all)
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, _stop_on_signal)
