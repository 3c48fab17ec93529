"""What the board's tools share: the project's folders, the outcomes a step can have, a program
run with a bound on its time (its whole process group killed at the bound), the cache's lock."""

import contextlib
import fcntl
import os
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
KERNEL_TESTS = os.path.join(PROJECT, "tests", "kernel")
SUPPORT = os.path.join(PROJECT, "tests", "support")
SKIPPED = 77


class Skip(Exception):
    """What this machine lacks for the board to boot (qemu, the archive, root)."""


class Failure(Exception):
    """A step that failed, with what it saw."""


def run(argv, limit, check=True, **options):
    """(status, standard output) of argv, run in a process group of its own for at most limit
    seconds; with check, Failure when it fails. Overrunning is a Failure too, after the group is
    killed, and so is Ctrl-C."""
    options.setdefault("stdin", subprocess.DEVNULL)
    process = subprocess.Popen(argv, process_group=0, **options)
    try:
        out, _ = process.communicate(timeout=limit)
    except BaseException as error:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        if isinstance(error, subprocess.TimeoutExpired):
            raise Failure(f"{' '.join(argv)}: no end within {limit} s") from None
        raise
    if check and process.returncode != 0:
        raise Failure(f"{' '.join(argv)} exited with {process.returncode}")
    return process.returncode, out


def tool_answer(argv, limit):
    """What a project tool prints, stripped; its exit status 77 (it cannot run here) is a Skip."""
    status, out = run(argv, limit, check=False, stdout=subprocess.PIPE)
    if status == SKIPPED:
        raise Skip(f"{os.path.basename(argv[0])} {' '.join(argv[1:])} cannot run here (see above)")
    if status != 0:
        raise Failure(f"{' '.join(argv)} exited with {status}")
    return out.decode().strip()


def cache_dir(subfolder):
    return tool_answer([os.path.join(SUPPORT, "cache-dir"), subfolder], 30)


@contextlib.contextmanager
def locked(path, limit):
    """An exclusive flock on path, waited for at most limit seconds."""
    with open(path, "a") as lock:
        deadline = time.monotonic() + limit
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise Failure(f"the lock {path} was not released within {limit} s") from None
                time.sleep(0.5)
        yield
