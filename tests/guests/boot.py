"""Runs a command as root on Debian's own kernel under qemu (software emulation), with the
project's GPIO chip module loaded: the guest sees the host's root read-only, chroots into it and
runs the command in the folder it was called from, so host programs and the build tree work
unchanged. A board architecture's guest (--arch arm64|armhf) runs the command in a root of its own
architecture instead (guest-root), with the project's checkout shared at its own path.

Prints the command's output and exits with its status; 124 when it timed out, 125 when the harness
failed (naming the step, with the guest's console), 77 when qemu or the kernel cannot be had. The
guest's /tmp, /run and HOME (/tmp/home) are fresh and writable; all else is read-only, but for the
folders given with --writable. The chip module is in the guest's /run/corvane/corvane_gpio.ko
too, for a test that loads it again with other options."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from . import kernel, machines, root, steps

TOOL = "run-in-guest"
HARNESS_FAILED = 125
TIMED_OUT = 124
# The boot and the shutdown take seconds; this bounds them on a slow, loaded machine.
BOOT_LIMIT = 90
# The folders the guest has its own of.
GUEST_OWN = ("/tmp", "/run", "/dev", "/proc", "/sys")
NINEP = "trans=virtio,version=9p2000.L,msize=262144"

USAGE = """usage: run-in-guest [OPTION]... -- COMMAND...
  --release R        the kernel of the archive's suite R: bookworm, trixie, trixie-backports (the
                     releases' kernels in machines.py; default the machine's own release)
  --arch A           the guest's architecture: amd64 (default), arm64, armhf
  --timeout S        limit for COMMAND inside the guest (default 120)
  --memory MB        guest memory (default 1024)
  --cpus N           guest processors (default 1, which boots fastest)
  --env N=V          set N in the command's environment (which is otherwise minimal)
  --module-option O  load the chip module with O, e.g. hold=17 (repeatable)
  --writable DIR     make the host's DIR writable in the guest, at the same path (repeatable)
  --console F        keep the guest's console in file F
  --verbose          report the steps and their times on stderr"""


class Usage(Exception):
    pass


class Options:
    def __init__(self, argv):
        self.release, self.arch = machines.default_release(), "amd64"
        self.timeout, self.memory, self.cpus = 120, 1024, 1
        self.env, self.module_options, self.writable = [], [], []
        self.console, self.verbose = None, False
        arguments = list(argv)
        while arguments and arguments[0] != "--":
            option = arguments.pop(0)
            if option == "--verbose":
                self.verbose = True
                continue
            if not arguments or option not in ("--release", "--arch", "--timeout", "--memory",
                                               "--cpus", "--env", "--module-option",
                                               "--writable", "--console"):
                raise Usage()
            value = arguments.pop(0)
            if option in ("--timeout", "--memory", "--cpus"):
                if not value.isdigit():
                    raise Usage()
                setattr(self, option[2:], int(value))
            elif option == "--env":
                self.env.append(value)
            elif option == "--module-option":
                self.module_options.append(value)
            elif option == "--writable":
                if not os.path.isdir(value):
                    raise Usage()
                self.writable.append(os.path.realpath(value))
            else:
                setattr(self, option[2:], value)
        if not arguments[1:]:
            raise Usage()
        self.command = arguments[1:]
        if self.arch not in machines.ARCHITECTURES:
            raise Usage()


def under(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def job_script(directory, env, command):
    """What the guest's shell runs: the caller's folder, the environment asked for, the command."""
    lines = [f"cd -- {shlex.quote(directory)} || exit 125"]
    lines += [f"export {shlex.quote(assignment)}" for assignment in env]
    lines.append("exec " + " ".join(shlex.quote(word) for word in command))
    return "\n".join(lines) + "\n"


def share_option(path):
    """qemu's options are split at commas, which a path cannot escape."""
    if "," in path:
        raise steps.Failure(f"qemu cannot share a path with a comma: {path}")
    return path


def kernel_arguments(machine, prepared, initramfs, kernel_options=()):
    """qemu's options that boot the machine's kernel from `prepared` with the initramfs: the
    machine's device tree where it boots with one, the console on its port, and kernel_options
    after the machine's own."""
    append = [f"console={machine.console}", *(["panic=-1"] if machine.powers_off else []),
              "quiet", *machine.kernel_options, *kernel_options]
    arguments = ["-kernel", os.path.join(prepared, "kernel"), "-initrd", initramfs,
                 "-append", " ".join(append)]
    if machine.dtb:
        arguments += ["-dtb", os.path.join(prepared, "dtbs", os.path.basename(machine.dtb))]
    return arguments


