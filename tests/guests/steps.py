"""What every guest tool does around its steps: a program run with a bound on its time in a
process group of its own, so that a time-out, Ctrl-C or TERM ends all that it started, or started
to run beside another; locks on the shared cache; the tool's exit statuses."""

import contextlib
import fcntl
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
PROJECT = os.path.dirname(TESTS)
KERNEL_TESTS = os.path.join(TESTS, "kernel")
SUPPORT = os.path.join(TESTS, "support")
# The one way a module of the project's Python packages runs in a process of its own.
LAUNCHER = os.path.join(PROJECT, "tools", "desktop-harness", "run")

SKIP_STATUS = 77
# Seconds a stopped step's processes get to end after TERM, before KILL.
STOP_GRACE = 5


class Skip(Exception):
    """What this machine lacks for the tool to run; the tool exits 77."""


class Failure(Exception):
    """A step that failed; the tool names it and exits with its failure status."""


class Interrupted(BaseException):
    """TERM or HUP, handled like Ctrl-C: every step stops and the tool cleans up."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def stop_on_signals():
    def interrupt(signum, _frame):
        raise Interrupted(signum)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupt)


def _stop_group(process):
    """TERM to the step's whole group, KILL to what is left after the grace."""
    for signum, wait in ((signal.SIGTERM, STOP_GRACE), (signal.SIGKILL, None)):
        try:
            os.killpg(process.pid, signum)
        except ProcessLookupError:
            pass
        try:
            process.wait(wait)
            return
        except subprocess.TimeoutExpired:
            continue


class TimedOut(Failure):
    pass


def run(argv, timeout, *, stdin=subprocess.DEVNULL, stdout=None, stderr=None, cwd=None,
        env=None, check=True, what=None, input=None):
    """Runs argv in a group of its own for at most `timeout` seconds and returns its completed
    process (stdout/stderr captured where given subprocess.PIPE; `input` bytes fed to stdin).
    On a time-out, Ctrl-C or TERM the whole group is stopped before the exception goes on.
    With `check`, a failed status raises Failure naming `what` (default: the command)."""
    what = what or " ".join(argv)
    process = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr, cwd=cwd, env=env,
                               process_group=0)
    try:
        out, err = process.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        _stop_group(process)
        raise TimedOut(f"{what}: no end within {timeout} s") from None
    except BaseException:
        _stop_group(process)
        raise
    if check and process.returncode != 0:
        raise Failure(f"{what} failed with status {process.returncode}")
    return subprocess.CompletedProcess(argv, process.returncode, out, err)


class Started:
    """A step started in a group of its own to run beside others: wait() bounds it, and stop()
    ends its whole group, as run() does."""

    def __init__(self, argv, *, stdout=None, stderr=None, cwd=None, env=None):
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout,
                                        stderr=stderr, cwd=cwd, env=env, process_group=0)

    def wait(self, timeout):
        """Its status, or None when it did not end within `timeout` seconds and was stopped."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            _stop_group(self.process)
            return None

    def stop(self):
        if self.process.poll() is None:
            _stop_group(self.process)


def output(argv, timeout, **options):
    """The standard output of a step that must succeed, as text."""
    return run(argv, timeout, stdout=subprocess.PIPE, **options).stdout.decode()


def _open_lock(path):
    return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)


def still_at(fd, path):
    """Whether the file locked through fd is still the one at path: pruning a cached root removes
    its lock file while it holds it (cached.py), and a lock on the removed file would be no lock at
    all."""
    try:
        return os.path.samestat(os.fstat(fd), os.stat(path))
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def locked(path, timeout, what):
    """Holds an exclusive flock on the lock file path, waiting at most `timeout` seconds; a lock
    file that was removed and made anew while it was waited on is locked anew."""
    deadline = time.monotonic() + timeout
    while True:
        fd = _open_lock(path)
        try:
            while True:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise Failure(f"{what}: the lock {path} was not released within "
                                      f"{timeout} s") from None
                    time.sleep(0.2)
            if still_at(fd, path):
                yield
                return
        finally:
            os.close(fd)


def cache_dir(subfolder):
    """The shared cache's folder (tests/support/cache-dir), made if need be."""
    return output([os.path.join(SUPPORT, "cache-dir"), subfolder], 30).rstrip("\n")


def say(tool, text):
    print(f"{tool}: {text}", file=sys.stderr, flush=True)


def main(tool, body, argv, failure_status=1):
    """Runs a tool's body(argv) -> status, with its exit statuses: 77 for Skip (its reason on
    stderr), failure_status for Failure, 128 + the signal's number when interrupted."""
    stop_on_signals()
    try:
        return body(argv)
    except Skip as skip:
        print(f"SKIP: {skip}", file=sys.stderr)
        return SKIP_STATUS
    except Failure as failure:
        say(tool, f"FAILED: {failure}")
        return failure_status
    except KeyboardInterrupt:
        say(tool, "interrupted")
        return 128 + signal.SIGINT
    except Interrupted as interrupted:
        say(tool, f"stopped by {interrupted}")
        return 128 + interrupted.signum
