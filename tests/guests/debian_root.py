"""The request and the cache of tests/support/debian-root (its arguments and what it does are
described there): the request read as the root's key and form, the root found or made and pruned
by the cached roots' policy (cached.py), the making itself done by tests/support/make-debian-root
into the folder given. Runs in a PID and mount namespace of its own (debian-root starts it with
run-contained), so that a signal reaches every step at once."""

import dataclasses
import hashlib
import os
import re
import shutil
import sys

from . import cached, steps

TOOL = "debian-root"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# Raised when make-debian-root lays the copy of the archive out anew, so that the roots that
# hold one are made again.
MIRROR_LAYOUT = "2"
USAGE = ("usage: debian-root RELEASE [--arch ARCH]... [--packages-from FILE]... [PACKAGE]...")
LISTS = ("--packages-from", "--foreign-packages-from", "--available-from")


@dataclasses.dataclass
class Request:
    release: str
    native: str
    architectures: list  # the added ones, sorted
    packages: list  # sorted, the --available ones left out
    control: str  # the source's debian/control for --build-depends, or ""
    available: list  # sorted
    form: list  # the request as written, whatever the lists hold now

    @property
    def kind(self):
        return "+".join([f"{self.release}-{self.native}", *self.architectures])

    @property
    def name(self):
        return f"{self.kind}-{self.key}"

    @property
    def key(self):
        """What the root is made of: its release, architectures and packages (and the source's
        Build-Depends), so that the same request always finds the same root."""
        lines = [self.release, self.native, *self.architectures, "--", *self.packages]
        text = _lines(lines)
        if self.control:
            text += b"--\n" + build_depends(self.control)
        if self.available:
            text += _lines(["--", "--available", *self.available, MIRROR_LAYOUT])
        return hashlib.sha256(text).hexdigest()[:12]

    @property
    def form_key(self):
        """The request's form: the roots of earlier requests of the same form are pruned."""
        lines = sorted([self.release, self.native, *self.architectures, "--", *self.form])
        return hashlib.sha256(_lines(lines)).hexdigest()[:12]


def _lines(lines):
    return "".join(f"{line}\n" for line in lines).encode()


def list_names(path):
    """The names in a package list file (scripts/packages/*.txt): the first word of each line,
    '#' comments left out."""
    with open(path, "rb") as lines:
        words = (re.split(rb"[ \t]+", line.split(b"#")[0].strip(b" \t\n")) for line in lines)
        return [word[0].decode() for word in words if word[0]]


def build_depends(control):
    """The Build-Depends fields (-Arch and -Indep too) of the source's paragraph, as written:
    only they decide which packages the root holds."""
    with open(control, "rb") as source:
        text = source.read()
    kept, field = [], b""
    for line in text.split(b"\n"):
        if not line:
            break
        if line[:1] not in (b" ", b"\t"):
            field = re.split(rb"[ \t]+", line)[0].lower()
        if field.startswith(b"build-depends"):
            kept.append(line + b"\n")
    return b"".join(kept)


def parse(argv, native):
    """The request that argv writes, on a machine of the native architecture."""
    if not argv:
        raise steps.Failure(USAGE)
    release, options = argv[0], list(argv[1:])
    architectures, packages, foreign_lists, available, control, form = [], [], [], [], "", []

    def value(option):
        if not options:
            raise steps.Failure(f"{option} wants a value")
        return options.pop(0)
    while options:
        option = options.pop(0)
        if option == "--arch":
            architectures.append(value(option))
        elif option in LISTS:
            path = options.pop(0) if options else ""
            if not os.path.isfile(path):
                raise steps.Failure(f"{option}: no package list '{path}'")
            form.append(f"{option} {os.path.basename(path)}")
            if option == "--packages-from":
                packages += list_names(path)
            elif option == "--available-from":
                available += list_names(path)
            else:
                foreign_lists.append(path)
        elif option == "--build-depends":
            control = os.path.join(value(option), "debian", "control")
            form.append(option)
            if not os.path.isfile(control):
                raise steps.Failure(f"--build-depends: no {control}")
        elif option == "--available":
            package = options.pop(0) if options else ""
            if not package:
                raise steps.Failure("--available wants a package")
            available.append(package)
            form.append(f"{option} {package}")
        elif option.startswith("-"):
            raise steps.Failure(f"unknown option '{option}'")
        else:
            packages.append(option)
            form.append(option)
    if not re.fullmatch(r"[a-z]+", release):
        raise steps.Failure(f"'{release}' is not a release's code name")
    architectures = sorted(set(architectures) - {native, ""})
    for path in foreign_lists:
        names = list_names(path)
        for architecture in architectures:
            packages += [f"{name}:{architecture}" for name in names]
    available = sorted(set(available) - {""})
    packages = sorted(set(packages) - {""} - set(available))
    return Request(release, native, architectures, packages, control, available, form)