def qemu_command(machine, prepared, initramfs, console_log, options, guest_root, shares):
    """qemu's command line for a machine: the kernel and initramfs from `prepared`, the console on
    the machine's serial port into console_log, the root and results shares and the others
    (tag, path, read-only), as guest-init mounts them."""
    arch = machine.architecture
    serials = []
    for port in range(machine.console_serial + 1):
        serials += ["-serial", f"file:{console_log}" if port == machine.console_serial else "null"]
    command = [arch.qemu_system, *machine.options, "-accel", "tcg", "-m", str(options.memory),
               "-smp", str(options.cpus), "-nodefaults", "-no-user-config", "-display", "none",
               "-no-reboot", *serials, *kernel_arguments(machine, prepared, initramfs)]
    every = [("hostroot", guest_root, True)] + shares
    for tag, path, read_only in every:
        fsdev = f"local,id={tag},path={share_option(path)},security_model=none"
        if read_only:
            fsdev += ",readonly=on"
        if tag == "hostroot":
            fsdev += ",multidevs=remap"
        command += ["-fsdev", fsdev, "-device", f"virtio-9p-pci,fsdev={tag},mount_tag={tag}"]
    return command


def initramfs_tree(work, prepared, machine, init):
    """The initramfs's tree in work: busybox, the init, and the modules the machine loads, with
    their order in lib/modules/order."""
    tree = os.path.join(work, "initramfs")
    for folder in ("bin", "dev", "proc", "sys", "etc", "lib/modules"):
        os.makedirs(os.path.join(tree, folder))
    shutil.copy(os.path.join(prepared, "busybox"), os.path.join(tree, "bin/busybox"))
    shutil.copy(init, os.path.join(tree, "init"))
    modules = os.path.join(prepared, "modules")
    with open(os.path.join(modules, machine.module_order)) as order:
        names = order.read().split()
    for name in names:
        shutil.copy(os.path.join(modules, f"{name}.ko"), os.path.join(tree, "lib/modules"))
    shutil.copy(os.path.join(modules, machine.module_order),
                os.path.join(tree, "lib/modules/order"))
    return tree


def pack(tree, archive):
    """The tree as a newc cpio archive, which the kernel unpacks as its initramfs."""
    entries = sorted(os.path.relpath(os.path.join(directory, name), tree)
                     for directory, folders, files in os.walk(tree) for name in folders + files)
    listing = ".\n" + "".join(f"./{entry}\n" for entry in entries)
    with open(archive, "wb") as output:
        result = steps.run(["cpio", "-o", "-H", "newc", "--quiet"], 120, stdin=subprocess.PIPE,
                           stdout=output, cwd=tree, check=False, input=listing.encode())
    if result.returncode != 0:
        raise steps.Failure(f"cpio of {tree}")
    return archive


def show_console(work, stream=sys.stderr):
    """The last lines of the guest's console and of qemu's output in work, for a failure."""
    for name, title, lines, end in (("console.log", "guest console", 200, True),
                                    ("qemu.log", "qemu", 50, False)):
        text = _read(os.path.join(work, name)) if work else None
        if text:
            tail = text.replace("\r", "").splitlines()[-lines:]
            closing = [f"---- end of {title} ----"] if end else []
            print(f"---- {title} ----", *tail, *closing, sep="\n", file=stream)


def last_step(console):
    """The last step guest-init announced on the console ("guest: STEP"), or None."""
    steps_seen = [line[len("guest: "):] for line in console.replace("\r", "").splitlines()
                  if line.startswith("guest: ")]
    return steps_seen[-1] if steps_seen else None


