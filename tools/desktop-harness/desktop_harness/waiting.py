"""Bounded waits for the end-to-end runs: every wait names what it waits for, and a wait that
runs out says what did not come and what was seen instead. Events from the accessibility bus are
handled while waiting, so that a wait never starves them."""

import os
import time


class HarnessError(Exception):
    """A check of the program failed, or something it needs did not come in time."""


class WaitTimeout(HarnessError):
    pass


_pumps = []


def add_pump(pump):
    """pump() handles whatever events are pending, without blocking."""
    _pumps.append(pump)


def pump():
    for each in list(_pumps):
        each()


def scaled(seconds):
    """seconds stretched by CORVANE_E2E_TIMEOUT_SCALE (read at each call, so that a caller may set
    it at any time), for runs where the program is slow, e.g. under an emulator."""
    return seconds * float(os.environ.get("CORVANE_E2E_TIMEOUT_SCALE", "1") or "1")


def wait_for(what, probe, timeout, seen=None, interval=0.01):
    """Returns probe()'s first true value. Raises WaitTimeout naming what after timeout seconds
    (scaled); seen() describes the state found instead."""
    limit = scaled(timeout)
    deadline = time.monotonic() + limit
    while True:
        pump()
        value = probe()
        if value:
            return value
        if time.monotonic() >= deadline:
            message = f"{what} did not come within {limit:g} s"
            if seen is not None:
                message += f"; instead: {seen()}"
            raise WaitTimeout(message)
        time.sleep(interval)


def dwell(seconds, interval=0.01):
    """Lets seconds (scaled) pass while events are handled: the time in which something that must
    not happen would have shown."""
    deadline = time.monotonic() + scaled(seconds)
    while time.monotonic() < deadline:
        pump()
        time.sleep(interval)
    pump()
