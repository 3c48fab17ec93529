#!/usr/bin/python3
"""The project's table of targets: one entry per Debian release (its version, compiler, the
package's version suffix and the archive's suites whose kernels the tests boot), one per
architecture (its triplet, cross compiler, user-mode emulator, Debian kernel flavour and qemu),
one per machine qemu emulates, and one per kernel cell (a release's kernel on a machine, with the
tables and the program's runs it takes); and the line the program and the checks drive.

The guests' tools, the build's lists of kernel, package and release tests, scripts/test-arch,
scripts/build-package and tests/package/make-package read their facts here:

    machines.py cells             one line per kernel cell, for CMake
    machines.py systemd-guests    one line per systemd guest, for CMake
    machines.py releases          one line per release: NAME VERSION SUFFIX NATIVE (1 for the
                                  machine's own release, else 0)
    machines.py tables            one line per table of the simulated board: NAME [OPTION]...
    machines.py architectures     the architectures' names, one a line
    machines.py line              the line the program and the checks drive
    machines.py ARCH FIELD        one fact of an architecture (triplet, emulator, ...)
"""

import dataclasses
import re
import sys
from dataclasses import dataclass

# The line, in the kernel's global numbering, that the program drives: the header's GPIO 17 where
# the header's chip starts at 0. Every check drives this line.
LINE = 17


def native_release(os_release="/etc/os-release"):
    """The code name of the machine's own release, as its os-release says ("" when it says
    none)."""
    try:
        with open(os_release) as file:
            match = re.search(r"^VERSION_CODENAME=\"?([a-z]*)", file.read(), re.MULTILINE)
    except FileNotFoundError:
        return ""
    return match.group(1) if match else ""


def default_release():
    """The release a tool takes when none is named: the machine's own, or the oldest of the table
    on a machine of another."""
    native = native_release()
    return native if native in RELEASES else next(iter(RELEASES))


@dataclass(frozen=True)
class Architecture:
    name: str  # Debian's name
    triplet: str  # GNU's, the multiarch folder's name
    kernel_arch: str  # what the kernel's Makefiles call it (ARCH=)
    flavour: str  # Debian's kernel flavour: linux-image-<abi>-<flavour>
    cpu: str  # qemu's name: qemu-system-<cpu>, qemu-<cpu>-static
    # The build machine (amd64) runs the architecture's programs without an emulator.
    native: bool = False
    # The kernel booted as its uncompressed ELF through PVH, about twice as fast as the bzImage.
    elf_kernel: bool = False

    @property
    def cross_prefix(self):
        return "" if self.native else f"{self.triplet}-"

    @property
    def emulator(self):
        return None if self.native else f"qemu-{self.cpu}-static"

    @property
    def qemu_system(self):
        return f"qemu-system-{self.cpu}"


ARCHITECTURES = {
    arch.name: arch
    for arch in (
        Architecture("amd64", "x86_64-linux-gnu", "x86", "amd64", "x86_64", native=True,
                     elf_kernel=True),
        Architecture("arm64", "aarch64-linux-gnu", "arm64", "arm64", "aarch64"),
        Architecture("armhf", "arm-linux-gnueabihf", "arm", "armmp", "arm"),
    )
}

# How the command's root reaches the guest: the host's root (or a board architecture's root) and
# the results over virtio 9p shares.
SHARED_ROOT = "9p"
# The modules that mount a 9p share over virtio; their dependencies come along.
SHARE_MODULES = ("virtio_pci", "9pnet_virtio", "9p")
# A board with no virtio: the root is a file system on its SD card (card.py), and the host's
# requests and their answers travel over a serial port of its own (board.py).
SD_CARD = "sd"


@dataclass(frozen=True)
class Machine:
    """A machine qemu emulates, with what its kernel needs to boot there and reach the root."""
    name: str
    arch: str
    options: tuple  # qemu's, after the program's name: machine, processor
    console: str  # the kernel's console device
    # Which of the machine's serial ports (in qemu's -serial order) the console is on.
    console_serial: int = 0
    kernel_options: tuple = ()
    root: str = SHARED_ROOT
    initramfs_modules: tuple = SHARE_MODULES
    # A device tree from the kernel's packages (its path under usr/lib/linux-image-<release>/),
    # and the nodes taken out of it before the boot (PATH:NAME: a node's property).
    dtb: str = None
    dtb_removals: tuple = ()
    # qemu from a Debian root of this release rather than the build machine's own.
    qemu_release: str = None
    # qemu ends when the guest powers off; a machine where it does not is ended by its process,
    # after the guest's closing line.
    powers_off: bool = True
    # The address of the SoC's register with the GPIO lines' levels (0 to 31), and of its first
    # function select register (GPFSEL0: lines 0 to 9, three bits each, the next ten in the next
    # word), read through qemu's monitor.
    level_register: int = None
    function_registers: int = None
    # On a board: the guest's device of the serial port that carries the host's requests (the
    # port after or before the console's), and the chip whose lines are the header's.
    link: str = None
    header_label: str = None
    header_lines: int = None

    @property
    def architecture(self):
        return ARCHITECTURES[self.arch]

    @property
    def module_order(self):
        """The file, in a prepared kernel's modules/, of what this machine's initramfs loads."""
        return "order" if DEFAULT_MACHINES[self.arch] == self.name else f"order-{self.name}"


