"""Runs on the simulated board, inside its mount namespace: starts the programs the harness asks
for and reports when each one ends, so that several programs, at once or one after another, share
one board. Requests and reports are JSON objects, one a line, on standard input and output:

  {"op": "spawn", "id": N, "argv": [...], "env": {...}, "output": PATH}
      -> {"event": "started", "id": N, "pid": PID} or {"event": "failed", "id": N, "error": TEXT}
  {"op": "signal", "id": N, "signal": NUMBER}
  end of input: every program still running is killed, and the agent ends.
  Whenever a program ends: {"event": "exited", "id": N, "status": STATUS} (minus the signal's
  number when a signal ended it).
"""

import ctypes
import json
import signal
import subprocess
import sys
import threading

from . import processes
from .waiting import HarnessError

PR_SET_PDEATHSIG = 1

_output_lock = threading.Lock()


def report(**fields):
    with _output_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


def watch(ident, process):
    report(event="exited", id=ident, status=process.wait())


def spawn(request, children):
    ident = request["id"]
    try:
        with open(request["output"], "wb") as output:
            # Tied to this agent's life, as the agent is to the harness's (a program that drops
            # root loses this on the way, and ends with its X server instead).
            process = processes.start(request["argv"], env=request["env"], stdout=output,
                                      stderr=subprocess.STDOUT)
    except (OSError, HarnessError) as error:
        report(event="failed", id=ident, error=str(error))
        return
    children[ident] = process
    report(event="started", id=ident, pid=process.pid)
    threading.Thread(target=watch, args=(ident, process), daemon=True).start()


def main():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    children = {}
    report(event="ready")
    for line in sys.stdin:
        request = json.loads(line)
        if request["op"] == "spawn":
            spawn(request, children)
        elif request["op"] == "signal":
            process = children.get(request["id"])
            if process is not None and process.poll() is None:
                process.send_signal(request["signal"])
    for process in children.values():
        if process.poll() is None:
            process.kill()
    for process in children.values():
        process.wait()


if __name__ == "__main__":
    main()
