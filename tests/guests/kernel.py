"""Prepares what the kernel tests boot, for the kernel ABI that Debian's archive offers now in a
release, for an architecture:

    fetch-kernel [--release R] [--arch amd64|arm64|armhf]

(R a kernel suite of the releases in machines.py: bookworm, trixie, trixie-backports; default the
build machine's own release, on amd64). The kernel image, its modules and
headers are downloaded with the tests' own apt configuration (own-apt) and unpacked, never
installed: the kernel for a direct boot (amd64 as an uncompressed ELF for PVH), the modules the
architecture's machines load from the initramfs, in each machine's load order, the device trees
of the machines that boot with one (with the nodes they must not have taken out), and the
project's GPIO chip module built against the headers (cross-built for arm; for a newer release
than the build machine's, in a root of that release, tests/support/debian-root). Everything is
cached in `tests/support/cache-dir kernels` (or $CORVANE_KERNEL_CACHE). Prints the prepared
folder. Exits 77 when the archive or a needed tool is not there."""

import glob
import gzip
import hashlib
import lzma
import os
import re
import shutil
import subprocess
import sys
import time
import zlib

from . import fdt, machines, steps
from .apt import Apt, depends

TOOL = "fetch-kernel"
LOCK_TIMEOUT = 1800
LOOKUP_SECONDS = 24 * 3600
MODULE_SOURCE = os.path.join(steps.KERNEL_TESTS, "module")
ELF_MAGIC = b"\x7fELF"


def build_root_packages(release):
    """What the headers' Makefiles call in a root of a newer release, and what its build tools
    (linux-kbuild) link against; the cross compiler for arm64, the board architecture of the newer
    releases' cells."""
    compiler, suffix = release.compiler, release.library_suffix
    return ("make", compiler, "libc6-dev", f"{compiler}-aarch64-linux-gnu", f"libelf1{suffix}",
            f"libssl3{suffix}", "zlib1g")


def version_key(text):
    """Orders as `sort -V` does the ABIs it meets: runs of digits by their value."""
    return [(0, int(part)) if part.isdigit() else (1, part)
            for part in re.findall(r"\d+|\D+", text)]


def abi_of_meta(meta_depends, flavour):
    """The ABI the flavour's meta-package (linux-headers-<flavour>) depends on, or None."""
    for name in depends(meta_depends):
        match = re.fullmatch(rf"linux-headers-(.+)-{re.escape(flavour)}", name)
        if match:
            return match.group(1)
    return None


def newest_abi(pkgnames, flavour):
    """The newest ABI among `apt-cache pkgnames linux-headers-`, but for the cloud and realtime
    ones (and the meta-packages, which name no ABI), or None."""
    abis = [match.group(1) for name in pkgnames.split()
            if (match := re.fullmatch(rf"linux-headers-(\d.*)-{re.escape(flavour)}", name))
            and not re.search(r"-(cloud|rt)$", match.group(1))]
    return max(abis, key=version_key, default=None)


def image_packages(release_name, has_package):
    """Up to 6.x the image is one package; from 7.x the kernel, its configuration and its modules
    are three."""
    if has_package(f"linux-binary-unsigned-{release_name}"):
        return [f"linux-binary-unsigned-{release_name}", f"linux-base-{release_name}",
                f"linux-modules-{release_name}"]
    if has_package(f"linux-image-{release_name}-unsigned"):
        return [f"linux-image-{release_name}-unsigned"]
    return [f"linux-image-{release_name}"]


def header_packages(release_name, headers_depends):
    """The headers, their common part, and the build machine's kbuild package they name."""
    names = depends(headers_depends)
    common = [name for name in names if re.fullmatch(r"linux-headers-.*-common", name)]
    kbuild = [name for name in names if name.startswith("linux-kbuild-")]
    if not kbuild:
        raise steps.Failure(f"linux-headers-{release_name} names no linux-kbuild package")
    return [f"linux-headers-{release_name}", *common], kbuild[0]


