"""The header's GPIO 17 through the bridge (corvane-bridge --run) over the board's real chip,
beside the kernel's own sysfs files on the same chip in the same guest (board.py), with the pin's
function and level read from the SoC after every write on both sides: the kernel's line at the
chip's base + 17, the bridge's at 17 (its chip at base 0). Both must answer export, out, 1, 0 and
unexport, and the release while high, alike and leave the pin the same (sysfs_check.writes); the
bridge's gpiochip0 shows base 0 and the header chip's label and lines, its device and subsystem
links lead where the kernel's own chip folder's do (the SoC's GPIO device and the class's folder),
and while the kernel's sysfs holds the line, the bridge's export of "17" is refused with EBUSY.
Then the same writes with the bridge mounted system-wide over /sys/class/gpio, as its systemd unit
runs it, each write from a process of its own, so that a claim outlives the process that made it;
then the line driven high and the bridge stopped (TERM) while it holds it: the pin is let go as by
an unexport, and the kernel's own files are back. Beside its chip at 0 the bridge serves the same
chip at the kernel's numbers: the kernel's side's writes at the chip's base + 17 answer through the
bridge as on the kernel's own files and leave the pin alike, and the line exported as the kernel's
number and as 17 is one line: the second export is refused with EBUSY, the unexport of either
number lets it go, and the pin moves with the writes to either. The bridge's own check of the board
(corvane-bridge --check) must say to turn on the bridge before it is mounted, where the kernel
numbers the header's chip from other than 0, and ready while it serves.

    bridge-check [--cell C] [--bridge B] [--verbose]

(C a cell of the table's on a board, the default board on the machine's own release unless
given; B the bridge built for the board's architecture, build-ARCH/corvane-bridge in the checkout
unless given.)
Exits 0 when all agree, 1 when one does not, 77 when the board or the bridge cannot be had here,
125 when the harness failed."""

import os
import shlex

from . import board, steps, sysfs_check
from .board import Result
from .monitor import HIGH, LOW
from .sysfs_check import Write, released

BOARD_LEVELS = "/run/board/board-levels"
# The reading once the system-wide bridge has ended.
STOPPED = "stopped"
CHIP = "/sys/class/gpio/gpiochip0"


def bridge_script(bridge, writes, held_number, chip=CHIP, tried=sysfs_check.LINE, side="bridge"):
    """The command run on the board: the kernel's sysfs holds held_number while the bridge's export
    of tried is attempted, then each write through the bridge, its answer on a line of its own (ok,
    or bash's message) and a level reading after each, named SIDE-N; the bridge's chip folder
    first, and where its device and subsystem links lead."""
    inner = [f"echo chip $(cat {chip}/base) $(cat {chip}/ngpio) $(cat {chip}/label)",
             f"echo links $(readlink -f {chip}/device) $(readlink -f {chip}/subsystem)",
             f"{sysfs_check.CHIPS} | sed 's/^/folder /'"]
    for index, write in enumerate(writes):
        inner.append(f"if message=$({{ {sysfs_check.write_script(write)}; }} 2>&1); then "
                     f"echo answer ok; else echo \"answer $message\"; fi; "
                     f"{BOARD_LEVELS} {side}-{index}")
    attempt = f"{{ printf %s {tried} > /sys/class/gpio/export; }} 2>&1 || true"
    held = [f"printf %s {held_number} > /sys/class/gpio/export",
            f"{shlex.quote(bridge)} --run -- bash -c {shlex.quote(attempt)} "
            "| sed 's/^/held /'",
            f"printf %s {held_number} > /sys/class/gpio/unexport"]
    return "\n".join(["set -e", *held,
                      f"{shlex.quote(bridge)} --run -- bash -c {shlex.quote('; '.join(inner))}"])


