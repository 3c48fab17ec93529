"""What a raspi cell boots, beside the kernel that fetch-kernel prepares for its architecture:
the board's device tree from the kernel's package, with the nodes the boot needs gone, and the
modules that reach the SD card's root, in load order. Kept in `cache-dir kernels`
(or $CORVANE_KERNEL_CACHE) under raspi-RELEASE-ARCH/ABI/, once per kernel ABI and recipe."""

import glob
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

from . import fdt, modules, steps
from .cells import MACHINES

LOCK_LIMIT = 1800


class Prepared:
    """The folder of a cell's boot: kernel, busybox (from fetch-kernel), the device tree and the
    initramfs modules with their order."""

    def __init__(self, kernel_folder, extras, machine):
        self.kernel = os.path.join(kernel_folder, "kernel")
        self.busybox = os.path.join(kernel_folder, "busybox")
        self.abi = os.path.basename(kernel_folder)
        self.dtb = os.path.join(extras, "dtbs", os.path.basename(machine.dtb))
        self.modules = os.path.join(extras, "modules")

    def module_order(self):
        with open(os.path.join(self.modules, "order")) as order:
            return order.read().split()


def recipe(arch):
    """What the extras of an architecture's raspi machines are made of: a change makes them anew."""
    wanted = [(m.name, m.initramfs_modules, m.dtb, m.dtb_removals)
              for m in MACHINES.values() if m.arch == arch]
    return hashlib.sha256(json.dumps(wanted).encode()).hexdigest()[:16]


def image_packages(release_name):
    """The packages that may hold the image's modules and device trees, the likeliest first."""
    return [f"linux-image-{release_name}-unsigned", f"linux-image-{release_name}"]


def prepare(cell):
    machine = cell.board
    kernel_folder = steps.tool_answer(
        [os.path.join(steps.KERNEL_TESTS, "fetch-kernel"), "--release", cell.release,
         "--arch", machine.arch], 1800)
    abi = os.path.basename(kernel_folder)
    cache = os.environ.get("CORVANE_KERNEL_CACHE") or steps.cache_dir("kernels")
    cells = os.path.join(os.path.abspath(cache), f"raspi-{cell.release}-{machine.arch}")
    os.makedirs(cells, exist_ok=True)
    extras = os.path.join(cells, abi)
    with steps.locked(os.path.join(cells, ".lock"), LOCK_LIMIT):
        ready = os.path.join(extras, "ready")
        wanted = recipe(machine.arch)
        if not os.path.exists(ready) or open(ready).read().strip() != wanted:
            shutil.rmtree(extras, ignore_errors=True)
            _unpack(extras, cell.release, machine.arch, abi)
            with open(ready, "w") as file:
                file.write(wanted + "\n")
        # Only the ABI that fetch-kernel keeps is kept.
        for old in glob.glob(os.path.join(glob.escape(cells), "*", "")):
            if os.path.basename(old.rstrip("/")) != abi:
                shutil.rmtree(old)
    return Prepared(kernel_folder, extras, machine)


def _download(release, arch, release_name, folder):
    own_apt = os.path.join(steps.KERNEL_TESTS, "own-apt")
    for package in image_packages(release_name):
        status, _ = steps.run([own_apt, release, arch, "apt-get", "download", "-q", package], 900,
                              check=False, cwd=folder, stdout=subprocess.DEVNULL)
        debs = glob.glob(os.path.join(glob.escape(folder), "*.deb"))
        if status == 0 and debs:
            return debs[0]
    raise steps.Skip(f"cannot download the {release} {arch} kernel image "
                     f"({' or '.join(image_packages(release_name))})")


def _unpack(extras, release, arch, abi):
    flavour = {"arm64": "arm64", "armhf": "armmp"}[arch]
    release_name = f"{abi}-{flavour}"
    os.makedirs(extras)
    with tempfile.TemporaryDirectory(dir=extras) as work:
        deb = _download(release, arch, release_name, work)
        unpacked = os.path.join(work, "unpacked")
        steps.run(["dpkg-deb", "-x", deb, unpacked], 300)
        moddir = next((folder for folder in (os.path.join(unpacked, "lib/modules", release_name),
                                             os.path.join(unpacked, "usr/lib/modules",
                                                          release_name))
                       if os.path.isdir(folder)), None)
        if not moddir:
            raise steps.Failure(f"no modules/{release_name} in {os.path.basename(deb)}")
        # The package leaves modules.dep to depmod at its installation.
        steps.run(["depmod", "-b", os.path.dirname(os.path.dirname(os.path.dirname(moddir))),
                   release_name], 300)
        wanted = []
        for machine in MACHINES.values():
            if machine.arch == arch:
                wanted += [name for name in machine.initramfs_modules if name not in wanted]
        with open(os.path.join(moddir, "modules.dep")) as dep, \
                open(os.path.join(moddir, "modules.builtin")) as builtin:
            try:
                order = modules.load_order(dep.read(), builtin.read(), wanted)
            except modules.Missing as missing:
                raise steps.Failure(str(missing)) from None
        folder = os.path.join(extras, "modules")
        os.makedirs(folder)
        for name, path in order:
            with open(os.path.join(folder, f"{name}.ko"), "wb") as file:
                file.write(modules.read_module(os.path.join(moddir, path)))
        with open(os.path.join(folder, "order"), "w") as file:
            file.write("".join(f"{name}\n" for name, _ in order))

        os.makedirs(os.path.join(extras, "dtbs"))
        for machine in MACHINES.values():
            if machine.arch != arch:
                continue
            source = os.path.join(unpacked, "usr/lib", f"linux-image-{release_name}", machine.dtb)
            try:
                with open(source, "rb") as file:
                    blob = file.read()
            except FileNotFoundError:
                raise steps.Failure(f"no {machine.dtb} in {os.path.basename(deb)}") from None
            for node in machine.dtb_removals:
                try:
                    blob = fdt.without_node(blob, node)
                except KeyError:
                    raise steps.Failure(f"{machine.dtb} has no node {node}") from None
            with open(os.path.join(extras, "dtbs", os.path.basename(machine.dtb)), "wb") as file:
                file.write(blob)