def _decompress(data, tool):
    """The start of the stream at the beginning of data; the data after the stream is left."""
    try:
        if tool == "xz":
            return lzma.LZMADecompressor().decompress(data)
        if tool == "gzip":
            return zlib.decompressobj(wbits=31).decompress(data)
    except (lzma.LZMAError, zlib.error):
        return b""
    # The decompressor stops with an error at the data that follows the payload; the payload
    # itself is whole, which the ELF magic checks.
    return subprocess.run(["zstd", "-qdc"], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=120).stdout


PAYLOAD_MAGICS = (("xz", b"\xfd7zXZ\x00"), ("zstd", b"\x28\xb5\x2f\xfd"), ("gzip", b"\x1f\x8b\x08"))
# A magic can occur by chance before the payload's own; this many of each are tried.
PAYLOAD_TRIES = 4


def elf_payload(image):
    """The uncompressed ELF kernel inside a compressed x86 image (bzImage), or None."""
    for tool, magic in PAYLOAD_MAGICS:
        offset = image.find(magic)
        for _ in range(PAYLOAD_TRIES):
            if offset < 0:
                break
            payload = _decompress(image[offset:], tool)
            if payload.startswith(ELF_MAGIC):
                return payload
            offset = image.find(magic, offset + 1)
    return None


def module_name(path):
    """A module's name as the kernel spells it, from its file: a-b.ko.xz is a_b."""
    return re.sub(r"\.ko(\.[a-z]+)?$", "", os.path.basename(path)).replace("-", "_")


def load_order(modules_dep, modules_builtin, wanted):
    """The files of the wanted modules and of what they need, each after what it needs, from the
    kernel's modules.dep and modules.builtin; a module neither there nor built in is a Failure.
    A wanted "a|b" is the first of those names that the kernel has (a module renamed between
    releases)."""
    needs = {}
    files = {}
    for line in modules_dep.splitlines():
        if ":" not in line:
            continue
        module, _, dependencies = line.partition(":")
        name = module_name(module)
        files[name] = module
        needs[name] = [module_name(dependency) for dependency in dependencies.split()]
    built_in = {module_name(line) for line in modules_builtin.split()}
    order, seen = [], set()

    def visit(name, chain):
        if name in seen:
            return
        if name in chain:
            raise steps.Failure(f"modules.dep has a cycle: {' -> '.join(chain + [name])}")
        if name not in files:
            if name in built_in:
                seen.add(name)
                return
            raise steps.Failure(f"module {name} is neither in the image nor built in")
        for dependency in needs[name]:
            visit(dependency, chain + [name])
        seen.add(name)
        order.append((name, files[name]))

    for entry in wanted:
        names = [name.replace("-", "_") for name in entry.split("|")]
        visit(next((name for name in names if name in files or name in built_in), names[0]), [])
    return order


def read_module(path):
    with open(path, "rb") as file:
        data = file.read()
    if path.endswith(".ko.xz"):
        return lzma.decompress(data)
    if path.endswith(".ko.gz"):
        return gzip.decompress(data)
    if path.endswith(".ko.zst"):
        return subprocess.run(["zstd", "-qdc"], input=data, stdout=subprocess.PIPE, check=True,
                              timeout=120).stdout
    return data


def rebase_makefile(text, prefix):
    """The architecture's Makefile in the headers names itself and the common part by their
    installed, absolute paths (/usr/src/...): those are moved under prefix."""
    return re.sub(r"(^|[ =])/usr/src/", lambda match: f"{match.group(1)}{prefix}/usr/src/", text,
                  flags=re.MULTILINE)


def module_digest():
    """Of the chip module's source: an edit to it is never tested stale."""
    digest = hashlib.sha256()
    for source in module_sources():
        with open(source, "rb") as file:
            digest.update(file.read())
    return digest.hexdigest()