def system_wide_script(bridge, writes):
    """The command run on the board: the bridge mounted over /sys/class/gpio for every process (as
    its unit does), each write in a shell of its own with its answer and a level reading after it,
    then the bridge stopped, and whether its mount is gone and the kernel's chips are back."""
    lines = ["set -e",
             board_check_script(bridge, "off"),
             f"{shlex.quote(bridge)} --gpio-group 0 /sys/class/gpio & bridge=$!",
             "for _ in $(seq 100); do [ -e /sys/class/gpio/gpiochip0/label ] && break; "
             "sleep 0.1; done",
             board_check_script(bridge, "on"),
             f"echo chip $(cat {CHIP}/base) $(cat {CHIP}/ngpio) $(cat {CHIP}/label)"]
    for index, write in enumerate(writes):
        lines.append(f"if message=$(bash -c {shlex.quote(sysfs_check.write_script(write))} 2>&1); "
                     f"then echo answer ok; else echo \"answer $message\"; fi; "
                     f"{BOARD_LEVELS} system-wide-{index}")
    lines += ["kill -TERM $bridge; status=0; wait $bridge || status=$?",
              f"{BOARD_LEVELS} {STOPPED}",
              "echo ended $status $(grep -c ' /sys/class/gpio fuse' /proc/mounts || true) "
              "$(ls /sys/class/gpio | grep -vxc -e export -e unexport -e gpiochip0 || true)"]
    return "\n".join(lines)


def board_check_script(bridge, name):
    """The bridge's check of the board, as a person in the desktop session runs it: its status on a
    line "check NAME STATUS", and each line it printed after "check-line NAME "."""
    return (f"status=0; DISPLAY=:0 {shlex.quote(bridge)} --check > /tmp/check-{name} 2>&1 || "
            f"status=$?; echo check {name} $status; sed 's/^/check-line {name} /' "
            f"/tmp/check-{name}")


def parse_board_checks(output):
    """{name: (status, text)} of the checks board_check_script ran."""
    checks = {}
    for line in output.splitlines():
        kind, _, rest = line.partition(" ")
        name, _, rest = rest.partition(" ")
        if kind == "check":
            checks[name] = (int(rest), checks.get(name, (0, ""))[1])
        elif kind == "check-line":
            status, text = checks.get(name, (None, ""))
            checks[name] = (status, text + rest + "\n")
    return checks


def board_checks_agree(checks, report):
    """Before the bridge: not ready, and the one thing to do is to turn it on; while it serves:
    ready."""
    off_status, off_text = checks.get("off", (None, ""))
    on_status, on_text = checks.get("on", (None, ""))
    off_first = off_text.splitlines()[:2]
    report(f"check before the bridge: status {off_status}, {off_first}; expected 1 and "
           "\"Turn on the bridge\"")
    report(f"check while it serves: status {on_status}, {on_text.splitlines()[:1]}; expected 0 "
           "and \"Ready.\"")
    return (off_status == 1 and "Turn on the bridge" in off_text and on_status == 0
            and on_text.startswith("Ready."))


def folders(output):
    """The chip folders' "base lines label" that bridge_script's run listed."""
    return [line.partition(" ")[2] for line in output.splitlines() if line.startswith("folder ")]


def links(output):
    """Where bridge_script's chip folder's device and subsystem links lead, as one line."""
    return next((line.partition(" ")[2] for line in output.splitlines()
                 if line.startswith("links ")), None)


def kernel_links(cell, on_board):
    """Where the kernel's own links of the header's chip folder lead: its device, the chip's
    parent device on the boards, and its subsystem."""
    chip = f"/sys/class/gpio/gpiochip{cell.header_base}"
    result = on_board.run(f"echo $(readlink -f {chip}/device) $(readlink -f {chip}/subsystem)")
    return result.stdout.decode(errors="replace").strip()


def parse(output):
    """(chip line's words, the answers in order, the held answer, the ended line's words) from
    bridge_script's or system_wide_script's output."""
    chip, answers, held, ended = None, [], None, None
    for line in output.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "chip":
            chip = rest
        elif kind == "ended":
            ended = rest
        elif kind == "answer":
            answers.append(sysfs_check.answer(Result(0 if rest == "ok" else 1, b"",
                                                     rest.encode())))
        elif kind == "held":
            held = sysfs_check.answer(Result(1, b"", rest.encode())) if rest else "ok"
    return chip, answers, held, ended