# What gives ext4 the checksum it asks for by name at every mount up to 6.14: the module was
# renamed on 6.15, whose ext4 no longer asks.
CRC32C = "crc32c_generic|crc32c_cryptoapi"


def raspi(name, arch, memory, console, kernel_options=(), **fields):
    """An emulated Raspberry Pi: its cores on one host thread, the kernel on the first, the root
    on its SD card; qemu does not end when it powers off."""
    return Machine(name, arch, ("-machine", name, "-m", memory, "-accel", "tcg,thread=single"),
                   console, kernel_options=("maxcpus=1", *kernel_options), root=SD_CARD,
                   powers_off=False, **fields)


MACHINES = {
    machine.name: machine
    for machine in (
        # The second serial port is a systemd guest's link (systemd_guest.py).
        Machine("pc", "amd64", ("-machine", "pc"), "ttyS0", link="ttyS1"),
        # -cpu max is five times slower, emulating pointer authentication.
        Machine("virt-arm64", "arm64", ("-machine", "virt", "-cpu", "cortex-a72"), "ttyAMA0"),
        # Without highmem=off the PCI space lands above 4 GB, where the kernel without LPAE finds
        # no virtio device.
        Machine("virt-armhf", "armhf", ("-machine", "virt,highmem=off", "-cpu", "cortex-a15"),
                "ttyAMA0"),
        # Four cores and 1 GB (2 GB on the 4B), fixed, as on the board; one host thread runs the
        # cores, and the kernel starts only the first (maxcpus=1): the others wait in qemu's boot
        # stub, costing little. The first -accel is the one qemu takes.
        raspi(
            "raspi3b", "arm64", "1G",
            # The mini UART; the PL011 is the link, once the device tree no longer gives it to
            # the Bluetooth chip (whose serdev would hold it, so that no ttyAMA0 appears).
            "ttyS1", console_serial=1, link="ttyAMA0",
            # The card sits on the SDHOST controller (bcm2835), since the device tree muxes pins
            # 48 to 53 to it; mmc_core and mmc_block are built in. ext4 asks for crc32c at every
            # mount, by name rather than by a symbol. FUSE is for the bridge.
            initramfs_modules=("bcm2835", "ext4", CRC32C, "fuse"),
            dtb="broadcom/bcm2837-rpi-3-b.dtb",
            dtb_removals=("/soc/serial@7e201000/bluetooth",),
            # GPLEV0 and GPFSEL0: the peripherals at 0x3f000000, GPIO at +0x200000
            level_register=0x3F200034, function_registers=0x3F200000,
            header_label="pinctrl-bcm2835", header_lines=54),
        raspi(
            "raspi4b", "arm64", "2G",
            # The PL011, once the Bluetooth chip no longer holds it; the link on the mini UART.
            "ttyAMA0", link="ttyS1",
            # The interrupt controller and I2C drivers that hang on qemu's model, and the clocks
            # the firmware would keep on.
            kernel_options=("initcall_blacklist=brcmstb_l2_driver_init,brcmstb_i2c_driver_init",
                            "clk_ignore_unused"),
            initramfs_modules=("sdhci_iproc", "bcm2835", "ext4", CRC32C, "fuse"),
            dtb="broadcom/bcm2711-rpi-4-b.dtb",
            # qemu puts the card on the Arasan controller, where the board has its Wi-Fi chip,
            # whose power sequence waits for the firmware's GPIO expander, which qemu's firmware
            # does not answer.
            dtb_removals=("/soc/serial@7e201000/bluetooth", "/soc/mmc@7e300000/wifi@1",
                          "/wifi-pwrseq"),
            qemu_release="trixie",
            # GPLEV0 and GPFSEL0: the peripherals at 0xfe000000
            level_register=0xFE200034, function_registers=0xFE200000,
            header_label="pinctrl-bcm2711", header_lines=58),
        # The PL011 (no Bluetooth chip on this board); the link on the mini UART, which the
        # device tree leaves disabled. The card on the Arasan controller, as on the 4B.
        raspi("raspi2b", "armhf", "1G", "ttyAMA0", link="ttyS1",
              initramfs_modules=("sdhci_iproc", "bcm2835", "ext4", CRC32C, "fuse"),
              dtb="bcm2836-rpi-2-b.dtb", dtb_removals=("/soc/serial@7e215040:status",),
              level_register=0x3F200034, function_registers=0x3F200000,  # as on the 3B
              header_label="pinctrl-bcm2835", header_lines=54),
    )
}

