"""An emulated Raspberry Pi with Debian's own kernel, booted from an SD card holding the arm
guests' Debian root: commands run as root in it, one a step, and after any step the host reads
the header's levels from the SoC's GPIO level register through qemu's monitor, which neither the
guest's kernel nor anything running in it can misreport.

    def body(board):
        result = board.run("echo 475 > /sys/class/gpio/export")
        word = board.levels()
        ...
    status = session(cells.cell("raspi3b_bookworm"), body)

A running step can ask for a reading too (board-levels NAME); those are kept in `readings`.
The board's init (raspi-init) serves the requests over the PL011 link; the console is the mini
UART's. qemu does not end when this guest powers off, so it is ended by its process once the
guest has said its closing line."""

import ctypes
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

from . import image, kernel, link, steps
from .monitor import Monitor, MonitorError

# The boot takes 5 to 30 s; this bounds it on a slow, loaded machine.
BOOT_LIMIT = 180
# Seconds for the monitor's answers, the link's replies after a command's end, and the close.
ANSWER_LIMIT = 30
PANIC = b"Kernel panic - not syncing"
PR_SET_PDEATHSIG = 1


def _end_with_parent():
    """In qemu's child, before exec: the kernel kills it when the tool dies, however it dies."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Stopped(BaseException):
    """TERM or HUP, handled like Ctrl-C: the board is closed on the way out."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


@dataclass
class Result:
    status: object  # the exit status, or "timeout"
    stdout: bytes
    stderr: bytes


def job_script(command, directory="/"):
    """A step's script: a shell text as it is, or a command's words quoted, run in directory."""
    text = command if isinstance(command, str) else " ".join(shlex.quote(w) for w in command)
    return f"cd -- {shlex.quote(directory)} || exit 125\n{text}\n"


