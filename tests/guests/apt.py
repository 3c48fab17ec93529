"""apt with the guests' own configuration for one Debian release and architecture, so that the
tests look up and download another release's or architecture's packages without touching the
machine's apt sources, lists or package database:

    own-apt RELEASE ARCH apt-get|apt-cache ARG...

RELEASE is a suite of the archive the machine's own sources name (bookworm, trixie,
trixie-backports ...), its main component only. The lists live in `cache-dir kernels`/apt/ and are
fetched again once they are a day old; when that fails, the older ones serve. Nothing is ever
installed: the package database is an empty file of the configuration's own."""

import glob
import os
import re
import subprocess
import time

from . import steps

LIST_AGE_SECONDS = 24 * 3600
UPDATE_TIMEOUT = 300
LOCK_TIMEOUT = 600
TOOLS = ("apt-get", "apt-cache")


def archive_uri(indextargets):
    """The archive this machine installs its own release from, in `apt-get indextargets
    --format '$(REPO_URI) $(COMPONENT) $(IDENTIFIER)'`'s output: the first with a main component
    that is not a security archive."""
    for line in indextargets.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1:] == ["main", "Packages"] and "security" not in fields[0]:
            return fields[0]
    return None


def depends(apt_cache_depends):
    """The plain dependencies that `apt-cache depends` lists: no alternatives, no virtual ones."""
    return re.findall(r"^ *Depends: ([^\s<>|]+)$", apt_cache_depends, re.MULTILINE)


class Apt:
    def __init__(self, release, arch):
        if not re.fullmatch(r"[a-z-]+", release) or not re.fullmatch(r"[a-z0-9]+", arch):
            raise steps.Failure(f"bad release or architecture: '{release}' '{arch}'")
        self.release, self.arch = release, arch
        self.config = os.path.join(steps.cache_dir("kernels"), "apt", f"{release}-{arch}")
        self.archives = os.path.join(self.config, "archives")
        self._options = None

    def options(self):
        config = self.config
        none = os.path.join(config, "none")
        pairs = {
            "Dir::Etc::sourcelist": os.path.join(config, "sources.list"),
            "Dir::Etc::sourceparts": none, "Dir::Etc::preferences": none,
            "Dir::Etc::preferencesparts": none,
            "Dir::State::Lists": os.path.join(config, "lists"),
            "Dir::State::status": os.path.join(config, "status"),
            "Dir::Cache": config, "Dir::Cache::archives": self.archives,
            "APT::Architecture": self.arch, "APT::Architectures": self.arch,
            "Debug::NoLocking": "1", "APT::Sandbox::User": "root", "Acquire::Retries": "3",
        }
        return [word for name, value in pairs.items() for word in ("-o", f"{name}={value}")]

    def prepare(self):
        """The configuration and lists, fetched again once a day; returns apt's options."""
        config = self.config
        for folder in ("lists/partial", "archives/partial", "none"):
            os.makedirs(os.path.join(config, folder), exist_ok=True)
        status = os.path.join(config, "status")
        if not os.path.exists(status):
            open(status, "w").close()
        if self._options:
            return self._options
        uri = archive_uri(steps.output(
            ["apt-get", "indextargets", "--format", "$(REPO_URI) $(COMPONENT) $(IDENTIFIER)"], 60))
        if not uri:
            raise steps.Failure("this machine's apt sources name no Debian archive with a main "
                                "component")
        options = self.options()
        with steps.locked(os.path.join(config, ".lock"), LOCK_TIMEOUT,
                          f"the lists of {config}"):
            # Replaced whole, never rewritten in place: other runs read it without the lock.
            sources = os.path.join(config, "sources.list")
            line = (f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {uri} "
                    f"{self.release} main\n")
            if not os.path.exists(sources) or open(sources).read() != line:
                with open(sources + ".new", "w") as new:
                    new.write(line)
                os.replace(sources + ".new", sources)
            # apt keeps the archive's own dates on the lists, so their age is the stamp's.
            stamp = os.path.join(config, "fetched")
            age = time.time() - os.path.getmtime(stamp) if os.path.exists(stamp) else None
            if age is None or age > LIST_AGE_SECONDS:
                steps.say("own-apt", f"fetching the {self.release} {self.arch} package lists")
                try:
                    steps.run(["apt-get", *options, "update", "-qq"], UPDATE_TIMEOUT,
                              stdout=2)
                    open(stamp, "w").close()
                except steps.Failure:
                    steps.say("own-apt", "could not fetch them")
            if not glob.glob(os.path.join(config, "lists", "*_Packages*")):
                raise steps.Failure(f"no {self.release} {self.arch} package lists (is the archive "
                                    "reachable?)")
        self._options = options
        return options

    def command(self, tool, *args):
        if tool not in TOOLS:
            raise steps.Failure(f"'{tool}' is neither apt-get nor apt-cache")
        return [tool, *self.prepare(), *args]

    def run(self, tool, *args, timeout, cwd=None, check=True):
        """apt's run with its output captured (text), or a Failure."""
        result = steps.run(self.command(tool, *args), timeout, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, cwd=cwd, check=False)
        if check and result.returncode != 0:
            raise steps.Failure(f"{tool} {' '.join(args)} for {self.release} {self.arch} failed: "
                                + result.stderr.decode(errors="replace").strip())
        return result


def main(argv):
    if len(argv) < 3:
        raise steps.Failure("usage: own-apt RELEASE ARCH apt-get|apt-cache ARG...")
    release, arch, tool, *args = argv
    command = Apt(release, arch).command(tool, *args)
    os.execvp(command[0], command)