def module_sources():
    return [os.path.join(MODULE_SOURCE, "Kbuild")] + sorted(
        glob.glob(os.path.join(MODULE_SOURCE, "*.c")))


def _read(path, default=None):
    try:
        with open(path) as file:
            return file.read().strip()
    except FileNotFoundError:
        return default


def _write(path, text):
    with open(path, "w") as file:
        file.write(text)


native_release = machines.native_release


def wanted_modules(of_machines):
    """What the machines load from the initramfs, each name once."""
    names = []
    for machine in of_machines:
        names += [name for name in machine.initramfs_modules if name not in names]
    return names


def removals_stamp(machine):
    return "".join(f"{node}\n" for node in machine.dtb_removals)


def is_ready(folder, of_machines):
    """Whether a kernel's folder was prepared whole for the machines now in the table: their
    modules, each machine's load order, their device trees with the nodes now taken out."""
    if not os.path.exists(os.path.join(folder, "ready")):
        return False
    # A folder prepared before the list was kept has the 9p share's.
    kept = _read(os.path.join(folder, "modules", "wanted"), "\n".join(machines.SHARE_MODULES))
    if kept.split() != wanted_modules(of_machines):
        return False
    for machine in of_machines:
        if not os.path.exists(os.path.join(folder, "modules", machine.module_order)):
            return False
        if machine.dtb:
            dtb = os.path.join(folder, "dtbs", os.path.basename(machine.dtb))
            removed = _read(dtb + ".removed")
            if not os.path.exists(dtb) or removed != removals_stamp(machine).strip():
                return False
    return True


def without_nodes(blob, machine):
    """The machine's device tree with the nodes it must not have taken out."""
    for node in machine.dtb_removals:
        try:
            blob = fdt.without_node(blob, node)
        except KeyError:
            raise steps.Failure(f"{machine.dtb} has no node {node}") from None
        except fdt.Malformed as malformed:
            raise steps.Failure(f"{machine.dtb}: {malformed}") from None
    return blob


