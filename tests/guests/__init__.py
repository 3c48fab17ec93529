"""The kernel tests' guests: the table of the boards' machines (machines.py) and the tools that
fetch their kernels, make their roots and boot them under qemu, the emulated boards from an SD
card with their lines' levels read through qemu's monitor (board.py)."""