def numberings(base, start, keeps_outputs=False):
    """Writes that name line 17 of the bridge's chip by its number at 0 and by the kernel's (base +
    17) in turn, the pin `start` before them: one line, whose second export is refused, whose
    folder is the exported number's, and which either number lets go."""
    kernel = str(base + sysfs_check.LINE)
    line = str(sysfs_check.LINE)
    gpio = "/sys/class/gpio/gpio"
    export, unexport = "/sys/class/gpio/export", "/sys/class/gpio/unexport"
    high = released(HIGH, keeps_outputs)
    return (
        Write(export, kernel, "ok", start),
        Write(export, line, "EBUSY", start),
        Write(f"{gpio}{kernel}/direction", "out", "ok", LOW),
        Write(f"{gpio}{line}/value", "1", "ENOENT", LOW),
        Write(f"{gpio}{kernel}/value", "1", "ok", HIGH),
        Write(unexport, line, "ok", high),
        Write(export, line, "ok", high),
        Write(export, kernel, "EBUSY", high),
        Write(f"{gpio}{line}/direction", "out", "ok", LOW),
        Write(f"{gpio}{kernel}/value", "1", "ENOENT", LOW),
        Write(f"{gpio}{line}/value", "1", "ok", HIGH),
        Write(unexport, kernel, "ok", high),
        Write(export, line, "ok", high),
        Write(f"{gpio}{line}/direction", "out", "ok", LOW),
        Write(unexport, line, "ok", released(LOW, keeps_outputs)),
    )


def kernel_numbers(cell, on_board, bridge, kernel_writes, left, report):
    """The kernel's side's writes at the kernel's numbers through the bridge, which must answer and
    leave the pin as the kernel's own files did; then the two numberings of one line."""
    number = cell.header_base + sysfs_check.LINE
    chip = f"/sys/class/gpio/gpiochip{cell.header_base}"
    kernel_chips = on_board.run(sysfs_check.CHIPS).stdout.decode(errors="replace").splitlines()
    script = bridge_script(bridge, kernel_writes, number, chip, number, "kernel-numbers")
    side = run_side("kernel-numbers", cell, on_board, script, kernel_writes, kernel_writes, report,
                    cell.header_base)
    if side is None:
        return False
    good, held, _, output = side
    # Every chip of the kernel's at its base, and the header's at 0 besides.
    served = sorted(folders(output))
    expected = sorted([*kernel_chips, f"0 {cell.board.header_lines} {cell.board.header_label}"])
    report(f"kernel-numbers: the bridge's chips (base, lines, label) {served}, expected {expected}")
    expected_links = kernel_links(cell, on_board)
    report(f"kernel-numbers: gpiochip{cell.header_base}'s device and subsystem lead to "
           f"{links(output)}, expected {expected_links}")
    good = good and served == expected and links(output) == expected_links
    report(f"kernel-numbers: export \"{number}\" while the kernel's sysfs holds the line: {held}, "
           "expected EBUSY")
    writes = numberings(cell.header_base, left, cell.keeps_outputs)
    script = bridge_script(bridge, writes, number, chip, number, "numberings")
    side = run_side("numberings", cell, on_board, script, writes, writes, report, cell.header_base)
    return side is not None and side[0] and good and held == "EBUSY"


def check(cell, on_board, bridge, report):
    """The kernel's side (sysfs_check.check), then the bridge's; True when they agree."""
    good = sysfs_check.check(cell, on_board, lambda text: report(f"kernel: {text}"))
    # The kernel's side's steps on its own numbers, and what it saw, to compare with.
    # The bridge's side starts where the kernel's left the pin, which is also where each side's
    # writes leave it.
    left = sysfs_check.writes(cell.header_base, cell.keeps_outputs)[-1].state
    kernel_writes = sysfs_check.writes(cell.header_base, cell.keeps_outputs, left)[:-1]
    bridge_writes = sysfs_check.writes(0, cell.keeps_outputs, left)[:-1]
    script = bridge_script(bridge, bridge_writes, cell.header_base + sysfs_check.LINE)
    side = run_side("bridge", cell, on_board, script, bridge_writes, kernel_writes, report)
    if side is None:
        return False
    bridge_good, held, _, output = side
    report(f"bridge: export \"17\" while the kernel's sysfs holds the line: {held}, expected "
           "EBUSY")
    # The header's chip at 0 is the kernel's chip: its links lead where the kernel's do.
    expected_links = kernel_links(cell, on_board)
    report(f"bridge: gpiochip0's device and subsystem lead to {links(output)}, expected "
           f"{expected_links}")
    good = good and bridge_good and held == "EBUSY" and links(output) == expected_links
    # Where the kernel numbers the chip from 0 the two numberings are one.
    if cell.header_base != 0:
        good = kernel_numbers(cell, on_board, bridge, kernel_writes, left, report) and good
    return system_wide(cell, on_board, bridge, bridge_writes, kernel_writes, report) and good


