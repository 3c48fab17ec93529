"""The guests' tools, one of them by name: tests/kernel/fetch-kernel, run-in-guest, guest-root,
tables-in-guest, bridge-in-guest, e2e-differential, own-apt, run-on-board, sysfs-check,
bridge-check, program-check and systemd-guest are links to tests/guests/tool, which runs
python3 -m guests NAME ARGUMENT... with the link's name (the tool's usage is at the top of the
module it names below, and in tests/kernel/README.md)."""

import importlib
import sys

from . import steps

MODULES = {"fetch-kernel": "kernel", "run-in-guest": "boot", "guest-root": "root",
           "tables-in-guest": "tables", "bridge-in-guest": "bridge_tables",
           "e2e-differential": "e2e_differential", "own-apt": "apt", "run-on-board": "board",
           "sysfs-check": "sysfs_check", "bridge-check": "bridge_check",
           "program-check": "program_check", "systemd-guest": "systemd_guest"}

name = sys.argv[1] if len(sys.argv) > 1 else ""
if name not in MODULES:
    sys.exit(f"tool: run as one of {', '.join(MODULES)}, not '{name}'")
module = importlib.import_module(f"guests.{MODULES[name]}")
sys.exit(steps.main(name, module.main, sys.argv[2:]))