# The machine a release's kernel boots on when only the architecture is named.
DEFAULT_MACHINES = {"amd64": "pc", "arm64": "virt-arm64", "armhf": "virt-armhf"}

# A table with the chip module's load options it needs, and the simulated board's options that
# stand for them.
TABLE_MODULE_OPTIONS = {"held-elsewhere": (f"hold={LINE}",), "release-kept": ("keep_outputs=1",),
                        "no-irq": (f"no_irq={LINE}",)}
TABLE_BOARD_OPTIONS = {"held-elsewhere": ("--held", str(LINE)), "release-kept": ("--keep-outputs",)}
TABLES = ("sysfs", "program-sequence", "held-elsewhere", "input-value", "release-kept", "edge",
          "edge-read-on", "no-irq", "entries")
# The tables the simulated board runs: all but those of a chip without interrupts, which it never
# is, and of the kernel's entries, whose device links it has none for.
BOARD_TABLES = tuple(table for table in TABLES if table not in ("no-irq", "entries"))
# The newest kernel also has the per-chip interface beside the global one, reads a value before
# it looks at the line's direction, and keeps an edge waiting through a read that goes on: a
# table of its own stands in for each one where it answers otherwise.
NEWEST_TABLES = ("sysfs", "program-sequence", "held-elsewhere", "chip-export",
                 "input-value-read-first", "release-kept", "edge", "edge-read-on-kept", "no-irq",
                 "entries")
# The tables that the bridge runs over the chip module's character device as well, beside the
# kernel's own files in the same guest. The bridge answers as 6.1 does: where a newer kernel
# answers otherwise (the tables it runs in place of others, and those of its own), the bridge runs
# only the tables they share.
BRIDGE_TABLES = TABLES
NEWEST_BRIDGE_TABLES = ("sysfs", "program-sequence", "held-elsewhere", "release-kept", "edge",
                        "no-irq", "entries")

# What a cell runs of the program: every end-to-end row in the differential check, in two guests,
# or the program's own sequence alone (its first focus, a tick, a clear and the close).
DIFFERENTIAL = "differential"
NORMAL_RUN = "normal-run"
# A board's own check: the kernel's sysfs on the header's chip, the level register read after
# every write (sysfs_check.py).
BOARD_SYSFS = "sysfs"
# The same writes through the bridge over the board's chip, beside the kernel's (bridge_check.py).
BOARD_BRIDGE = "bridge"
BOARD_CHECKS = (BOARD_SYSFS, BOARD_BRIDGE)
# The unmodified program's normal run through the bridge, and its run without it, on the board's
# chip (program_check.py): about three minutes of emulation, so one cell per architecture.
BOARD_PROGRAM = "program"
# The boards' driver (pinctrl-bcm2835) makes a pin an input when its line is let go; since 6.12
# this kernel option keeps it an output at its level.
PERSIST_GPIO_OUTPUTS = "pinctrl_bcm2835.persist_gpio_outputs=1"


class OnMachine:
    """What a cell or a guest knows of the machine it boots on, from its machine's name."""

    @property
    def arch(self):
        return MACHINES[self.machine].arch

    @property
    def board(self):
        return MACHINES[self.machine]


@dataclass(frozen=True)
class Cell(OnMachine):
    release: str  # the archive's suite whose kernel boots, one of a release's kernels
    machine: str
    tables: tuple = TABLES
    program: str = NORMAL_RUN  # or None
    bridge_tables: tuple = ()
    checks: tuple = ()  # a board's own checks
    # Where the kernel puts the header's chip on a board: the driver asks for a dynamic base,
    # handed out downward from 512 up to 6.1 and upward from 512 since 6.2.
    header_base: int = None
    # More of the kernel's command line, and the word that then ends the cell's name.
    kernel_options: tuple = ()
    variant: str = None

    @property
    def keeps_outputs(self):
        """Whether the board's driver leaves a let-go line an output at its level."""
        return PERSIST_GPIO_OUTPUTS in self.kernel_options

    @property
    def name(self):
        """bookworm_amd64 on an architecture's default machine, machine_release elsewhere, with
        _variant after it where the cell has one."""
        if DEFAULT_MACHINES[self.arch] == self.machine:
            name = f"{self.release}_{self.arch}"
        else:
            name = f"{self.machine}_{self.release}"
        return "_".join([name, *([self.variant] if self.variant else [])]).replace("-", "_")


