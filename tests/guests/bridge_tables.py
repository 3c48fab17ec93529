"""Runs sysfs tables twice in one guest, on the same chip module: once on the kernel's own sysfs
GPIO files, once on the bridge's over the chip's character device (corvane-bridge --run), and
fails unless both runs answer as the tables expect and print the same, step by step:

    bridge-in-guest [--release R] [--arch A] --prober P --bridge B --work DIR
                    [--with OPTION]... TABLE [[--with OPTION]... TABLE]...
    bridge-in-guest [--release R] [--arch A] --prepare --work DIR

--release and --arch choose the kernel (run-in-guest); each --with is a module option for the
table after it only. P and B are the prober and the bridge built for that architecture (a board
architecture's come from its own build tree, build-<arch>/, which scripts/test-arch makes; the
tables are skipped, 77, where they are not built). DIR, inside the checkout so that every guest
sees it, receives what the guest needs besides: the kernel's FUSE module (fuse.ko, unless FUSE is
built in) and, for a board architecture, the FUSE library (lib/), which the guest's root does not
have. With --prepare in place of the programs and tables, it only puts those into DIR, for another
run of the bridge in a guest."""

import difflib
import glob
import os
import shutil
import sys
import tempfile

from . import boot, kernel, machines, steps
from .apt import Apt

TOOL = "bridge-in-guest"
USAGE = f"""usage: {TOOL} [--release R] [--arch A] --prober P --bridge B --work DIR
                       [--with OPTION]... TABLE...
       {TOOL} [--release R] [--arch A] --prepare --work DIR"""
# Where a kernel's package has its FUSE module (compressed or not).
FUSE_MODULE = "kernel/fs/fuse/fuse.ko"
DOWNLOAD_TIMEOUT = 900
# In the guest: each table on the kernel's files, then on the bridge's, the chip loaded afresh
# before each run, the prober's output and status kept in DIR for the comparison on the host.
GUEST_SCRIPT = r'''
prober=$1 bridge=$2 work=$3
shift 3
[ -e /dev/fuse ] || insmod "$work/fuse.ko" || exit 125
[ ! -d "$work/lib" ] || export LD_LIBRARY_PATH=$work/lib
index=0
while [ $# -gt 0 ]; do
  options=$1 table=$2
  shift 2
  index=$((index + 1))
  echo "${table##*/} on $(uname -r)${options:+, chip loaded with$options}" >"$work/$index.title"
  for side in kernel bridge; do
    rmmod corvane_gpio && insmod /run/corvane/corvane_gpio.ko $options || exit 125
    run=("$prober" --table "$table")
    [ $side = kernel ] || run=("$bridge" --run --chip corvane-gpio -- "${run[@]}")
    "${run[@]}" >"$work/$index.$side" 2>&1
    echo $? >"$work/$index.$side-status"
  done
done'''
SIDES = ("kernel", "bridge")


class Usage(Exception):
    pass


def parse(argv):
    """The options as a dict: release, arch, prober, bridge, work, prepare, and tables, a list of
    (module options, each with a blank before it, absolute table path)."""
    options = {"release": machines.default_release(), "arch": "amd64", "prober": None,
               "bridge": None, "work": None, "prepare": False, "tables": []}
    module_options = ""
    arguments = list(argv)
    while arguments:
        argument = arguments.pop(0)
        if argument == "--prepare":
            options["prepare"] = True
        elif argument in ("--release", "--arch", "--prober", "--bridge", "--work", "--with"):
            if not arguments or not arguments[0]:
                raise Usage()
            value = arguments.pop(0)
            if argument == "--with":
                module_options += f" {value}"
            else:
                options[argument[2:]] = value
        elif argument.startswith("-"):
            raise Usage()
        else:
            options["tables"].append((module_options, os.path.abspath(argument)))
            module_options = ""
    if not options["work"] or not options["prepare"] and not (
            options["prober"] and options["bridge"] and options["tables"]):
        raise Usage()
    return options


def fuse_packages(release_name, has_package):
    """The kernel's packages that hold its modules: from 7.x a package of their own."""
    packages = kernel.image_packages(release_name, has_package)
    return [name for name in packages if name.startswith("linux-modules-")] or packages


def found_fuse_module(folder):
    """The FUSE module in an unpacked kernel package, or None."""
    found = glob.glob(os.path.join(glob.escape(folder), "**", FUSE_MODULE + "*"), recursive=True)
    return sorted(found)[0] if found else None


def unpack_fuse_module(deb, folder):
    """Only the FUSE module of a kernel's package, into folder."""
    steps.run(["sh", "-c", 'dpkg-deb --fsys-tarfile "$1" | tar -x -C "$2" --wildcards "$3"', "sh",
               deb, folder, f"*/{FUSE_MODULE}*"], 300,
              what=f"the FUSE module out of {os.path.basename(deb)}")


