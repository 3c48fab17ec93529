"""The differential check of the end-to-end scenarios: the rows that watch line 17 run on the
simulated board (tests/e2e/e2e.py) and, at the same time, on Debian's kernel under qemu
(e2e_in_guest.py through run-in-guest); every row must pass on both, and both must have seen the
same log lines, the same sequence of line 17's states and the same exit statuses. Any difference
fails, naming the row and what each side saw.

    e2e-differential [--release R] [--arch A] [--program P] [--simulated-program COMMAND]
                     [--board-program B] [--work DIR] [--only ROW]... [--part K/N]

Exit status: 0 when every row passed on both and they agree, 1 when not, 2 on a usage error,
77 when one side cannot run on this machine (the reason is printed)."""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

from e2e import compare

from . import boot, machines, steps
from .e2e_in_guest import kernel_rows

TOOL = "e2e-differential"
# The host's run takes well under a minute; this bounds it on a slow, loaded machine.
SIMULATED_LIMIT = 600


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog=TOOL, description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", default=os.path.join(steps.PROJECT, "build", "Corvane"),
                        help="the program to run (default build/Corvane)")
    parser.add_argument("--simulated-program", metavar="COMMAND",
                        help="the program's command line on the simulated board, where it differs "
                        "from --program (a board architecture's program under its emulator)")
    parser.add_argument("--release", default=machines.default_release(),
                        help="the archive's suite whose kernel the guest boots (default the "
                        "machine's own release)")
    parser.add_argument("--arch", default="amd64",
                        help="the guest's architecture, that of --program (default amd64)")
    parser.add_argument("--board-program", help="the simulated board's corvane-bridge")
    parser.add_argument("--work", default=os.path.join(steps.PROJECT, "build", "kernel-e2e"),
                        help="where both runs keep their outcomes and artifacts; the guest "
                        "writes into it, so it may not be under /tmp (default build/kernel-e2e)")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run this row only (repeatable)")
    parser.add_argument("--part", default="1/1", metavar="K/N",
                        help="run the K-th of N parts of the rows, so that N runs can share the "
                        "work; a row's part follows from its name alone (default 1/1, all)")
    parser.add_argument("--timeout", type=int, default=600,
                        help="limit for the guest's run, in seconds (default 600)")
    return parser.parse_args(argv)


class Side:
    """One of the two runs: started in the background, its output in a file."""

    def __init__(self, name, argv, work, env=None):
        self.name = name
        self.env = env
        self.outcomes = os.path.join(work, f"{name}.json")
        self.log = os.path.join(work, f"{name}.log")
        self.argv = [*argv, "--outcomes", self.outcomes,
                     "--artifacts", os.path.join(work, f"{name}-artifacts")]
        self.status = None
        self.seconds = 0.0
        self._started = None

    def start(self):
        if os.path.exists(self.outcomes):
            os.remove(self.outcomes)
        self._start_time = time.monotonic()
        with open(self.log, "w") as log:
            self._started = steps.Started(self.argv, stdout=log, stderr=subprocess.STDOUT,
                                          env=self.env)

    def wait(self, limit):
        """Its status, None when it did not end within limit seconds and was stopped."""
        self.status = self._started.wait(limit)
        self.seconds = time.monotonic() - self._start_time

    def stop(self):
        if self._started:
            self._started.stop()

    def output(self):
        with open(self.log, errors="replace") as file:
            return file.read()

    def skip_reason(self):
        lines = [line for line in self.output().splitlines() if line.startswith("SKIP:")]
        return lines[-1][len("SKIP:"):].strip() if lines else "(no reason given)"

    def read_outcomes(self):
        try:
            with open(self.outcomes) as file:
                return json.load(file)
        except (OSError, ValueError):
            return None


def in_part(name, part, parts):
    """Whether the row belongs to the part: by its name only, so that adding or removing a row
    moves no other row to another part (and another guest)."""
    return int(hashlib.sha256(name.encode()).hexdigest(), 16) % parts == part - 1


def describe(outcome):
    """What one side saw of a row, a line each."""
    lines = [f"    {outcome['status']} on the {outcome['board']} board"
             + (f": {outcome['message'].splitlines()[0]}" if outcome["message"] else "")]
    lines += [f"      {json.dumps(entry, sort_keys=True)}" for entry in outcome["record"]]
    if outcome.get("artifacts"):
        lines.append(f"      kept: {outcome['artifacts']}")
    return "\n".join(lines)