@dataclass(frozen=True)
class Release:
    """A Debian release the program is built, packaged and tested for, with the kernel cells that
    boot its kernels."""
    name: str  # its code name: bookworm
    version: int  # its number: 12
    compiler: str  # its default C compiler's package: gcc-12
    cells: tuple  # its kernels on the machines, the release's own suite's and its backports'
    # What its 64-bit time ABI adds to the names of the libraries that changed (t64 from 13 on).
    library_suffix: str = ""
    # Its lintian asks a systemd unit for an init.d script beside it (debian/rules overrides it).
    lintian_wants_init_d: bool = False

    @property
    def package_suffix(self):
        """What the package's version carries after the project's: 0.1.0~deb13u1, so that both
        releases' packages can sit in one archive and the newer release's sorts above."""
        return f"~deb{self.version}u1"

    @property
    def kernels(self):
        """The archive's suites whose kernels its cells boot: trixie, trixie-backports."""
        return tuple(dict.fromkeys(cell.release for cell in self.cells))


# The releases, the oldest first, each with its kernel cells: Debian 12's kernel on the three
# architectures, Debian 13's on the two it mostly runs on, and the newest that Debian 13's
# backports offer; and each on the emulated boards.
RELEASES = {
    release.name: release
    for release in (
        Release("bookworm", 12, "gcc-12", lintian_wants_init_d=True, cells=(
            Cell("bookworm", "pc", program=DIFFERENTIAL, bridge_tables=BRIDGE_TABLES),
            Cell("bookworm", "virt-arm64", program=DIFFERENTIAL, bridge_tables=BRIDGE_TABLES),
            Cell("bookworm", "virt-armhf", program=DIFFERENTIAL),
            # The emulated Raspberry Pi 3B, with the board's own GPIO driver, on Debian 12's qemu.
            Cell("bookworm", "raspi3b", tables=(), program=None,
                 checks=(*BOARD_CHECKS, BOARD_PROGRAM), header_base=458),
            # The emulated Raspberry Pi 2B, with Debian 12's armhf kernel (armmp), on Debian 12's
            # qemu: on 32-bit ARM, 6.1 hands out dynamic bases downward from 2048.
            Cell("bookworm", "raspi2b", tables=(), program=None,
                 checks=(*BOARD_CHECKS, BOARD_PROGRAM), header_base=1994),
        )),
        Release("trixie", 13, "gcc-14", library_suffix="t64", cells=(
            Cell("trixie", "pc"),
            Cell("trixie", "virt-arm64"),
            Cell("trixie-backports", "pc", tables=NEWEST_TABLES,
                 bridge_tables=NEWEST_BRIDGE_TABLES),
            Cell("trixie", "raspi3b", tables=(), program=None, checks=BOARD_CHECKS,
                 header_base=512),
            # The same, with the kernel option that keeps a let-go pin an output at its level:
            # the bridge's check, whose first part is the kernel sysfs's.
            Cell("trixie", "raspi3b", tables=(), program=None, checks=(BOARD_BRIDGE,),
                 header_base=512, kernel_options=(PERSIST_GPIO_OUTPUTS,), variant="persist"),
            Cell("trixie-backports", "raspi3b", tables=(), program=None, checks=BOARD_CHECKS,
                 header_base=512),
            # The emulated Raspberry Pi 4B, on Debian 13's qemu.
            Cell("trixie", "raspi4b", tables=(), program=None, checks=BOARD_CHECKS,
                 header_base=512),
            Cell("trixie-backports", "raspi4b", tables=(), program=None, checks=BOARD_CHECKS,
                 header_base=512),
        )),
    )
}
# Every release's kernel cells.
CELLS = tuple(cell for release in RELEASES.values() for cell in release.cells)


def release_of(suite):
    """The release whose kernels include that suite's (trixie for trixie-backports); ValueError
    names the known suites."""
    for release in RELEASES.values():
        if suite in release.kernels:
            return release
    raise ValueError(f"unknown release '{suite}' "
                     f"({', '.join(s for r in RELEASES.values() for s in r.kernels)})")


