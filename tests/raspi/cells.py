"""The emulated Raspberry Pi machines and the kernel cells that boot on them: one entry each,
with the facts the boot needs (qemu's machine, the device tree from the kernel's package and what
is taken out of it, the console's port, the modules that reach the SD card's root) and what the
board's header looks like there (its chip's label and base, the register with the lines' levels).

The field names are those of the guests' machine table, so that an entry moves there as it is."""

from dataclasses import dataclass

# How the command's root reaches the guest: a file system on the board's SD card.
SD_CARD = "sd"


@dataclass(frozen=True)
class Machine:
    name: str
    arch: str
    options: tuple  # qemu's, after the program's name
    console: str  # the kernel's console device
    # Which of the machine's serial ports (in qemu's -serial order) the console is on; the other
    # one carries the requests and their answers.
    console_serial: int
    link: str  # the guest's device of the port that carries the requests
    kernel_options: tuple
    root: str
    # The modules that reach the root, each after what it needs; their own dependencies come
    # along from modules.dep.
    initramfs_modules: tuple
    # A device tree from the kernel's package (its path under usr/lib/linux-image-<release>/),
    # and the nodes taken out of it before the boot.
    dtb: str
    dtb_removals: tuple
    # qemu ends when the guest powers off; a machine where it does not is ended by its process,
    # after the guest's closing line.
    powers_off: bool
    # The address of the SoC's register with the GPIO lines' levels (0 to 31), read through
    # qemu's monitor.
    level_register: int
    header_label: str  # the label of the chip whose lines are the header's
    header_lines: int  # how many lines that chip has


MACHINES = {
    machine.name: machine
    for machine in (
        Machine(
            "raspi3b", "arm64",
            # Four cores, as on the board; one host thread runs them all, and the kernel starts
            # only the first (maxcpus=1): the others wait in qemu's boot stub, costing little.
            ("-machine", "raspi3b", "-m", "1G", "-accel", "tcg,thread=single"),
            # The mini UART: the PL011 is the link, once the device tree no longer gives it to
            # the Bluetooth chip (whose serdev would hold it, so that no ttyAMA0 appears).
            console="ttyS1", console_serial=1, link="ttyAMA0",
            kernel_options=("maxcpus=1",),
            root=SD_CARD,
            # The SD card sits on the SDHOST controller (bcm2835), since the device tree muxes
            # pins 48 to 53 to it; mmc_core and mmc_block are built in. ext4 asks for crc32c at
            # every mount, by name rather than by a symbol.
            initramfs_modules=("bcm2835", "ext4", "crc32c_generic"),
            dtb="broadcom/bcm2837-rpi-3-b.dtb",
            dtb_removals=("/soc/serial@7e201000/bluetooth",),
            powers_off=False,
            level_register=0x3F200034,  # GPLEV0: the peripherals at 0x3f000000, GPIO at +0x200000
            header_label="pinctrl-bcm2835", header_lines=54,
        ),
    )
}


@dataclass(frozen=True)
class Cell:
    release: str  # the Debian release whose kernel boots
    machine: str
    # Where the kernel puts the header's chip: the driver asks for a dynamic base, handed out
    # downward from 512 up to 6.1 and upward from 512 since 6.2.
    header_base: int

    @property
    def name(self):
        return f"{self.machine}_{self.release}".replace("-", "_")

    @property
    def board(self):
        return MACHINES[self.machine]


CELLS = (
    Cell("bookworm", "raspi3b", header_base=458),
    Cell("trixie", "raspi3b", header_base=512),
)


def cell(name):
    """The cell of that name (raspi3b_bookworm); ValueError names the known ones."""
    for candidate in CELLS:
        if candidate.name == name:
            return candidate
    raise ValueError(f"unknown cell '{name}' ({', '.join(c.name for c in CELLS)})")
