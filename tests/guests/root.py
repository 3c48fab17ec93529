"""Makes the Debian root of a board architecture (arm64, armhf) that the guests of that
architecture run their command in, as the amd64 guests run it in the host's own root, and prints
its path:

    guest-root ARCH

A shell and the kernel module tools for the tables, and the end-to-end suite's desktop (Xvfb,
openbox, the session and accessibility buses, the X tools and Python with the accessibility
client) with the toolkit the program needs. The packages of the build machine's release are
downloaded with the tests' own apt configuration (own-apt) and unpacked, not installed: without a
registered binary format their maintainer scripts could not run. What those scripts would have
made that the guest needs (users, the image loaders' and the modules' caches, compiled Python and
GSettings schemas) is made here, the foreign programs run by chroot through qemu's user
emulation. Kept in `tests/support/cache-dir kernels`, one root per architecture and package set,
found, made and pruned as every cached root is (cached.py); exits 77 when it cannot be made
here."""

import glob
import hashlib
import inspect
import os
import shutil
import subprocess
import sys
import tarfile

from . import cached, kernel, machines, steps
from .apt import Apt

TOOL = "guest-root"
LOCK_TIMEOUT = 1800
EMULATED_TIMEOUT = 600
# The end-to-end suite's desktop (as scripts/packages/e2e.txt, but for the screenshots of a
# failing row and the simulated board, which the guest has no use for), the toolkit, and the
# Essential packages that a root made by dpkg would have.
PACKAGES = (
    "xvfb", "xauth", "openbox", "xdotool", "wmctrl", "x11-utils", "dbus", "dbus-bin",
    "dbus-daemon", "at-spi2-core", "libatk-adaptor", "python3", "python3-gi", "python3-pyatspi",
    "gir1.2-atspi-2.0", "util-linux", "libgtk-3-0", "kmod", "bash", "dash", "coreutils",
    "base-passwd", "grep", "sed", "findutils", "procps",
)
# What the toolkit's packages would have run to fill their caches, by the root's library folder;
# tests/support/foreign-caches runs the same in a root of the build machine's architecture.
CACHE_PROGRAMS = (
    ("gdk-pixbuf-2.0/gdk-pixbuf-query-loaders", "--update-cache"),
    ("glib-2.0/gio-querymodules", "{lib}/gio/modules"),
    ("libgtk-3-0/gtk-query-immodules-3.0", "--update-cache"),
)
# How many links one path may pass through, as the kernel's own bound.
MAX_LINKS = 40


class Escape(steps.Failure):
    pass


def inside(root, path, follow_last=True):
    """The place of `path` (a path as the root's own programs see it) in the tree at `root`,
    resolved as in a chroot: an absolute link starts again at root, and `..` never climbs above
    it, so no entry of a package lands outside the root."""
    pending = [part for part in path.split("/") if part not in ("", ".")]
    resolved = []
    links = 0
    while pending:
        part = pending.pop(0)
        if part == "..":
            if resolved:
                resolved.pop()
            continue
        candidate = os.path.join(root, *resolved, part)
        if os.path.islink(candidate) and (pending or follow_last):
            links += 1
            if links > MAX_LINKS:
                raise Escape(f"{path}: too many links in {root}")
            target = os.readlink(candidate)
            if target.startswith("/"):
                resolved = []
            pending = [p for p in target.split("/") if p not in ("", ".")] + pending
            continue
        resolved.append(part)
    return os.path.join(root, *resolved)


def _replace(destination):
    """Room for a new entry where a file or link of an earlier package was."""
    if os.path.islink(destination) or (os.path.exists(destination)
                                       and not os.path.isdir(destination)):
        os.unlink(destination)


def unpack(archive, root):
    """Unpacks a tar stream (a package's files) into root as dpkg would on the root itself: its
    folder links (/lib -> usr/lib) are kept and followed, inside root."""
    with tarfile.open(fileobj=archive, mode="r|") as tar:
        for member in tar:
            name = member.name
            destination = inside(root, name, follow_last=False)
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            if member.isdir():
                destination = inside(root, name)
                if not os.path.isdir(destination):
                    _replace(destination)
                    os.makedirs(destination)
            elif member.isfile():
                _replace(destination)
                with tar.extractfile(member) as source, open(destination, "wb") as target:
                    shutil.copyfileobj(source, target)
            elif member.issym():
                if os.path.isdir(destination) and not os.path.islink(destination):
                    continue  # a folder already there stays, as dpkg keeps it
                _replace(destination)
                os.symlink(member.linkname, destination)
            elif member.islnk():
                _replace(destination)
                os.link(inside(root, member.linkname, follow_last=False), destination)
            else:
                continue  # no package of the root has device nodes or pipes
            # Only root may give a file away: anyone else keeps the files as their own, as tar
            # leaves them.
            if os.geteuid() == 0:
                os.lchown(destination, member.uid, member.gid)
            if not member.issym():
                os.chmod(destination, member.mode)
                os.utime(destination, (member.mtime, member.mtime))


def key(release, arch):
    """A root is known by what it is made of and how: its packages and the code that fills it, so
    that a change to either makes a new one, and a change to how it is kept does not."""
    digest = hashlib.sha256("\n".join((release, arch) + PACKAGES).encode())
    digest.update(repr((CACHE_PROGRAMS, MAX_LINKS)).encode())
    for making in (inside, _replace, unpack, _fill, _unpack_package):
        digest.update(inspect.getsource(making).encode())
    return digest.hexdigest()[:12]