def native_archive():
    """The Debian archive this machine installs its own release from (its apt sources' main)."""
    with open("/etc/os-release") as release:
        fields = dict(line.rstrip("\n").split("=", 1) for line in release if "=" in line)
    codename = fields.get("VERSION_CODENAME", "").strip('"')
    targets = steps.output(["apt-get", "indextargets", "--format",
                            "$(REPO_URI) $(RELEASE) $(COMPONENT) $(IDENTIFIER)"], 60)
    for line in targets.splitlines():
        words = line.split()
        if len(words) == 4 and words[1:] == [codename, "main", "Packages"]:
            return words[0].rstrip("/") + "/"
    raise steps.Failure(f"this machine's apt sources name no Debian archive for {codename} main")


def _described(request):
    """What the request holds, for a message."""
    parts = []
    if request.architectures:
        parts.append(f"architectures {' '.join(request.architectures)}; ")
    parts.append(f"packages: {' '.join(request.packages) or 'none'}")
    if request.control:
        parts.append(f", and the Build-Depends of {request.control}")
    if request.available:
        parts.append(f"; available: {' '.join(request.available)}")
    return "".join(parts)


def making(request, roots, archive):
    """The making of the request's root into a given folder, by make-debian-root."""
    log = os.path.join(roots, request.name + ".log")
    argv = [os.path.join(steps.SUPPORT, "make-debian-root"), "--log", log, "--archive", archive,
            "--downloads", roots]
    for architecture in request.architectures:
        argv += ["--arch", architecture]
    if request.control:
        argv += ["--build-depends", request.control]
    for package in request.available:
        argv += ["--available", package]

    def make(new):
        steps.say(TOOL, f"making the {request.release} root {request.name} from {archive} "
                        f"(once; log: {log})")
        made = steps.run([*argv, "--into", new, request.release, "--", *request.packages], None,
                         stdout=sys.stderr.fileno(), check=False)
        if made.returncode != 0:
            raise steps.Failure(
                f"the cache {roots} has no {request.release} root for this request "
                f"({_described(request)}), and making it needs the Debian archive {archive}.")
    return make


def main(argv):
    native = steps.output(["dpkg", "--print-architecture"], 60).strip()
    request = parse(argv, native)
    if os.geteuid() != 0:
        raise steps.Failure("needs root (debootstrap and chroot)")
    if not shutil.which("debootstrap"):
        raise steps.Failure("debootstrap is missing (scripts/packages/package.txt)")
    roots = steps.cache_dir("roots")
    archive = []

    def make(new):
        if not archive:
            archive.append(_archive_to_make_from())
        making(request, roots, archive[0])(new)
    if not cached.complete(os.path.join(roots, request.name)):
        # Refused before anything is made or locked.
        archive.append(_archive_to_make_from())
    form = request.form_key

    def kin(path):
        try:
            with open(os.path.join(path, cached.COMPLETE)) as stamp:
                return stamp.read().strip() == form
        except FileNotFoundError:
            return False
    print(cached.obtain(roots, request.name, make, family=request.kind + "-", stamp=form + "\n",
                        kin=kin, what=f"{request.release} root of this form",
                        say=lambda text: steps.say(TOOL, text)))
    return 0


def _archive_to_make_from():
    # Made only with signatures checked: without the keyring debootstrap would take what it got.
    if not os.path.isfile(KEYRING):
        raise steps.Failure(f"the archive's keyring {KEYRING} is missing "
                            "(debian-archive-keyring): no root is made from packages that "
                            "cannot be checked")
    return native_archive()


if __name__ == "__main__":
    sys.exit(steps.main(TOOL, main, sys.argv[1:]))
