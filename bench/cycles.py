#!/usr/bin/python3
"""Runs start-show-close cycles of two programs in interleaved pairs and writes one line per run.

    cycles.py --close-window PATH --pairs N [--warmup N] [--timeout S] --out FILE
              NAME=PROGRAM NAME=PROGRAM

Each run is `close-window --timeout S -- PROGRAM`, whose key=value line is written to FILE with
pair=, program= and position= (1 or 2, its place within the pair) in front. The order within a
pair alternates (A B, B A, A B ...), so that whatever one run leaves behind for the next (a busy X
server, caches, a scheduler's state) falls on both programs alike. The warm-up pairs are run the
same way and not written. Lines starting with # give the machine's load before and after, and
the processors the runs may use. Exits non-zero, with close-window's message, when a run fails.
"""

import argparse
import os
import subprocess
import sys


def load_average():
    """The run queue's 1, 5 and 15 minute averages, for judging how quiet the machine was."""
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def run_once(close_window, timeout, program):
    command = [close_window, "--timeout", str(timeout), "--", program]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout + 10)
    except subprocess.TimeoutExpired:
        sys.exit(f"cycles.py: {program} did not finish its cycle within {timeout + 10} s")
    if done.returncode != 0:
        sys.exit(f"cycles.py: the cycle of {program} failed: {done.stderr.strip()[-400:]}")
    return done.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--close-window", required=True)
    parser.add_argument("--pairs", type=int, required=True)
    parser.add_argument("--warmup", type=int, default=0)
    parser.add_argument("--timeout", type=int, default=30)
    parser.add_argument("--out", required=True)
    parser.add_argument("programs", nargs=2, metavar="NAME=PROGRAM")
    options = parser.parse_args()
    programs = [tuple(program.split("=", 1)) for program in options.programs]
    if any(len(program) != 2 for program in programs):
        parser.error("each program is given as NAME=PROGRAM")

    with open(options.out, "w", encoding="utf-8") as out:
        out.write(f"# load before: {load_average()}\n")
        out.write(f"# processors: {len(os.sched_getaffinity(0))} of {os.cpu_count()}\n")
        for pair in range(1 - options.warmup, options.pairs + 1):
            order = programs if pair % 2 else programs[::-1]
            for position, (name, program) in enumerate(order, start=1):
                line = run_once(options.close_window, options.timeout, program)
                if pair >= 1:
                    out.write(f"pair={pair} program={name} position={position} {line}\n")
            out.flush()
        out.write(f"# load after: {load_average()}\n")


if __name__ == "__main__":
    main()
