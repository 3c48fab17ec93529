"""Runs commands as root on a board qemu emulates without virtio (an emulated Raspberry Pi), with
Debian's own kernel, booted from an SD card holding the guests' Debian root of its architecture,
one command a step, and after each step the host reads a header pin's function and level from
the SoC's GPIO function select and level registers through qemu's monitor, which neither the
guest's kernel nor anything running in it can misreport:

    run-on-board [--cell C] [--timeout S] [--file PATH]... [--step SCRIPT]... [--line N]
                 [--verbose] [--console F] [-- COMMAND...]

Each --step is a bash script, COMMAND (after --) the last step; the steps run in order, each
with the output of the one before it written out, until one fails. After each step a line on
standard error gives both registers' words and line N's state (the table's line, 17, unless
--line says): input, or output with its level; a running step can ask for a reading of its own
with /run/board/board-levels NAME, which shows as a line "in step N, at NAME". The exit status
is the last step's: 124 when it timed out, 125 when the harness failed, 77 when qemu or the kernel
cannot be had. --file takes a host file or folder along, to the same path in the guest; --console
keeps the guest's console in F. The cell is one of the table's on a board (machines.py; the
default board on the machine's own release unless given, raspi3b_bookworm on Debian 12).

In Python:

    def body(board):
        result = board.run("echo 475 > /sys/class/gpio/export")
        state = board.reading().state  # "input", "output, low" or "output, high"
        ...
    status = session(machines.cell("raspi3b_bookworm"), body)

The board's init (board-init) serves the requests over the machine's link, a serial port of its
own; the console is on the other. qemu does not end when such a guest powers off, so it is ended
by its process once the guest has said its closing line."""

import ctypes
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

from . import boot, card, kernel, link, machines, root, steps
from .monitor import Monitor, MonitorError, Reading

TOOL = "run-on-board"
# The boot takes 5 to 30 s; this bounds it on a slow, loaded machine.
BOOT_LIMIT = 180
# Seconds for the monitor's answers, the link's replies after a command's end, and the close.
ANSWER_LIMIT = 30
PANIC = "Kernel panic - not syncing"
# The Debian package of a qemu-system program, for a machine that needs another release's qemu.
QEMU_PACKAGES = {"aarch64": "qemu-system-arm", "arm": "qemu-system-arm"}
PR_SET_PDEATHSIG = 1
# The header's GPIO 17, which Corvane drives.
LINE = machines.LINE


