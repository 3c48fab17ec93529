"""Runs sysfs tables with gpio-prober on one kernel of the matrix, all in one guest, the chip
module loaded afresh for each table with the options that table needs:

    tables-in-guest [--release R] [--arch A] --prober P [--with OPTION]... TABLE
                    [[--with OPTION]... TABLE]...

--release and --arch choose the kernel (run-in-guest); each --with is a module option for the
table after it only (hold=17, say). P is the prober built for that architecture: a board
architecture's is in its own build tree, build-<arch>/, which scripts/test-arch makes; where it is
not built the tables are skipped (77). Exits 1 when a table's answers differ."""

import os
import sys

from . import boot, steps

USAGE = "usage: tables-in-guest [--release R] [--arch A] --prober P [--with OPTION]... TABLE..."
# In the guest: the module's options one word each, the tables' results gathered, so that every
# table runs and reports even after one differs.
GUEST_SCRIPT = r'''
prober=$1
shift
status=0
while [ $# -gt 0 ]; do
  options=$1 table=$2
  shift 2
  rmmod corvane_gpio && insmod /run/corvane/corvane_gpio.ko $options || exit 125
  echo "== ${table##*/} on $(uname -r)${options:+, chip loaded with$options}"
  "$prober" --table "$table" || status=1
done
exit $status'''


def main(argv):
    guest, prober, arch, tables, options = [], None, "amd64", [], ""
    arguments = list(argv)
    while arguments:
        argument = arguments.pop(0)
        if argument in ("--release", "--arch", "--prober", "--with"):
            if not arguments:
                print(USAGE, file=sys.stderr)
                return 2
            value = arguments.pop(0)
            if argument == "--prober":
                prober = value
            elif argument == "--with":
                options += f" {value}"
            else:
                guest += [argument, value]
                arch = value if argument == "--arch" else arch
        elif argument.startswith("-"):
            print(USAGE, file=sys.stderr)
            return 2
        else:
            tables += [options, os.path.abspath(argument)]
            options = ""
    if not prober or not tables:
        print(USAGE, file=sys.stderr)
        return 2
    if not os.access(prober, os.X_OK):
        print(f"SKIP: no {arch} gpio-prober at {prober} (scripts/test-arch {arch} builds it)")
        return steps.SKIP_STATUS
    return boot.main([*guest, "--timeout", "120", "--memory", "256", "--", "bash", "-c",
                      GUEST_SCRIPT, "tables-in-guest", os.path.abspath(prober), *tables])
