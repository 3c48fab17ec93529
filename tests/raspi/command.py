"""run-on-raspi: runs commands as root on an emulated Raspberry Pi, one a step, and reports the
header's line levels after each, as the SoC's GPIO level register holds them:

    run-on-raspi [--cell C | --release R] [--timeout S] [--file PATH]... [--step SCRIPT]...
                 [--line N] [--verbose] [--console F] [-- COMMAND...]

Each --step is a bash script, COMMAND (after --) the last step; the steps run in order, each
with the output of the one before it written out, until one fails. After each step a line on
standard error gives the level register's word and line N's level (17 unless --line says); a
running step can ask for a reading of its own with /run/raspi/board-levels NAME, which shows as
a line "in step N, at NAME". The exit status is the last step's: 124 when it timed out, 125 when
the harness failed, 77 when qemu or the kernel cannot be had. --file takes a host file or folder
along, to the same path in the guest; --console keeps the guest's console in F."""

import sys

from . import board, cells, monitor

USAGE = __doc__.split("\n\n")[1]


class Usage(Exception):
    pass


def parse(argv):
    options = {"cell": "raspi3b_bookworm", "timeout": 120, "files": [], "steps": [], "line": 17,
               "verbose": False, "console": None}
    arguments = list(argv)
    while arguments:
        option = arguments.pop(0)
        if option == "--":
            if not arguments:
                raise Usage()
            options["steps"].append(list(arguments))
            break
        if option == "--verbose":
            options["verbose"] = True
            continue
        if not arguments:
            raise Usage()
        value = arguments.pop(0)
        if option == "--cell":
            options["cell"] = value
        elif option == "--release":
            options["cell"] = f"raspi3b_{value}".replace("-", "_")
        elif option in ("--timeout", "--line"):
            if not value.isdigit():
                raise Usage()
            options[option[2:]] = int(value)
        elif option == "--file":
            options["files"].append(value)
        elif option == "--step":
            options["steps"].append(value)
        elif option == "--console":
            options["console"] = value
        else:
            raise Usage()
    if not options["steps"]:
        raise Usage()
    try:
        options["cell"] = cells.cell(options["cell"])
    except ValueError as error:
        raise Usage(str(error)) from None
    return options


def main(argv):
    try:
        options = parse(argv)
    except Usage as usage:
        print(*([str(usage)] if str(usage) else []), "usage:", USAGE, sep="\n", file=sys.stderr)
        return board.HARNESS_FAILED

    def body(raspi):
        status = 0
        for number, step in enumerate(options["steps"], 1):
            result = raspi.run(step, options["timeout"])
            sys.stdout.buffer.write(result.stdout)
            sys.stdout.flush()
            sys.stderr.buffer.write(result.stderr)
            for name, seen in raspi.readings:
                print(f"run-on-raspi: in step {number}, at {name}: level register {seen:#010x}, "
                      f"line {options['line']} {monitor.line_level(seen, options['line'])}",
                      file=sys.stderr)
            raspi.readings.clear()
            word = raspi.levels()
            print(f"run-on-raspi: after step {number}: level register {word:#010x}, line "
                  f"{options['line']} {monitor.line_level(word, options['line'])}",
                  file=sys.stderr, flush=True)
            if result.status == "timeout":
                print(f"run-on-raspi: step {number} did not end within {options['timeout']} s",
                      file=sys.stderr)
                return board.TIMED_OUT
            status = result.status
            if status != 0:
                break
        return status

    return board.session(options["cell"], body, options["files"], options["verbose"],
                         options["console"])