def _end_with_parent():
    """In qemu's child, before exec: the kernel kills it when the tool dies, however it dies."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


@dataclass
class Result:
    status: object  # the exit status, or "timeout"
    stdout: bytes
    stderr: bytes


def step_script(command, directory="/"):
    """A step's script: a shell text (run by bash) or a command's words, run in directory."""
    words = ["bash", "-c", command] if isinstance(command, str) else command
    return boot.job_script(directory, [], words)


def qemu_command(cell, prepared, initramfs, card_image, console_log, link_socket,
                 monitor_socket):
    """qemu's command line: the cell's machine, its kernel (with the cell's own options), device
    tree and initramfs, the card (snapshot=on: the guest's writes stay out of the cached image),
    the link and console on the machine's two serial ports, the monitor on a QMP socket. Both
    sockets are the host's."""
    machine = cell.board
    serials = ["chardev:link", "chardev:link"]
    serials[machine.console_serial] = f"file:{console_log}"
    command = [machine.architecture.qemu_system, *machine.options, "-nodefaults",
               "-no-user-config", "-display", "none",
               "-chardev", f"socket,id=link,path={link_socket}",
               "-chardev", f"socket,id=monitor,path={monitor_socket}",
               "-mon", "chardev=monitor,mode=control"]
    for serial in serials:
        command += ["-serial", serial]
    return command + [*boot.kernel_arguments(machine, prepared, initramfs, cell.kernel_options),
                      "-drive", f"if=sd,format=raw,snapshot=on,file={card_image}"]


def in_root(qemu_root, work, folders):
    """The command that runs qemu in another release's root: the work folder (the sockets, the
    console, the snapshot's temporary image) and the folders qemu reads at their own paths."""
    binds = []
    for folder in (work, *folders):
        binds += ["--bind", f"{folder}:{folder}"]
    return [os.path.join(steps.SUPPORT, "in-root"), "--overlay", "--env", f"TMPDIR={work}",
            *binds, qemu_root, "--"]


def initramfs_entries(files):
    """Where each of the command's files goes in the initramfs: under files/, at its own path."""
    entries = []
    for path in files:
        path = os.path.abspath(path)
        if not os.path.exists(path):
            raise steps.Failure(f"no such file to take along: {path}")
        entries.append((path, "files" + path))
    return entries


class Board:
    def __init__(self, cell, files=(), verbose=False, line=LINE):
        self.cell = cell
        self.line = line  # the line whose function the readings take
        self.machine = cell.board
        self.files = files
        self.verbose = verbose
        self.started = time.monotonic()
        self.step = "start"
        self.work = None
        self.qemu = None
        self.link = None
        self.monitor = None
        self.reader = link.Reader()
        self.messages = []
        self.readings = []  # (name, Reading) for each reading a running script asked for
        self.boot_seconds = None
        self.guest_uptime = None

    def note(self, text):
        if self.verbose:
            print(f"{TOOL}: {time.monotonic() - self.started:6.2f} s: {text}", flush=True,
                  file=sys.stderr)

    # The boot.

    def boot(self):
        machine = self.machine
        self.step = "check the tools"
        own_qemu = [] if machine.qemu_release else [machine.architecture.qemu_system]
        for tool in (*own_qemu, "cpio", "mke2fs", "depmod", "dpkg-deb"):
            if not shutil.which(tool):
                raise steps.Skip(f"{tool} is missing (scripts/install-packages kernel)")
        self.step = "prepare the kernel"
        prepared = kernel.prepare(self.cell.release, machine.arch)
        self.note(f"kernel ready in {prepared}")
        card_image = self._root_image()

        self.work = tempfile.mkdtemp(prefix="board.", dir=os.environ.get("TMPDIR", "/tmp"))
        self.step = "build the initramfs"
        initramfs = self._initramfs(prepared)

        runner = self._qemu_runner(prepared, card_image)
        self.step = "boot the board"
        link_socket, monitor_socket = (os.path.join(self.work, name) for name in ("link", "qmp"))
        listeners = []
        for path in (link_socket, monitor_socket):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            listeners.append(listener)
        command = self._qemu_command(prepared, initramfs, card_image,
                                     os.path.join(self.work, "console.log"), link_socket,
                                     monitor_socket)
        # qemu's temporary image for snapshot=on goes where TMPDIR says: into the work folder.
        environment = dict(os.environ, TMPDIR=self.work)
        with open(os.path.join(self.work, "qemu.log"), "wb") as log:
            self.qemu = subprocess.Popen(runner + command, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=environment,
                                         process_group=0, preexec_fn=_end_with_parent)
        booted = time.monotonic()
        try:
            self.link = self._accept(listeners[0], booted + ANSWER_LIMIT)
            self.monitor = Monitor(self._accept(listeners[1], booted + ANSWER_LIMIT),
                                   ANSWER_LIMIT)
        except MonitorError as error:
            raise steps.Failure(str(error)) from None
        finally:
            for listener in listeners:
                listener.close()
        ready = self._message(booted + BOOT_LIMIT, "the guest's boot")
        if ready.kind != "ready":
            raise steps.Failure(f"the guest said '{ready.kind} {ready.text}' instead of ready")
        self.boot_seconds = time.monotonic() - booted
        self.guest_uptime = ready.text
        self.note(f"booted in {self.boot_seconds:.1f} s ({ready.text} s of the guest's clock)")
        self.step = "run the commands"

    def _root_image(self):
        """The image of the guest's root that qemu boots from."""
        self.step = f"prepare the {self.machine.arch} root's card"
        card_image = card.card_for(root.make(self.machine.arch))
        self.note(f"card ready: {card_image}")
        return card_image

    def _qemu_command(self, prepared, initramfs, card_image, console_log, link_socket,
                      monitor_socket):
        return qemu_command(self.cell, prepared, initramfs, card_image, console_log,
                            link_socket, monitor_socket)

    def _qemu_runner(self, prepared, card_image):
        """What runs qemu: nothing for the build machine's own; for a machine that needs another
        release's, in-root in a Debian root of that release with its qemu, the folders qemu reads
        and writes at their own paths. in-root ends qemu when it is killed itself."""
        release = self.machine.qemu_release
        if not release:
            return []
        self.step = f"prepare {release}'s qemu"
        package = QEMU_PACKAGES[self.machine.architecture.cpu]
        made = steps.run([os.path.join(steps.SUPPORT, "debian-root"), release, package], 1800,
                         stdout=subprocess.PIPE, check=False)
        if made.returncode == steps.SKIP_STATUS:
            raise steps.Skip(f"no {release} root with {package} here (see above)")
        if made.returncode != 0:
            raise steps.Failure(f"debian-root {release} {package} failed with {made.returncode}")
        return in_root(made.stdout.decode().strip(), self.work,
                       (prepared, os.path.dirname(card_image)))

    def _initramfs(self, prepared):
        tree = boot.initramfs_tree(self.work, prepared, self.machine,
                                   os.path.join(steps.HERE, "board-init"))
        shutil.copy(os.path.join(steps.HERE, "board-levels"), os.path.join(tree, "bin"))
        with open(os.path.join(tree, "etc/link"), "w") as file:
            file.write(self.machine.link + "\n")
        for source, entry in initramfs_entries(self.files):
            target = os.path.join(tree, entry)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.isdir(source):
                shutil.copytree(source, target, symlinks=True)
            else:
                shutil.copy2(source, target)
        return boot.pack(tree, os.path.join(self.work, "initramfs.cpio"))

    def _accept(self, listener, deadline):
        while True:
            self._check_qemu()
            listener.settimeout(max(0.1, min(1.0, deadline - time.monotonic())))
            try:
                connection, _ = listener.accept()
                return connection
            except socket.timeout:
                if time.monotonic() > deadline:
                    raise steps.Failure("qemu did not connect to its sockets") from None

    # The link.

    def _check_qemu(self):
        if self.qemu.poll() is not None:
            raise steps.Failure(f"qemu exited with {self.qemu.returncode}")
        if PANIC in self.console():
            raise steps.Failure("the guest's kernel panicked")

    def _message(self, deadline, waiting_for):
        while not self.messages:
            self._check_qemu()
            left = deadline - time.monotonic()
            if left <= 0:
                raise steps.Failure(f"no answer within the bound of {waiting_for}")
            readable, _, _ = select.select([self.link], [], [], min(left, 1.0))
            if readable:
                data = self.link.recv(65536)
                if not data:
                    raise steps.Failure("qemu closed the link")
                try:
                    self.messages += self.reader.feed(data)
                except link.Garbled as garbled:
                    raise steps.Failure(str(garbled)) from None
        message = self.messages.pop(0)
        if message.kind == "failed":
            raise steps.Failure(f"the guest failed: {message.text}")
        if message.kind == "levels":
            self.readings.append((message.text, self.reading()))
            self.link.sendall(link.READ)
            return self._message(deadline, waiting_for)
        return message

    def run(self, command, limit=120, directory="/"):
        """The Result of a step: a shell text (run by bash) or a command's words."""
        self.link.sendall(link.run_request(step_script(command, directory), limit))
        result = self._message(time.monotonic() + limit + ANSWER_LIMIT, f"a step of {limit} s")
        if result.kind != "result":
            raise steps.Failure(f"the guest said '{result.kind}' instead of a result")
        status = int(result.text) if result.text.isdigit() else result.text
        return Result(status, result.stdout, result.stderr)

    def reading(self):
        """The line's function select register and the level register, now (a Reading)."""
        select = self.machine.function_registers + 4 * (self.line // 10)
        try:
            return Reading(self.line, self.monitor.read_word(select),
                           self.monitor.read_word(self.machine.level_register))
        except MonitorError as error:
            raise steps.Failure(str(error)) from None

    # The end.

    def console(self):
        try:
            with open(os.path.join(self.work, "console.log"), "rb") as file:
                return file.read().decode(errors="replace").replace("\r", "")
        except (FileNotFoundError, TypeError):
            return ""

    def last_step(self):
        return boot.last_step(self.console()) or "none, the kernel did not reach init"

    def close(self, keep_console=None, quickly=False):
        """Says quit, waits for the guest's closing line, then ends qemu by its process."""
        if self.qemu and self.qemu.poll() is None and self.link and not quickly:
            try:
                self.link.sendall(link.QUIT)
                self._message(time.monotonic() + ANSWER_LIMIT, "the close")
            except (steps.Failure, OSError):
                pass
        if self.qemu and self.qemu.poll() is None:
            if self.machine.powers_off:
                try:
                    self.qemu.wait(ANSWER_LIMIT)
                except subprocess.TimeoutExpired:
                    pass
            if self.qemu.poll() is None:
                self.qemu.kill()
            self.qemu.wait()
        for connection in (self.link, self.monitor and self.monitor.connection):
            if connection:
                connection.close()
        self.link = self.monitor = None
        if keep_console and self.work:
            with open(keep_console, "w") as copy:
                copy.write(self.console())
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)
            self.work = None


def session(cell, body, files=(), verbose=False, console=None, line=LINE):
    """Boots the cell's board, hands it to body, which returns the exit status, and closes it:
    125 when the harness failed (naming the step, with the guest's console). A Skip (the board
    cannot be had here), Ctrl-C, TERM and HUP go on to steps.main, the board closed first."""
    board = Board(cell, files, verbose, line)
    interrupted = False
    try:
        board.boot()
        return body(board)
    except steps.Failure as failure:
        print(f"{TOOL}: FAILED in step '{board.step}': {failure}; the guest's last step: "
              f"{board.last_step()}", file=sys.stderr)
        boot.show_console(board.work)
        return boot.HARNESS_FAILED
    except (KeyboardInterrupt, steps.Interrupted):
        interrupted = True
        raise
    finally:
        board.close(console, quickly=interrupted)


class Usage(Exception):
    pass


def parse(argv):
    options = {"cell": machines.default_board_cell(), "timeout": 120, "files": [], "steps": [],
               "line": LINE, "verbose": False, "console": None}
    arguments = list(argv)
    while arguments:
        option = arguments.pop(0)
        if option == "--":
            if not arguments:
                raise Usage()
            options["steps"].append(list(arguments))
            break
        if option == "--verbose":
            options["verbose"] = True
            continue
        if not arguments:
            raise Usage()
        value = arguments.pop(0)
        if option == "--cell":
            options["cell"] = value
        elif option in ("--timeout", "--line"):
            if not value.isdigit():
                raise Usage()
            options[option[2:]] = int(value)
        elif option == "--file":
            options["files"].append(value)
        elif option == "--step":
            options["steps"].append(value)
        elif option == "--console":
            options["console"] = value
        else:
            raise Usage()
    if not options["steps"]:
        raise Usage()
    options["cell"] = board_cell(options["cell"])
    return options


def board_cell(name):
    """The table's cell of that name, on a board; Usage names the board cells otherwise."""
    boards = [cell.name for cell in machines.CELLS if cell.board.root == machines.SD_CARD]
    if name not in boards:
        raise Usage(f"'{name}' is not a board's cell ({', '.join(boards)})")
    return machines.cell(name)


def main(argv):
    try:
        options = parse(argv)
    except Usage as usage:
        print(*([str(usage)] if str(usage) else []), __doc__.split("\n\n")[1], sep="\n",
              file=sys.stderr)
        return boot.HARNESS_FAILED

    def body(board):
        status = 0
        for number, step in enumerate(options["steps"], 1):
            result = board.run(step, options["timeout"])
            sys.stdout.buffer.write(result.stdout)
            sys.stdout.flush()
            sys.stderr.buffer.write(result.stderr)
            readings = [(f"in step {number}, at {name}", reading)
                        for name, reading in board.readings]
            board.readings.clear()
            for where, reading in readings + [(f"after step {number}", board.reading())]:
                print(f"{TOOL}: {where}: {reading}", file=sys.stderr, flush=True)
            if result.status == "timeout":
                print(f"{TOOL}: step {number} did not end within {options['timeout']} s",
                      file=sys.stderr)
                return boot.TIMED_OUT
            status = result.status
            if status != 0:
                break
        return status

    return session(options["cell"], body, options["files"], options["verbose"],
                   options["console"], options["line"])


def check_main(tool, argv, check, files=lambda cell, options: (), extra=()):
    """The main of a board's check: --cell C (machines.default_board_cell() unless given),
    --verbose and the options named in extra, each with a value; boots the cell's board and runs
    check(cell, board, options, report), which returns True when all agree: 0, else 1. files
    (cell, options) gives what goes along, or a text: why it cannot run here (77)."""
    usage = f"usage: {tool} [--cell C]{''.join(f' [{name} V]' for name in extra)} [--verbose]"
    options = {"--cell": machines.default_board_cell(), "--verbose": False}
    arguments = list(argv)
    while arguments:
        option = arguments.pop(0)
        if option == "--verbose":
            options[option] = True
        elif option in ("--cell", *extra) and arguments:
            options[option] = arguments.pop(0)
        else:
            print(usage, file=sys.stderr)
            return 2
    try:
        cell = board_cell(options["--cell"])
    except Usage as usage:
        print(f"{tool}: {usage}", file=sys.stderr)
        return 2
    taken = files(cell, options)
    if isinstance(taken, str):
        print(f"SKIP: {taken}")
        return 77

    def body(on_board):
        print(f"booted in {on_board.boot_seconds:.1f} s ({on_board.guest_uptime} s of the guest's "
              "clock)", flush=True)
        good = check(cell, on_board, options, lambda text: print(text, flush=True))
        return 0 if good else 1

    return session(cell, body, files=taken, verbose=options["--verbose"])