class Kernel:
    def __init__(self, release, arch):
        self.release = release
        self.arch = machines.architecture(arch)
        self.apt = Apt(release, arch)
        self.flavour = self.arch.flavour

    def build_release(self):
        """The release whose compiler builds the module: the one whose kernels include the
        cell's."""
        try:
            return machines.release_of(self.release)
        except ValueError as error:
            raise steps.Failure(str(error)) from None

    # Look-ups in the lists: a second or more each.
    def _cache(self, *args):
        return self.apt.run("apt-cache", *args, timeout=120, check=False)

    def has_package(self, name):
        return self._cache("show", "--no-all-versions", name).returncode == 0

    def depends_of(self, name):
        return self._cache("depends", name).stdout.decode(errors="replace")

    def resolve_abi(self):
        """The ABI the meta-package points at is the one Debian maintains; failing that, the
        newest ABI for which both the image and the headers exist."""
        abi = abi_of_meta(self.depends_of(f"linux-headers-{self.flavour}"), self.flavour)
        if abi and self.has_package(f"linux-headers-{abi}-{self.flavour}"):
            return abi
        names = self._cache("pkgnames", "linux-headers-").stdout.decode(errors="replace")
        return newest_abi(names, self.flavour)

    def check_tools(self):
        for tool in ("apt-cache", "apt-get", "dpkg-deb", "depmod", "make", "zstd"):
            if not shutil.which(tool):
                raise steps.Skip(f"'{tool}' is missing (scripts/install-packages kernel)")
        cross = self.arch.cross_prefix
        if self.build_release().name == native_release() and cross:
            if not shutil.which(f"{cross}gcc"):
                raise steps.Skip(f"{cross}gcc is missing (scripts/install-packages cross)")

    def prepare(self):
        """The prepared folder of the cell's kernel: kernel, config, modules/ (with each machine's
        order), dtbs/ (the machines' device trees, edited), module/corvane_gpio.ko, busybox."""
        self.check_tools()
        cache = os.environ.get("CORVANE_KERNEL_CACHE") or steps.cache_dir("kernels")
        cache = os.path.join(os.path.abspath(cache), f"{self.release}-{self.arch.name}")
        # Said before anything is downloaded: the module's build would fail on it at the end.
        if re.search(r"[\s:]", cache):
            raise steps.Failure(f"the kernel's Makefiles cannot build in a folder whose path has "
                                f"a blank or a colon: {cache} (set CORVANE_KERNEL_CACHE to "
                                "another)")
        os.makedirs(cache, exist_ok=True)
        with steps.locked(os.path.join(cache, ".lock"), LOCK_TIMEOUT, "another preparation"):
            abi = self._abi(cache)
            folder = os.path.join(cache, abi)
            if not self._ready(folder):
                self._unpack(folder, abi)
            self._build_module(folder)
            self._busybox(folder)
            # Only the ABI in use is kept.
            _write(os.path.join(cache, "current"), abi + "\n")
            for old in glob.glob(os.path.join(glob.escape(cache), "*", "")):
                if os.path.basename(old.rstrip("/")) != abi:
                    shutil.rmtree(old)
        return folder

    def _abi(self, cache):
        # The answer changes only with the package lists, which own-apt keeps for a day.
        resolved = os.path.join(cache, "resolved")
        abi = None
        if os.path.exists(resolved) and time.time() - os.path.getmtime(resolved) < LOOKUP_SECONDS:
            abi = _read(resolved)
            if os.path.exists(os.path.join(cache, abi, "ready")):
                return abi
        try:
            abi = self.resolve_abi()
        except steps.Failure:
            abi = None
        if abi:
            _write(resolved, abi + "\n")
            return abi
        current = _read(os.path.join(cache, "current"))
        if current and os.path.exists(os.path.join(cache, current, "ready")):
            steps.say(TOOL, f"the archive offers no {self.release} {self.arch.name} kernel now; "
                      f"using the cached {current}")
            return current
        raise steps.Skip(f"the archive offers no {self.release} linux-headers-<abi>-"
                         f"{self.flavour} (unreachable?)")

    def _ready(self, folder):
        return is_ready(folder, machines.machines_of(self.arch.name))

    def _unpack(self, folder, abi):
        release_name = f"{abi}-{self.flavour}"
        shutil.rmtree(folder, ignore_errors=True)
        download = os.path.join(folder, "download")
        unpacked = os.path.join(folder, "unpacked")
        os.makedirs(download)
        os.makedirs(unpacked)
        images = image_packages(release_name, self.has_package)
        headers, kbuild = header_packages(release_name,
                                          self.depends_of(f"linux-headers-{release_name}"))
        steps.say(TOOL, f"downloading {' '.join(images + headers)} {kbuild}")
        try:
            self.apt.run("apt-get", "download", "-q", *images, *headers, timeout=900, cwd=download)
            Apt(self.release, "amd64").run("apt-get", "download", "-q", kbuild, timeout=300,
                                           cwd=download)
        except steps.Failure as failure:
            raise steps.Skip(f"cannot download the {self.release} {self.arch.name} kernel: "
                             f"{failure}") from None
        debs = sorted(glob.glob(os.path.join(glob.escape(download), "*.deb")))
        size = sum(os.path.getsize(deb) for deb in debs) // 2**20
        steps.say(TOOL, f"downloaded {size} MB")
        for deb in debs:
            steps.run(["dpkg-deb", "-x", deb, unpacked], 300)

        image = self._find(unpacked, (f"vmlinuz-{release_name}", "vmlinuz.unsigned"))
        config = self._find(os.path.join(unpacked, "boot"), (f"config-{release_name}",)) or \
            self._find(os.path.join(unpacked, "usr/lib/modules", release_name), ("config",))
        if not image or not config:
            raise steps.Failure(f"no kernel image and its config in {' '.join(images)}")
        with open(config) as file:
            options = file.read()
        for option in ["CONFIG_GPIO_SYSFS"] + (["CONFIG_PVH"] if self.arch.elf_kernel else []):
            if not re.search(rf"^{option}=y$", options, re.MULTILINE):
                raise steps.Failure(f"the kernel is built without {option}")
        shutil.copyfile(config, os.path.join(folder, "config"))

        kernel = os.path.join(folder, "kernel")
        if self.arch.elf_kernel:
            with open(image, "rb") as file:
                payload = elf_payload(file.read())
            if payload is None:
                raise steps.Failure(f"no xz, zstd or gzip payload with an ELF kernel in {image}")
            with open(kernel, "wb") as file:
                file.write(payload)
        else:
            # qemu boots the arm64 Image (gzipped or not) and the armhf zImage as they are.
            shutil.copyfile(image, kernel)

        self._collect_modules(folder, unpacked, release_name)
        self._keep_dtbs(folder, unpacked, release_name)

        # The headers' build tools are the build machine's (linux-kbuild), linked in by relative
        # paths.
        headers_dir = os.path.join(unpacked, "usr/src", f"linux-headers-{release_name}")
        makefile = os.path.join(headers_dir, "Makefile")
        if not os.path.exists(makefile):
            raise steps.Failure(f"no usr/src/linux-headers-{release_name} in the headers")
        with open(makefile) as file:
            text = file.read()
        _write(makefile, rebase_makefile(text, unpacked))
        # The rest of the image is not needed again: some hundreds of MB unpacked. From 7.x the
        # image itself is in the modules' folder.
        os.remove(image)
        for path in glob.glob(os.path.join(glob.escape(unpacked), "usr/lib/modules", "*")) + \
                glob.glob(os.path.join(glob.escape(unpacked), "lib/modules", "*")) + [download]:
            shutil.rmtree(path, ignore_errors=True)
        _write(os.path.join(folder, "headers"), headers_dir + "\n")
        _write(os.path.join(folder, "ready"), abi + "\n")

    @staticmethod
    def _find(top, names):
        for directory, _, files in os.walk(top):
            for name in names:
                if name in files:
                    return os.path.join(directory, name)
        return None

    def _collect_modules(self, folder, unpacked, release_name):
        moddir = None
        for base in ("usr/lib/modules", "lib/modules"):
            candidate = os.path.join(unpacked, base, release_name)
            if os.path.isdir(os.path.join(candidate, "kernel")):
                moddir = candidate
        if not moddir:
            raise steps.Failure(f"no modules/{release_name}/kernel in the image")
        # The packages leave modules.dep to depmod at installation.
        base = os.path.dirname(os.path.dirname(os.path.dirname(moddir)))
        steps.run(["depmod", "-b", base, release_name], 300)
        with open(os.path.join(moddir, "modules.dep")) as dep, \
                open(os.path.join(moddir, "modules.builtin")) as builtin:
            dep_text, builtin_text = dep.read(), builtin.read()
        modules = os.path.join(folder, "modules")
        os.makedirs(modules, exist_ok=True)
        of_machines = machines.machines_of(self.arch.name)
        for machine in of_machines:
            order = load_order(dep_text, builtin_text, machine.initramfs_modules)
            for name, path in order:
                if not os.path.exists(os.path.join(modules, f"{name}.ko")):
                    with open(os.path.join(modules, f"{name}.ko"), "wb") as file:
                        file.write(read_module(os.path.join(moddir, path)))
            _write(os.path.join(modules, machine.module_order),
                   "".join(f"{name}\n" for name, _ in order))
        _write(os.path.join(modules, "wanted"), "\n".join(wanted_modules(of_machines)) + "\n")

    def _keep_dtbs(self, folder, unpacked, release_name):
        for machine in machines.machines_of(self.arch.name):
            if not machine.dtb:
                continue
            source = os.path.join(unpacked, "usr/lib", f"linux-image-{release_name}", machine.dtb)
            try:
                with open(source, "rb") as file:
                    blob = file.read()
            except FileNotFoundError:
                raise steps.Failure(f"no {machine.dtb} in the kernel's image") from None
            kept = os.path.join(folder, "dtbs", os.path.basename(machine.dtb))
            os.makedirs(os.path.dirname(kept), exist_ok=True)
            with open(kept, "wb") as file:
                file.write(without_nodes(blob, machine))
            _write(kept + ".removed", removals_stamp(machine))

    def _build_module(self, folder):
        # Rebuilt whenever its source changes, so that an edit to the module is never tested stale.
        module = os.path.join(folder, "module")
        digest = module_digest()
        if _read(os.path.join(module, "digest")) == digest:
            return
        shutil.rmtree(module, ignore_errors=True)
        os.makedirs(module)
        for source in module_sources():
            shutil.copy(source, module)
        # Module BTF needs the kernel's own vmlinux, which no headers package has.
        build = ["make", "-C", _read(os.path.join(folder, "headers")), f"M={module}",
                 f"ARCH={self.arch.kernel_arch}", f"CROSS_COMPILE={self.arch.cross_prefix}",
                 "CONFIG_DEBUG_INFO_BTF_MODULES=", "modules"]
        build_release = self.build_release()
        # A newer release's build tools and compiler need its C library, which the build
        # machine's is too old for: they run in a root of that release, with the cell's folder at
        # its own path.
        if build_release.name != native_release():
            if os.getuid() != 0:
                raise steps.Skip(f"building the module in a {build_release.name} root needs "
                                 "root")
            if not shutil.which("debootstrap"):
                raise steps.Skip("debootstrap is missing (scripts/install-packages kernel)")
            root = steps.output([os.path.join(steps.SUPPORT, "debian-root"), build_release.name,
                                 *build_root_packages(build_release)], 1800).strip()
            build = [os.path.join(steps.SUPPORT, "in-root"), "--overlay", "--bind",
                     f"{folder}:{folder}", root, "--", *build]
        log = os.path.join(module, "build.log")
        with open(log, "wb") as output:
            result = steps.run(build, 300, stdout=output, stderr=subprocess.STDOUT, check=False)
        if result.returncode != 0:
            with open(log, errors="replace") as output:
                print(output.read(), file=sys.stderr)
            raise steps.Failure(" ".join(build))
        _write(os.path.join(module, "digest"), digest + "\n")

    def _busybox(self, folder):
        busybox = os.path.join(folder, "busybox")
        if os.access(busybox, os.X_OK):
            return
        download = os.path.join(folder, "busybox-download")
        shutil.rmtree(download, ignore_errors=True)
        os.makedirs(download)
        try:
            Apt(machines.default_release(), self.arch.name).run(
                "apt-get", "download", "-q", "busybox-static", timeout=300, cwd=download)
        except steps.Failure:
            raise steps.Skip(f"cannot download the {self.arch.name} busybox-static") from None
        deb, = glob.glob(os.path.join(glob.escape(download), "busybox-static_*.deb"))
        steps.run(["dpkg-deb", "-x", deb, os.path.join(download, "unpacked")], 120)
        shutil.copy(os.path.join(download, "unpacked/bin/busybox"), busybox)
        shutil.rmtree(download)


def prepare(release, arch):
    return Kernel(release, arch).prepare()


def main(argv):
    release, arch = machines.default_release(), "amd64"
    arguments = list(argv)
    while arguments:
        option = arguments.pop(0)
        if option in ("--release", "--arch") and arguments:
            value = arguments.pop(0)
            if option == "--release":
                release = value
            else:
                arch = value
        else:
            print("usage: fetch-kernel [--release RELEASE] [--arch amd64|arm64|armhf]",
                  file=sys.stderr)
            return 2
    if arch not in machines.ARCHITECTURES:
        print(f"fetch-kernel: unknown architecture '{arch}'", file=sys.stderr)
        return 2
    print(prepare(release, arch))
    return 0
