"""The header's GPIO 17 through the kernel's own sysfs GPIO files on an emulated board (board.py),
with the pin's level read from the SoC after every write: the chip found by its label, its line
17 exported at the chip's base + 17, made an output, driven high and low, released; and the
export of "17" itself, the number the program writes, refused where the chip's base is not 0.

    sysfs-check [--cell C] [--verbose]

(C a cell of the table's on a board, raspi3b_bookworm unless given.)
Prints each step with the answer and level seen beside those expected; exits 0 when all agree,
1 when one does not, 77 when the board cannot be had here, 125 when the harness failed."""

import errno
import os
from dataclasses import dataclass

from . import board, monitor

LINE = 17
CHIPS = 'for chip in /sys/class/gpio/gpiochip*; do echo "$(cat "$chip/base") ' \
        '$(cat "$chip/ngpio") $(cat "$chip/label")"; done'
# What a failed write leaves on bash's standard error: "...: write error: Invalid argument".
ANSWERS = {os.strerror(number): name for number, name in errno.errorcode.items()}


@dataclass(frozen=True)
class Write:
    path: str
    value: str
    answer: str  # "ok" or the errno's name
    level: int  # line 17's level afterwards, in the SoC's register


def chips(listing):
    """{label: (base, ngpio)} from CHIPS' output."""
    found = {}
    for line in listing.splitlines():
        base, ngpio, label = line.split(" ", 2)
        found[label] = (int(base), int(ngpio))
    return found


def writes(base):
    number = str(base + LINE)
    gpio = f"/sys/class/gpio/gpio{number}"
    return (
        Write("/sys/class/gpio/export", number, "ok", 0),
        Write(f"{gpio}/direction", "out", "ok", 0),
        Write(f"{gpio}/value", "1", "ok", 1),
        Write(f"{gpio}/value", "0", "ok", 0),
        Write("/sys/class/gpio/unexport", number, "ok", 0),
        # There is no line 17 where the chip's numbers start above it.
        Write("/sys/class/gpio/export", str(LINE), "ok" if base == 0 else "EINVAL", 0),
    )


def write_script(write):
    return f"printf %s {write.value} > {write.path}"


def answer(result):
    """ok, or the errno's name that bash's message gives; the message itself when it gives none."""
    if result.status == 0:
        return "ok"
    message = result.stderr.decode(errors="replace").strip()
    return ANSWERS.get(message.rsplit(": ", 1)[-1], message or f"status {result.status}")


def check(cell, on_board, report):
    """Runs the steps on a booted board; True when every answer and level is as expected."""
    machine = cell.board
    listing = on_board.run(CHIPS)
    if listing.status != 0:
        report(f"the chips cannot be listed: {listing.stderr.decode(errors='replace')}")
        return False
    found = chips(listing.stdout.decode())
    seen = found.get(machine.header_label)
    expected = (cell.header_base, machine.header_lines)
    report(f"{cell.name}: chips {found}")
    report(f"header chip {machine.header_label}: base and lines {seen}, expected {expected}")
    if seen is None:
        return False
    good = seen == expected
    for write in writes(seen[0]):
        got = answer(on_board.run(write_script(write)))
        word = on_board.levels()
        level = monitor.line_level(word, LINE)
        agrees = got == write.answer and level == write.level
        good = good and agrees
        report(f"{'  ' if agrees else '! '}write {write.path} \"{write.value}\": {got}, expected "
               f"{write.answer}; level register {word:#010x}: line {LINE} {level}, expected "
               f"{write.level}")
    return good


def main(argv):
    return board.check_main("sysfs-check", argv,
                            lambda cell, on_board, options, report: check(cell, on_board, report))
