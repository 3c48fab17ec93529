"""The differential check: what the same scenario rows observed on two boards (the --outcomes
files of two runs, e.g. the simulated board and a real kernel's sysfs), compared observation by
observation: the log lines each copy showed, the sequence of line 17's states, and the exit
statuses. Rows that ran on one board only are listed, not compared.

Usage: run e2e.compare FIRST.json SECOND.json   (exit status 0 when they agree, 1 when not)"""

import json
import sys


def _ran(outcomes):
    return {o["name"]: o for o in outcomes if o["status"] != "skipped"}


def differences(first, second):
    """Differences between two lists of outcomes (dicts as in harness.Outcome.as_json), as
    sentences; an empty list when they agree."""
    found = []
    one, other = _ran(first), _ran(second)
    for name in sorted(set(one) ^ set(other)):
        where = "first" if name in one else "second"
        found.append(f"{name}: ran on the {where} board only")
    for name in [name for name in one if name in other]:
        a, b = one[name], other[name]
        if a["status"] != b["status"]:
            found.append(f"{name}: {a['status']} on {a['board']}, {b['status']} on {b['board']}")
        for index in range(max(len(a["record"]), len(b["record"]))):
            left = a["record"][index] if index < len(a["record"]) else None
            right = b["record"][index] if index < len(b["record"]) else None
            if left != right:
                found.append(f"{name}: observation {index + 1} was {left} on {a['board']}, "
                             f"{right} on {b['board']}")
                break
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.split("\n\n")[-1], file=sys.stderr)
        return 2
    with open(argv[0]) as file:
        first = json.load(file)
    with open(argv[1]) as file:
        second = json.load(file)
    found = differences(first, second)
    for line in found:
        print(line)
    compared = len(set(_ran(first)) & set(_ran(second)))
    print(f"compare: {compared} rows compared, {len(found)} differences")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
