"""qemu's monitor, spoken to over QMP, for what the guest cannot be trusted to report: a word of
the emulated SoC's physical memory, such as the GPIO controller's level and function registers."""

import json
import re
import socket
import time
from dataclasses import dataclass

# What a pin shows: an input (whatever its level), or an output at its level.
INPUT = "input"
LOW = "output, low"
HIGH = "output, high"
# The alternate functions' numbers by their function select's three bits (4 is ALT0).
ALTERNATES = {4: 0, 5: 1, 6: 2, 7: 3, 3: 4, 2: 5}


class MonitorError(Exception):
    pass


def parse_xp(answer, address):
    """The word that `xp /1wx ADDRESS` printed ("000000003f200034: 0x00020000"); MonitorError
    when the answer is anything else, such as an error or another address."""
    match = re.fullmatch(r"\s*([0-9a-fA-F]+):\s+0x([0-9a-fA-F]{1,8})\s*", answer)
    if not match or int(match.group(1), 16) != address:
        raise MonitorError(f"xp /1wx {address:#x} answered {answer!r}")
    return int(match.group(2), 16)


def line_level(word, line):
    """The level (0 or 1) of a line in a level register's word."""
    return (word >> line) & 1


def pin_state(select, levels, line):
    """INPUT, LOW, HIGH or "alternate function N" from the word of the line's function select
    register (ten lines a word, three bits each) and of the level register. An input's level is
    left out: qemu's level register gives the output latch whatever the function, so it says
    nothing of the pin once it is no output."""
    function = (select >> (line % 10 * 3)) & 7
    if function == 0:
        return INPUT
    if function == 1:
        return HIGH if line_level(levels, line) else LOW
    return f"alternate function {ALTERNATES[function]}"


@dataclass(frozen=True)
class Reading:
    """A line's function select register and the level register, read at one moment."""
    line: int
    select: int
    levels: int

    @property
    def state(self):
        return pin_state(self.select, self.levels, self.line)

    def __str__(self):
        return (f"GPFSEL{self.line // 10} {self.select:#010x}, GPLEV0 {self.levels:#010x}: line "
                f"{self.line} {self.state}")


class Monitor:
    """A QMP session on a connected socket: the greeting read and capabilities negotiated."""

    def __init__(self, connection, timeout):
        self.connection = connection
        self.timeout = timeout
        self.buffer = b""
        greeting = self._message()
        if "QMP" not in greeting:
            raise MonitorError(f"not a QMP greeting: {greeting}")
        self.execute("qmp_capabilities")

    def _message(self):
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise MonitorError(f"qemu's monitor did not answer within {self.timeout} s")
            self.connection.settimeout(left)
            try:
                data = self.connection.recv(65536)
            except socket.timeout:
                continue
            if not data:
                raise MonitorError("qemu closed its monitor")
            self.buffer += data
        line, _, self.buffer = self.buffer.partition(b"\n")
        return json.loads(line)

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.connection.sendall(json.dumps(request).encode() + b"\n")
        while True:
            message = self._message()
            if "event" in message:
                continue
            if "error" in message:
                raise MonitorError(f"{command}: {message['error'].get('desc', message)}")
            return message["return"]

    def read_word(self, address):
        """The 32-bit word at a physical address, as the SoC's registers hold it now."""
        answer = self.execute("human-monitor-command", **{"command-line": f"xp /1wx {address:#x}"})
        return parse_xp(answer, address)