def make(arch):
    """The path of the architecture's root, made first if no earlier run made it, and held in use
    until this process ends (the cached roots' policy, cached.py)."""
    architecture = machines.architecture(arch)
    if architecture.native:
        raise steps.Failure(f"no guest root for '{arch}': its guests run in the host's root")
    if os.getuid() != 0:
        raise steps.Skip(f"making the {arch} guest's root needs root (chroot)")
    emulator = shutil.which(architecture.emulator)
    if not emulator:
        raise steps.Skip(f"{architecture.emulator} is missing (scripts/install-packages cross)")
    release = kernel.native_release()
    roots = steps.cache_dir("kernels")
    family = f"guest-root-{release}-{arch}-"
    name = family + key(release, arch)

    def fill(new):
        steps.say(TOOL, f"making the {arch} guest's root (once, a few minutes)")
        _fill(architecture, release, os.path.join(roots, name + ".log"), new, emulator)
    while True:
        path = cached.obtain(roots, name, fill, family=family, what=f"{arch} guest's root",
                             say=lambda text: steps.say(TOOL, text), timeout=LOCK_TIMEOUT)
        # The guest that boots from it, or the card made of it, is this process's.
        if cached.held(path):
            return path


def _fill(architecture, release, log_path, new, emulator):
    """The root's files, in new: the packages unpacked, then what their install steps would make,
    run under the emulator."""
    with open(log_path, "wb") as log:
        apt = Apt(release, architecture.name)
        try:
            apt.run("apt-get", "install", "--download-only", "-y", "-q", "--no-install-recommends",
                    *PACKAGES, timeout=1800)
        except steps.Failure as failure:
            raise steps.Skip(f"cannot download the {architecture.name} packages of {release}: "
                             f"{failure}") from None
        debs = sorted(glob.glob(os.path.join(glob.escape(apt.archives), "*.deb")))
        size = sum(os.path.getsize(deb) for deb in debs) // 2**20
        steps.say(TOOL, f"downloaded {size} MB")

        # The root's /bin, /sbin and /lib are /usr's, as in every Debian 12 root.
        for folder in ("bin", "sbin", "lib"):
            os.makedirs(os.path.join(new, "usr", folder))
            os.symlink(f"usr/{folder}", os.path.join(new, folder))
        for deb in debs:
            _unpack_package(deb, new)
        for deb in debs:
            os.remove(deb)

        for folder in ("proc", "sys", "dev", "tmp", "run", "root", "var/tmp"):
            os.makedirs(os.path.join(new, folder), exist_ok=True)
        for folder in ("tmp", "var/tmp"):
            os.chmod(os.path.join(new, folder), 0o1777)
        etc = os.path.join(new, "etc")
        shutil.copyfile(os.path.join(new, "usr/share/base-passwd/passwd.master"),
                        os.path.join(etc, "passwd"))
        shutil.copyfile(os.path.join(new, "usr/share/base-passwd/group.master"),
                        os.path.join(etc, "group"))
        if not os.path.lexists(os.path.join(new, "usr/bin/sh")):
            os.symlink("dash", os.path.join(new, "usr/bin/sh"))
        with open(os.path.join(etc, "machine-id"), "w") as machine_id:
            machine_id.write(os.urandom(16).hex() + "\n")
        with open(os.path.join(etc, "hostname"), "w") as hostname:
            hostname.write("corvane-guest\n")
        with open(os.path.join(etc, "hosts"), "w") as hosts:
            hosts.write("127.0.0.1 localhost corvane-guest\n::1 localhost\n")

        # GSettings' compiled schemas are the same on every architecture.
        steps.run(["glib-compile-schemas", os.path.join(new, "usr/share/glib-2.0/schemas")], 120,
                  stdout=log, stderr=log, what=f"glib-compile-schemas in {new} (log: {log_path})")
        # The emulator is static: a copy of it runs inside the root as it does outside.
        inner = "/" + os.path.basename(emulator)
        shutil.copy(emulator, new + inner)

        def emulate(*command):
            steps.run(["chroot", new, inner, *command], EMULATED_TIMEOUT, stdout=log, stderr=log,
                      what=f"{command[0]} under {inner[1:]} in {new} (log: {log_path})")

        lib = f"/usr/lib/{architecture.triplet}"
        for program, *arguments in CACHE_PROGRAMS:
            emulate(f"{lib}/{program}", *(argument.format(lib=lib) for argument in arguments))
        # Without its cache every program that draws text reads every font first.
        emulate("/usr/bin/fc-cache")
        # The guest sees the root read-only: Python would compile every module it imports at
        # every start, some seconds each time under emulation.
        python = os.path.basename(os.path.realpath(os.path.join(new, "usr/bin/python3")))
        emulate("/usr/bin/python3", "-m", "compileall", "-q", f"/usr/lib/{python}",
                "/usr/lib/python3/dist-packages")
        os.remove(new + inner)


def _unpack_package(deb, root):
    process = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                               process_group=0)
    try:
        unpack(process.stdout, root)
        # The archive's padding after its end.
        process.stdout.read()
    except BaseException as error:
        process.kill()
        process.wait()
        if isinstance(error, (tarfile.TarError, OSError)):
            raise steps.Failure(f"cannot unpack {deb}: {error}") from None
        raise
    process.stdout.close()
    if process.wait(60) != 0:
        raise steps.Failure(f"dpkg-deb --fsys-tarfile {deb} failed with {process.returncode}")


def main(argv):
    if len(argv) != 1:
        print("usage: guest-root arm64|armhf", file=sys.stderr)
        return 2
    if argv[0] not in machines.ARCHITECTURES or machines.ARCHITECTURES[argv[0]].native:
        print(f"guest-root: no guest root for '{argv[0]}'", file=sys.stderr)
        return 2
    print(make(argv[0]))
    return 0