def check(rows, kernel, simulated):
    """The failures, as paragraphs: rows that did not pass on a side, and rows whose
    observations differ."""
    found = []
    by_name = {side: {outcome["name"]: outcome for outcome in outcomes}
               for side, outcomes in (("kernel", kernel), ("simulated", simulated))}
    for row in rows:
        seen = {side: by_name[side].get(row.name) for side in by_name}
        missing = [side for side, outcome in seen.items() if outcome is None]
        if missing:
            found.append(f"{row.name}: no outcome from the {' and the '.join(missing)} run")
            continue
        differences = compare.differences([seen["simulated"]], [seen["kernel"]])
        failed = [side for side, outcome in seen.items() if outcome["status"] != "passed"]
        if differences or failed:
            reasons = differences + [f"{row.name}: {seen[side]['status']} on the {side} side"
                                     for side in failed]
            found.append("\n".join([*reasons, describe(seen["simulated"]),
                                    describe(seen["kernel"])]))
    return found


def sides(options, rows, work):
    """The two runs of the rows, on the simulated board and in the guest, keeping what they
    leave in work."""
    only = [argument for row in rows for argument in ("--only", row.name)]
    board = ["--board-program", options.board_program] if options.board_program else []
    # An emulated program starts and answers a few times slower (as scripts/test-arch allows).
    simulated_env = dict(os.environ)
    if options.simulated_program:
        simulated_env.setdefault("CORVANE_E2E_TIMEOUT_SCALE", "3")
    simulated = Side("simulated", [
        steps.LAUNCHER, "e2e.e2e", "--board", "simulated",
        "--program", options.simulated_program or options.program, *board, *only], work,
        simulated_env)
    # The desktop, the harness and two copies of the program use some 200 MB of the guest.
    kernel = Side("kernel", [
        os.path.join(steps.KERNEL_TESTS, "run-in-guest"), "--release", options.release, "--arch",
        options.arch, "--memory", "768", "--timeout", str(options.timeout), "--writable", work,
        "--", steps.LAUNCHER, "guests.e2e_in_guest", "--program", options.program, *only], work)
    return simulated, kernel


def main(argv):
    options = parse_arguments(argv)
    try:
        part, parts = (int(number) for number in options.part.split("/"))
        if not 1 <= part <= parts:
            raise ValueError
    except ValueError:
        print(f"{TOOL}: --part {options.part}: not K/N with 1 <= K <= N", file=sys.stderr)
        return 2
    try:
        rows = [row for row in kernel_rows(options.only) if in_part(row.name, part, parts)]
    except KeyError as error:
        print(f"{TOOL}: {error.args[0]}", file=sys.stderr)
        return 2
    if not rows:
        print(f"{TOOL}: none of those rows watches line 17", file=sys.stderr)
        return 2
    if not os.path.exists(options.program):
        maker = "" if options.arch == "amd64" else f" (scripts/test-arch {options.arch} builds it)"
        print(f"SKIP: no {options.arch} program at {options.program}{maker}")
        return steps.SKIP_STATUS
    work = os.path.realpath(options.work)
    os.makedirs(work, exist_ok=True)
    simulated, kernel = sides(options, rows, work)
    print(f"{TOOL}: {len(rows)} rows on the simulated board and on the {options.release} "
          f"{options.arch} kernel under qemu; the runs' output is in {work}", flush=True)
    try:
        kernel.start()
        simulated.start()
        simulated.wait(SIMULATED_LIMIT)
        # run-in-guest bounds the boot and the command itself; this is only a last resort.
        kernel.wait(options.timeout + 300)
    finally:
        for side in (simulated, kernel):
            side.stop()

    for side in (simulated, kernel):
        print(f"---- the {side.name} run ({side.seconds:.1f} s, status {side.status}) ----")
        print(side.output().rstrip())
    for side in (simulated, kernel):
        if side.status == steps.SKIP_STATUS:
            print(f"SKIP: the {side.name} run cannot run here: {side.skip_reason()}")
            return steps.SKIP_STATUS
    problems = []
    if kernel.status == boot.TIMED_OUT:
        problems.append(f"the kernel run did not end within its {options.timeout} s")
    elif kernel.status == boot.HARNESS_FAILED:
        problems.append("the guest could not be booted or run (run-in-guest says why above)")
    elif kernel.status is None or simulated.status is None:
        problems.append("a run did not end in time and was stopped")
    outcomes = {side.name: side.read_outcomes() for side in (simulated, kernel)}
    for name, found in outcomes.items():
        if found is None:
            problems.append(f"the {name} run wrote no outcomes ({name}.json)")
    if not problems:
        problems += check(rows, outcomes["kernel"], outcomes["simulated"])

    print("---- the differential check ----")
    if problems:
        for problem in problems:
            print(f"FAIL {problem}")
        print(f"{TOOL}: {len(problems)} failures")
        return 1
    print(f"{TOOL}: all {len(rows)} rows passed on both and agree "
          f"(simulated {simulated.seconds:.1f} s, kernel {kernel.seconds:.1f} s)")
    return 0
