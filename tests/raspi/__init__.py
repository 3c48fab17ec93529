"""The emulated Raspberry Pi boards: Debian's own kernels on qemu's raspi machines, booted from
an SD card, with the pins' levels read from the SoC's registers through qemu's monitor."""