def run_side(side, cell, on_board, script, writes, kernel_writes, report, chip_base=0):
    """Runs one side's script on the board (its readings named SIDE-N) and holds its chip folder
    (gpiochipCHIP_BASE), each write's answer and the pin after it to the kernel's: (True when they
    agree, the held answer, the ended line, the output), or None when the run failed or left
    answers out."""
    on_board.readings.clear()
    result = on_board.run(script)
    output = result.stdout.decode(errors="replace")
    if result.status != 0:
        report(f"{side}: the run failed ({result.status}): {output}"
               f"{result.stderr.decode(errors='replace')}")
        return None
    chip, answers, held, ended = parse(output)
    expected_chip = f"{chip_base} {cell.board.header_lines} {cell.board.header_label}"
    report(f"{side}: gpiochip{chip_base}: base, lines, label {chip}, expected {expected_chip}")
    readings = [reading for name, reading in on_board.readings if name.startswith(f"{side}-")]
    if len(answers) != len(writes) or len(readings) != len(writes):
        report(f"{side}: {len(answers)} answers and {len(readings)} readings for "
               f"{len(writes)} writes: {output}")
        return None
    good = True
    for write, got, reading, kernel in zip(writes, answers, readings, kernel_writes):
        agrees = (got == write.answer == kernel.answer
                  and reading.state == write.state == kernel.state)
        good = good and agrees
        report(f"{'  ' if agrees else '! '}{side}: write {write.path} \"{write.value}\": {got}, "
               f"kernel {kernel.answer}; {reading}, kernel {kernel.state}")
    return good and chip == expected_chip, held, ended, output


def system_wide(cell, on_board, bridge, writes, kernel_writes, report):
    """The bridge mounted over /sys/class/gpio for every process, as its unit runs it, and stopped
    while it holds the line high."""
    # The writes leave the line free; the kernel's own release of a high line is in its writes.
    left = writes[-1].state
    writes = (*writes, *sysfs_check.drive_high(0, left))
    kernel_writes = (*kernel_writes, *sysfs_check.drive_high(cell.header_base, left))
    side = run_side("system-wide", cell, on_board, system_wide_script(bridge, writes), writes,
                    kernel_writes, report)
    if side is None:
        return False
    good, _, ended, output = side
    good = board_checks_agree(parse_board_checks(output), report) and good
    stopped = [reading for name, reading in on_board.readings if name == STOPPED]
    expected = sysfs_check.released(HIGH, cell.keeps_outputs)
    report(f"system-wide: after TERM while the line is high: "
           f"{stopped[0] if stopped else 'no reading'}, expected {expected}")
    good = good and bool(stopped) and stopped[0].state == expected
    # The bridge's status on TERM, its mounts left, and the kernel's chips seen again.
    report(f"system-wide: after TERM: status, mounts left, kernel's chips {ended}, expected 0 0 and "
           "at least 1")
    status, mounts, kernel_chips = (ended or "- - 0").split(" ")
    return good and (status, mounts) == ("0", "0") and int(kernel_chips) >= 1


def files(cell, options):
    """The bridge and the FUSE library, which the guests' root has none of: the build machine's of
    the board's architecture (scripts/test-arch installs it), to its own path."""
    tree = os.path.dirname(os.path.dirname(steps.HERE))
    bridge = os.path.abspath(options.get("--bridge")
                             or os.path.join(tree, f"build-{cell.arch}", "corvane-bridge"))
    library = f"/usr/lib/{cell.board.architecture.triplet}/libfuse3.so.3"
    for needed in (bridge, library):
        if not os.path.exists(needed):
            return f"no {needed} (scripts/test-arch {cell.arch} makes it)"
    options["--bridge"] = bridge
    return (bridge, library)


def main(argv):
    return board.check_main(
        "bridge-check", argv,
        lambda cell, on_board, options, report: check(cell, on_board, options["--bridge"], report),
        files, extra=("--bridge",))