@dataclass(frozen=True)
class SystemdGuest(OnMachine):
    """A guest that boots systemd as PID 1 from a Debian root of its release with the package
    installed, and runs the bridge as its unit (systemd_guest.py)."""
    release: str  # the Debian release of the root, the package and the kernel
    machine: str
    # The chip the unit's bridge serves where the machine has no header: the chip module's label,
    # put into ExecStart's --chip by a drop-in. None on a board, where the unit runs unmodified.
    chip: str = None
    kernel_options: tuple = ()  # none beyond the machine's

    @property
    def name(self):
        return f"{self.machine}_{self.release}".replace("-", "_")


# The chip module's label (tests/kernel/module).
CHIP_MODULE_LABEL = "corvane-gpio"
SYSTEMD_GUESTS = (
    SystemdGuest("bookworm", "pc", chip=CHIP_MODULE_LABEL),
    SystemdGuest("trixie", "pc", chip=CHIP_MODULE_LABEL),
    SystemdGuest("bookworm", "raspi3b"),
)


def systemd_guest(name):
    """The systemd guest of that name (pc_bookworm); ValueError names the known ones."""
    for candidate in SYSTEMD_GUESTS:
        if candidate.name == name:
            return candidate
    raise ValueError(f"unknown systemd guest '{name}' "
                     f"({', '.join(guest.name for guest in SYSTEMD_GUESTS)})")


def architecture(name):
    """The architecture of that Debian name; ValueError names the known ones."""
    if name not in ARCHITECTURES:
        raise ValueError(f"unknown architecture '{name}' ({', '.join(ARCHITECTURES)})")
    return ARCHITECTURES[name]


def machine_for(arch):
    return MACHINES[DEFAULT_MACHINES[architecture(arch).name]]


def machines_of(arch):
    return [machine for machine in MACHINES.values() if machine.arch == arch]


# The board a board's check boots when no cell is named: on the machine's own release.
DEFAULT_BOARD = "raspi3b"


def default_board_cell():
    """The name of the cell a board's tool boots unless told: the default board on the machine's
    own release (raspi3b_bookworm on Debian 12)."""
    return Cell(default_release(), DEFAULT_BOARD).name


def cell(name):
    """The cell of that name (raspi3b_bookworm); ValueError names the known ones."""
    for candidate in CELLS:
        if candidate.name == name:
            return candidate
    raise ValueError(f"unknown cell '{name}' ({', '.join(c.name for c in CELLS)})")


def cmake_cells():
    """One line per cell: name, release, architecture, program run (or -), the board's checks
    (comma-separated, or -), then its tables, each with its module options after a colon
    (held-elsewhere:hold=17), then "|" and the bridge's tables in the same form."""

    def with_options(tables):
        return [":".join((table,) + TABLE_MODULE_OPTIONS.get(table, ())) for table in tables]

    lines = []
    for cell in CELLS:
        lines.append(" ".join([cell.name, cell.release, cell.arch, cell.program or "-",
                               ",".join(cell.checks) or "-"] + with_options(cell.tables) + ["|"]
                              + with_options(cell.bridge_tables)))
    return "\n".join(lines) + "\n"


def cmake_releases():
    """One line per release, the oldest first: name, version, the package's version suffix, and
    1 for the machine's own release (0 for the others)."""
    native = native_release()
    return "".join(f"{release.name} {release.version} {release.package_suffix} "
                   f"{int(release.name == native)}\n" for release in RELEASES.values())


def cmake_tables():
    """One line per table of the simulated board: its name, then the board's options for it."""
    return "".join(" ".join((table, *TABLE_BOARD_OPTIONS.get(table, ()))) + "\n"
                   for table in BOARD_TABLES)


def main(argv):
    listings = {"cells": cmake_cells, "releases": cmake_releases, "tables": cmake_tables,
                "architectures": lambda: "".join(f"{name}\n" for name in ARCHITECTURES),
                "line": lambda: f"{LINE}\n"}
    if len(argv) == 1 and argv[0] in listings:
        sys.stdout.write(listings[argv[0]]())
        return 0
    if argv == ["systemd-guests"]:
        sys.stdout.write("".join(f"{guest.name} {guest.release} {guest.arch}\n"
                                 for guest in SYSTEMD_GUESTS))
        return 0
    fields = [field.name for field in dataclasses.fields(Architecture)] + [
        "cross_prefix", "emulator", "qemu_system"]
    if len(argv) == 2 and argv[0] in ARCHITECTURES and argv[1] in fields:
        value = getattr(ARCHITECTURES[argv[0]], argv[1])
        print("" if value is None else value)
        return 0
    print(f"usage: machines.py {' | '.join([*listings, 'systemd-guests'])} | "
          f"machines.py {'|'.join(ARCHITECTURES)} {'|'.join(fields)}",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
