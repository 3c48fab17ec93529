"""What the host and the board's init (board-init) say to each other over the board's serial
link: one line a message, a payload as base64 lines ended by a line with a single dot.

    host:  run LIMIT / payload (a shell script)      board: result STATUS / payload / payload
    host:  quit                                      board: bye
                                                     board: ready UPTIME, once booted
                                                     board: failed STEP, when it cannot go on
    board: levels NAME (from a running script)      host:  read

A running script asks for "levels NAME" (board-levels) when the host is to read the pins'
levels, and waits for "read" before it goes on.
STATUS is the script's exit status, or "timeout" when it was killed after LIMIT seconds; the
result's payloads are its standard output and standard error."""

import base64
from dataclasses import dataclass

END = b"."


class Garbled(Exception):
    pass


def run_request(script, limit):
    return b"run %d\n" % limit + _payload(script.encode())


QUIT = b"quit\n"
READ = b"read\n"


def _payload(data):
    encoded = base64.encodebytes(data)
    return encoded + END + b"\n"


@dataclass
class Message:
    kind: str  # ready, result, bye, failed, levels
    text: str = ""  # ready's uptime, result's status, failed's step, the levels' name
    stdout: bytes = b""
    stderr: bytes = b""


class Reader:
    """Turns the bytes the board sends, in pieces of any size, into its messages."""

    KINDS = {"ready": 0, "result": 2, "bye": 0, "failed": 0, "levels": 0}

    def __init__(self):
        self.pending = b""
        # A port's first bytes may be noise of its setting up: what comes before the board's
        # first message is passed over.
        self.started = False
        self.message = None
        self.payloads = []
        self.lines = []

    def feed(self, data):
        """The messages that data completes."""
        self.pending += data
        complete = []
        while b"\n" in self.pending:
            line, _, self.pending = self.pending.partition(b"\n")
            message = self._line(line.rstrip(b"\r"))
            if message:
                complete.append(message)
        return complete

    def _line(self, line):
        if self.message is None:
            if not line:
                return None
            kind, _, text = line.decode(errors="replace").partition(" ")
            if kind not in self.KINDS and not self.started:
                return None
            if kind not in self.KINDS:
                raise Garbled(f"the board sent {line!r}")
            self.message, self.payloads, self.lines = Message(kind, text), [], []
            self.started = True
        elif line == END:
            try:
                self.payloads.append(base64.b64decode(b"".join(self.lines), validate=True))
            except ValueError:
                raise Garbled(f"a {self.message.kind} payload that is not base64") from None
            self.lines = []
        else:
            self.lines.append(line)
        if len(self.payloads) < self.KINDS[self.message.kind]:
            return None
        message, self.message = self.message, None
        if message.kind == "result":
            message.stdout, message.stderr = self.payloads
        return message