class Guest:
    def __init__(self, options):
        self.options = options
        self.machine = machines.machine_for(options.arch)
        self.started = time.monotonic()
        self.step = "start"
        self.work = None

    def note(self, text):
        if self.options.verbose:
            print(f"{TOOL}: {time.monotonic() - self.started:.2f} s: {text}", file=sys.stderr)

    def show_console(self):
        show_console(self.work)

    def run(self):
        options, machine = self.options, self.machine
        self.step = "check the machine"
        # What the table has room for and this boot does not do yet.
        missing = [name for name, value in (
            ("a root other than the 9p share", machine.root != machines.SHARED_ROOT),
            ("a qemu of another release", machine.qemu_release),
            ("a machine that does not power off", not machine.powers_off),
            ("a device tree with nodes taken out", machine.dtb_removals)) if value]
        if missing:
            raise steps.Failure(f"{machine.name} needs {', '.join(missing)}, which this boot "
                                "lacks")
        self.step = "check the tools"
        for tool in (machine.architecture.qemu_system, "cpio"):
            if not shutil.which(tool):
                raise steps.Skip(f"{tool} is missing (scripts/install-packages kernel)")
        # The guest mounts its own /tmp and /run: a checkout of the project there (a CI clone,
        # say) is shared into the guest at its own path, read-only like the rest of the host's
        # root; so is every checkout when the guest's root is not the host's.
        project = os.path.realpath(steps.PROJECT)
        project_share = project if under(project, "/tmp") or under(project, "/run") else None
        guest_root = "/"
        if not machine.architecture.native:
            self.step = f"prepare the {options.arch} root"
            guest_root = root.make(options.arch)
            project_share = project
            # The guest sees that root read-only, so the checkout's mount point is made in it here.
            os.makedirs(guest_root + project_share, exist_ok=True)
        here = os.path.realpath(os.getcwd())
        in_share = project_share is not None and under(here, project_share)
        if guest_root != "/" and not in_share:
            raise steps.Failure(f"of the host's files the {options.arch} guest has only the "
                                f"checkout, so it cannot start in {os.getcwd()}")
        if any(under(os.getcwd(), folder) for folder in GUEST_OWN) and not in_share:
            raise steps.Failure("the guest mounts its own /tmp, /run, /dev, /proc and /sys, so it "
                                f"cannot start in {os.getcwd()}")

        self.step = "prepare the kernel"
        prepared = kernel.prepare(options.release, options.arch)
        self.note(f"kernel ready in {prepared}")

        self.work = tempfile.mkdtemp(prefix=f"{TOOL}.", dir=os.environ.get("TMPDIR", "/tmp"))
        self.step = "build the initramfs"
        initramfs = self.initramfs(prepared)
        self.note("initramfs built")

        self.step = "write the job"
        share = os.path.join(self.work, "share")
        os.mkdir(share)

        def write(name, text):
            with open(os.path.join(share, name), "w") as file:
                file.write(text)

        write("job.sh", job_script(os.getcwd(), options.env, options.command))
        write("timeout", f"{options.timeout}\n")
        write("module-options", "".join(f"{option}\n" for option in options.module_options))
        shares = [("results", share, False)]
        if project_share:
            write("project", project_share + "\n")
            shares.append(("project", project_share, True))
        writable = []
        for index, folder in enumerate(options.writable):
            if (folder == "/" or any(under(folder, own) for own in GUEST_OWN)) and not (
                    project_share and under(folder, project_share)):
                raise steps.Failure(f"--writable {folder}: the guest has its own of that")
            writable.append(f"writable{index} {folder}\n")
            shares.append((f"writable{index}", folder, False))
        if writable:
            write("writable", "".join(writable))

        self.step = "boot the guest and run the command"
        limit = BOOT_LIMIT + options.timeout
        console_log = os.path.join(self.work, "console.log")
        command = qemu_command(machine, prepared, initramfs, console_log, options, guest_root,
                               shares)
        # qemu ends when the guest powers off, or at a panic (panic=-1 with -no-reboot); the
        # guest's own result is in the share, since qemu's status says nothing about it.
        with open(os.path.join(self.work, "qemu.log"), "wb") as qemu_log:
            try:
                status = steps.run(command, limit, stdout=qemu_log, stderr=subprocess.STDOUT,
                                   check=False).returncode
            except steps.TimedOut:
                raise steps.Failure(f"no end within {limit} s; the guest's last step: "
                                    f"{self.last_step()}") from None
        booted = _read(os.path.join(share, "booted")) or "?"
        self.note(f"guest stopped; it had booted to the command in {booted} s of its own clock")
        if status != 0:
            raise steps.Failure(f"{command[0]} exited with {status}")
        if not os.path.exists(os.path.join(share, "status")):
            raise steps.Failure("the guest stopped without a result; its last step: "
                                f"{self.last_step()}")
        for name, stream in (("stdout", sys.stdout.buffer), ("stderr", sys.stderr.buffer)):
            with open(os.path.join(share, name), "rb") as output:
                shutil.copyfileobj(output, stream)
            stream.flush()
        if os.path.exists(os.path.join(share, "timed-out")):
            print(f"{TOOL}: the command did not end within its {options.timeout} s and was "
                  "killed", file=sys.stderr)
            return TIMED_OUT
        return int(_read(os.path.join(share, "status")))

    def last_step(self):
        console = _read(os.path.join(self.work, "console.log")) or ""
        return last_step(console) or "none, the kernel did not reach init"

    def initramfs(self, prepared):
        tree = initramfs_tree(self.work, prepared, self.machine,
                              os.path.join(steps.HERE, "guest-init"))
        shutil.copy(os.path.join(prepared, "module", "corvane_gpio.ko"),
                    os.path.join(tree, "lib/modules"))
        return pack(tree, os.path.join(self.work, "initramfs.cpio"))

    def finish(self):
        if self.work:
            if self.options.console:
                console = _read(os.path.join(self.work, "console.log"))
                if console is not None:
                    with open(self.options.console, "w") as copy:
                        copy.write(console.replace("\r", ""))
            shutil.rmtree(self.work, ignore_errors=True)


def _read(path):
    try:
        with open(path, errors="replace") as file:
            return file.read().strip()
    except FileNotFoundError:
        return None


def run(options):
    guest = Guest(options)
    try:
        return guest.run()
    except steps.Failure as failure:
        print(f"{TOOL}: FAILED in step '{guest.step}': {failure}", file=sys.stderr)
        guest.show_console()
        return HARNESS_FAILED
    finally:
        guest.finish()


def main(argv):
    try:
        options = Options(argv)
    except Usage:
        print(USAGE, file=sys.stderr)
        return HARNESS_FAILED
    return run(options)