def qemu_command(machine, prepared, initramfs, card, console_log, link_socket, monitor_socket):
    """qemu's command line: the board's machine, its kernel, device tree and initramfs, the card
    (snapshot=on: the guest's writes stay out of the cached image), the link and console on the
    machine's two serial ports, the monitor on a QMP socket. Both sockets are the host's."""
    serials = ["chardev:link", "chardev:link"]
    serials[machine.console_serial] = f"file:{console_log}"
    command = ["qemu-system-aarch64", *machine.options, "-nodefaults", "-no-user-config",
               "-display", "none",
               "-chardev", f"socket,id=link,path={link_socket}",
               "-chardev", f"socket,id=monitor,path={monitor_socket}",
               "-mon", "chardev=monitor,mode=control"]
    for serial in serials:
        command += ["-serial", serial]
    command += ["-kernel", prepared.kernel, "-dtb", prepared.dtb, "-initrd", initramfs,
                "-append", " ".join([f"console={machine.console}", "quiet",
                                     *machine.kernel_options]),
                "-drive", f"if=sd,format=raw,snapshot=on,file={card}"]
    return command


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
    def __init__(self, cell, files=(), verbose=False):
        self.cell = cell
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
        self.readings = []  # (name, word) for each reading a running script asked for
        self.boot_seconds = None
        self.guest_uptime = None

    def note(self, text):
        if self.verbose:
            print(f"raspi: {time.monotonic() - self.started:6.2f} s: {text}", flush=True,
                  file=sys.stderr)

    # The boot.

    def boot(self):
        machine = self.machine
        self.step = "check the tools"
        for tool in ("qemu-system-aarch64", "cpio", "mke2fs", "depmod", "dpkg-deb"):
            if not shutil.which(tool):
                raise steps.Skip(f"{tool} is missing (scripts/install-packages kernel)")
        self.step = "prepare the kernel"
        prepared = kernel.prepare(self.cell)
        self.note(f"kernel {prepared.abi} ready")
        self.step = f"prepare the {machine.arch} root's card"
        root = steps.tool_answer([os.path.join(steps.KERNEL_TESTS, "guest-root"), machine.arch],
                                 1800)
        card = image.card_for(root)
        self.note(f"card ready: {card}")

        self.work = tempfile.mkdtemp(prefix="raspi.", dir=os.environ.get("TMPDIR", "/tmp"))
        self.step = "build the initramfs"
        initramfs = self._initramfs(prepared)

        self.step = "boot the board"
        link_socket, monitor_socket = (os.path.join(self.work, name) for name in ("link", "qmp"))
        listeners = []
        for path in (link_socket, monitor_socket):
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            listener.bind(path)
            listener.listen(1)
            listeners.append(listener)
        command = qemu_command(machine, prepared, initramfs, card,
                               os.path.join(self.work, "console.log"), link_socket,
                               monitor_socket)
        # qemu's temporary image for snapshot=on goes where TMPDIR says: into the work folder.
        environment = dict(os.environ, TMPDIR=self.work)
        with open(os.path.join(self.work, "qemu.log"), "wb") as log:
            self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=environment,
                                         process_group=0, preexec_fn=_end_with_parent)
        booted = time.monotonic()
        try:
            self.link = self._accept(listeners[0], booted + ANSWER_LIMIT)
            self.monitor = Monitor(self._accept(listeners[1], booted + ANSWER_LIMIT),
                                   ANSWER_LIMIT)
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

    def _initramfs(self, prepared):
        tree = os.path.join(self.work, "initramfs")
        for folder in ("bin", "dev", "proc", "sys", "etc", "lib/modules"):
            os.makedirs(os.path.join(tree, folder))
        shutil.copy(prepared.busybox, os.path.join(tree, "bin/busybox"))
        shutil.copy(os.path.join(steps.HERE, "raspi-init"), os.path.join(tree, "init"))
        shutil.copy(os.path.join(steps.HERE, "board-levels"), os.path.join(tree, "bin"))
        with open(os.path.join(tree, "etc/link"), "w") as file:
            file.write(self.machine.link + "\n")
        for name in [f"{module}.ko" for module in prepared.module_order()] + ["order"]:
            shutil.copy(os.path.join(prepared.modules, name), os.path.join(tree, "lib/modules"))
        for source, entry in initramfs_entries(self.files):
            target = os.path.join(tree, entry)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.isdir(source):
                shutil.copytree(source, target, symlinks=True)
            else:
                shutil.copy2(source, target)
        listing = "".join(
            os.path.relpath(os.path.join(folder, name), tree) + "\n"
            for folder, folders, names in os.walk(tree) for name in folders + names)
        archive = os.path.join(self.work, "initramfs.cpio")
        with open(archive, "wb") as output:
            process = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=tree,
                                     input=listing.encode(), stdout=output, timeout=120)
        if process.returncode != 0:
            raise steps.Failure(f"cpio of {tree} exited with {process.returncode}")
        return archive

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
        console = self.console()
        if PANIC.decode() in console:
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
            self.readings.append((message.text, self.levels()))
            self.link.sendall(link.READ)
            return self._message(deadline, waiting_for)
        return message

    def run(self, command, limit=120, directory="/"):
        """The Result of a step: a shell text (run by bash) or a command's words."""
        self.link.sendall(link.run_request(job_script(command, directory), limit))
        result = self._message(time.monotonic() + limit + ANSWER_LIMIT, f"a step of {limit} s")
        if result.kind != "result":
            raise steps.Failure(f"the guest said '{result.kind}' instead of a result")
        status = int(result.text) if result.text.isdigit() else result.text
        return Result(status, result.stdout, result.stderr)

    def levels(self):
        """The word of the SoC's level register: bit N is line N's level, now."""
        try:
            return self.monitor.read_word(self.machine.level_register)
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
        announced = [line[len("guest: "):] for line in self.console().splitlines()
                     if line.startswith("guest: ")]
        return announced[-1] if announced else "none, the kernel did not reach init"

    def report_failure(self, stream):
        """The console's and qemu's last lines, for a failure's message."""
        for name, title, count in (("console.log", "guest console", 200), ("qemu.log", "qemu", 50)):
            path = os.path.join(self.work or "", name)
            if self.work and os.path.exists(path) and os.path.getsize(path):
                with open(path, errors="replace") as file:
                    tail = file.read().replace("\r", "").splitlines()[-count:]
                print(f"---- {title} ----", *tail, f"---- end of {title} ----", sep="\n",
                      file=stream)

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


HARNESS_FAILED = 125
TIMED_OUT = 124


def session(cell, body, files=(), verbose=False, console=None):
    """Boots the cell's board, hands it to body, which returns the exit status, and closes it:
    77 when the board cannot be had here, 125 when the harness failed (naming the step, with the
    guest's console)."""
    def stop(signum, _frame):
        raise Stopped(signum)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)
    board = Board(cell, files, verbose)
    interrupted = False
    try:
        board.boot()
        return body(board)
    except steps.Skip as skip:
        print(f"SKIP: {skip}", file=sys.stderr)
        return steps.SKIPPED
    except steps.Failure as failure:
        print(f"raspi: FAILED in step '{board.step}': {failure}; the guest's last step: "
              f"{board.last_step()}", file=sys.stderr)
        board.report_failure(sys.stderr)
        return HARNESS_FAILED
    except (KeyboardInterrupt, Stopped) as stopped:
        interrupted = True
        print(f"raspi: stopped in step '{board.step}' ({stopped or 'SIGINT'})", file=sys.stderr)
        return 128 + getattr(stopped, "signum", signal.SIGINT)
    finally:
        board.close(console, quickly=interrupted)
