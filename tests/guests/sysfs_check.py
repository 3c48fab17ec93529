"""The header's GPIO 17 through the kernel's own sysfs GPIO files on an emulated board (board.py),
with the pin's function and level read from the SoC after every write: the chip found by its
label, its line 17 exported at the chip's base + 17, made an output, driven high and low,
released; then released while high, exported again and made an output; and the export of "17"
itself, the number the program writes, refused where the chip's base is not 0. The board's
driver makes a released pin an input, or, booted with the option that keeps outputs, leaves it
an output at its level, until the next "out" drives it low.

    sysfs-check [--cell C] [--verbose]

(C a cell of the table's on a board, the default board on the machine's own release unless
given.)
Prints each step with the answer and pin seen beside those expected; exits 0 when all agree,
1 when one does not, 77 when the board cannot be had here, 125 when the harness failed."""

import errno
import os
from dataclasses import dataclass

from . import board, machines
from .monitor import HIGH, INPUT, LOW

LINE = machines.LINE
CHIPS = 'for chip in /sys/class/gpio/gpiochip*; do echo "$(cat "$chip/base") ' \
        '$(cat "$chip/ngpio") $(cat "$chip/label")"; done'
# What a failed write leaves on bash's standard error: "...: write error: Invalid argument".
ANSWERS = {os.strerror(number): name for number, name in errno.errorcode.items()}


@dataclass(frozen=True)
class Write:
    path: str
    value: str
    answer: str  # "ok" or the errno's name
    state: str  # what line 17's pin is afterwards in the SoC's registers: INPUT, LOW or HIGH


def chips(listing):
    """{label: (base, ngpio)} from CHIPS' output."""
    found = {}
    for line in listing.splitlines():
        base, ngpio, label = line.split(" ", 2)
        found[label] = (int(base), int(ngpio))
    return found


def released(state, keeps_outputs):
    """What a pin is once its line is let go: an input, unless the driver keeps outputs."""
    return state if keeps_outputs else INPUT


def drive_high(base, before):
    """Export, out and 1 on line 17 of a chip at base, the pin `before` at the start."""
    number = str(base + LINE)
    gpio = f"/sys/class/gpio/gpio{number}"
    return (Write("/sys/class/gpio/export", number, "ok", before),
            Write(f"{gpio}/direction", "out", "ok", LOW),
            Write(f"{gpio}/value", "1", "ok", HIGH))


def writes(base, keeps_outputs=False, start=INPUT):
    """The check's writes on a chip at base, the pin `start` before them (an input after boot)."""
    number = str(base + LINE)
    gpio = f"/sys/class/gpio/gpio{number}"
    unexport = "/sys/class/gpio/unexport"
    return (
        *drive_high(base, start),
        Write(f"{gpio}/value", "0", "ok", LOW),
        Write(unexport, number, "ok", released(LOW, keeps_outputs)),
        # Let go while high; the next "out" drives the line low, whatever the pin was.
        *drive_high(base, released(LOW, keeps_outputs)),
        Write(unexport, number, "ok", released(HIGH, keeps_outputs)),
        Write("/sys/class/gpio/export", number, "ok", released(HIGH, keeps_outputs)),
        Write(f"{gpio}/direction", "out", "ok", LOW),
        Write(unexport, number, "ok", released(LOW, keeps_outputs)),
        # There is no line 17 where the chip's numbers start above it.
        Write("/sys/class/gpio/export", str(LINE), "ok" if base == 0 else "EINVAL",
              released(LOW, keeps_outputs)),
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
    """Runs the steps on a booted board; True when every answer and pin is as expected."""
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
    for write in writes(seen[0], cell.keeps_outputs):
        got = answer(on_board.run(write_script(write)))
        reading = on_board.reading()
        agrees = got == write.answer and reading.state == write.state
        good = good and agrees
        report(f"{'  ' if agrees else '! '}write {write.path} \"{write.value}\": {got}, expected "
               f"{write.answer}; {reading}, expected {write.state}")
    return good


def main(argv):
    return board.check_main("sysfs-check", argv,
                            lambda cell, on_board, options, report: check(cell, on_board, report))