def fuse_module(release, arch, prepared):
    """The kernel's FUSE module, taken once from the kernel's package and kept in
    `cache-dir kernels`/bridge-fuse/; None when the kernel has FUSE built in."""
    with open(os.path.join(prepared, "config")) as file:
        if "\nCONFIG_FUSE_FS=y\n" in f"\n{file.read()}":
            return None
    name = f"{os.path.basename(prepared)}-{machines.architecture(arch).flavour}"
    kept = os.path.join(steps.cache_dir("kernels"), "bridge-fuse", f"{release}-{arch}-{name}.ko")
    if os.path.exists(kept):
        return kept
    apt = Apt(release, arch)

    def has_package(package):
        return apt.run("apt-cache", "show", package, timeout=120, check=False).returncode == 0

    with tempfile.TemporaryDirectory(prefix=f"{TOOL}.") as download:
        packages = fuse_packages(name, has_package)
        try:
            apt.run("apt-get", "download", "-q", *packages, timeout=DOWNLOAD_TIMEOUT,
                    cwd=download)
        except steps.Failure:
            raise steps.Skip(f"cannot download {' '.join(packages)}") from None
        for deb in glob.glob(os.path.join(glob.escape(download), "*.deb")):
            unpack_fuse_module(deb, download)
        module = found_fuse_module(download)
        if module is None:
            raise steps.Failure(f"no FUSE module in {' '.join(packages)}")
        os.makedirs(os.path.dirname(kept), exist_ok=True)
        # Whole or not at all, for another test that takes it at the same time.
        with tempfile.NamedTemporaryFile(dir=os.path.dirname(kept), delete=False) as file:
            file.write(kernel.read_module(module))
        os.chmod(file.name, 0o644)
        os.replace(file.name, kept)
    return kept


def prepare(release, arch, work):
    """Puts into work (emptied first) the kernel's FUSE module and a board architecture's FUSE
    library; returns the prepared kernel."""
    prepared = kernel.prepare(release, arch)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    module = fuse_module(release, arch, prepared)
    if module:
        shutil.copy(module, os.path.join(work, "fuse.ko"))
    architecture = machines.architecture(arch)
    if not architecture.native:
        os.mkdir(os.path.join(work, "lib"))
        library = f"/usr/lib/{architecture.triplet}/libfuse3.so.3"
        if not os.path.exists(library):
            raise steps.Failure(f"no {arch} FUSE library (scripts/test-arch {arch} installs it)")
        shutil.copy(library, os.path.join(work, "lib"))
    return prepared


def _read(path, default=""):
    try:
        with open(path, errors="replace") as file:
            return file.read()
    except FileNotFoundError:
        return default


def compare(work):
    """What the guest's two runs left in work, a table each: its title, then the difference
    between the kernel's and the bridge's answers, or the answers both gave, and which side's
    answers differ from the table; with True when all agree."""
    lines, good = [], True
    titles = sorted(glob.glob(os.path.join(glob.escape(work), "*.title")),
                    key=lambda path: int(os.path.basename(path).split(".")[0]))
    for title in titles:
        index = title.removesuffix(".title")
        lines.append(f"== {_read(title).strip()}")
        kernel_side, bridge_side = (_read(f"{index}.{side}").splitlines() for side in SIDES)
        difference = list(difflib.unified_diff(kernel_side, bridge_side, *SIDES, lineterm=""))
        good = good and not difference
        lines += difference or kernel_side
        for side in SIDES:
            if _read(f"{index}.{side}-status").strip() != "0":
                lines.append(f"== the {side}'s answers differ from the table")
                good = False
    return lines, good


def main(argv):
    try:
        options = parse(argv)
    except Usage:
        print(USAGE, file=sys.stderr)
        return 2
    arch = options["arch"]
    for program in (options["prober"], options["bridge"]):
        if program and not os.access(program, os.X_OK):
            print(f"SKIP: no {arch} {os.path.basename(program)} at {program} "
                  f"(scripts/test-arch {arch} builds it)")
            return steps.SKIP_STATUS
    work = os.path.abspath(options["work"])
    guest = ["--release", options["release"], "--arch", arch]
    prepare(options["release"], arch, work)
    if options["prepare"]:
        return 0
    tables = [word for table in options["tables"] for word in table]
    status = boot.main([*guest, "--timeout", "240", "--memory", "256", "--writable", work, "--",
                        "bash", "-c", GUEST_SCRIPT, TOOL, os.path.abspath(options["prober"]),
                        os.path.abspath(options["bridge"]), work, *tables])
    if status != 0:
        return status
    lines, good = compare(work)
    print(*lines, sep="\n", flush=True)
    return 0 if good else 1
