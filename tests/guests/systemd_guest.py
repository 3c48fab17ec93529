"""The bridge as the package's systemd unit runs it, under systemd as PID 1: a guest boots a Debian
root of its release with the built package installed (the amd64 machine's root over a writable 9p
share of an overlay on that root, a board's from its SD card), and through the host's link
(board.py, link.py; the root's corvane-link.service serves it) it

  - enables and starts the unit (systemctl enable --now corvane-bridge);
  - writes the board check's sequence to the bridge's files (export 17, direction out, value 1,
    value 0, unexport, then the same let go while high; sysfs_check.writes), each write from a
    process of its own, and checks every answer and the line's pin on the chip after it (an
    input once let go, an output at its level while exported);
  - kills the daemon (KILL), waits for systemd to start it again and writes the sequence again;
  - stops the unit while a reader holds gpio17/value open and a writer bursts value writes: the
    stop must end within STOP_BOUND seconds with the daemon's own end, the mount gone and the
    kernel's sysfs back at /sys/class/gpio;
  - shows what proves the unit's settings in force: each of its settings as systemd holds it
    (systemctl show), the daemon's capabilities while it serves, and systemd's messages about
    the unit, of which none may be a complaint.

    systemd-guest --guest G --deb-dir DIR [--verbose] [--console F]

(G a guest of machines.SYSTEMD_GUESTS, DIR the package suite's folder of the release's and
architecture's .debs.) On the amd64 machine there is no header's chip: the unit's bridge is
pointed at the chip module by a drop-in that changes only ExecStart's --chip. A root whose
package does not make the group that the unit's --gpio-group names gets it made before the boot
(said on the output). Exits 0 when all holds, 1 when something does not, 77 when the guest cannot
be had here, 125 when the harness failed."""

import ctypes
import fcntl
import glob
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from . import board, boot, card, kernel, machines, monitor, root, steps, sysfs_check
from .apt import Apt

TOOL = "systemd-guest"
UNIT = "corvane-bridge"
UNIT_FILE = f"/lib/systemd/system/{UNIT}.service"
# Where systemd_guest puts the link's server in the root.
LINK_HOME = "/usr/local/lib/corvane-guest"
# The bound on a stop with a reader and a writer busy: the unit's own TERM must do it, long
# before systemd's TimeoutStopSec would KILL.
STOP_BOUND = 10
# Seconds for systemd to start the daemon again after a KILL: RestartSec and a start.
RESTART_LIMIT = 60
# What the boot does not need, masked so that systemd neither starts it nor waits for it: the
# gettys (which would wait for the devices of a udev the root has none of), the first boot's
# questions, the login manager and D-Bus (which a board's unpacked root has no user for), the
# timers, and the loading of modules by name (the root has none of the guest's kernel: its
# initramfs loads what the guest needs).
MASKED = ("systemd-modules-load.service", "dbus.socket", "dbus.service", "getty.target",
          "getty@.service", "serial-getty@.service", "console-getty.service",
          "systemd-firstboot.service", "systemd-logind.service", "apt-daily.timer",
          "apt-daily-upgrade.timer", "dpkg-db-backup.timer", "e2scrub_all.timer",
          "fstrim.timer", "systemd-tmpfiles-clean.timer")
KERNEL_OPTIONS = ("systemd.firstboot=off",)
CLONE_NEWNS = 0x00020000
# The words of systemd's complaints about a unit's settings, in its messages that name the unit.
COMPLAINTS = re.compile(r"Unknown|unknown|ignoring|Ignoring|Failed to parse|Invalid|invalid|"
                        r"not supported|deprecated|Deprecated")


def package_names(depends):
    """The packages a Depends field names, each as apt picks it: the first alternative, no
    version, no architecture qualifier."""
    names = []
    for item in depends.split(","):
        name = re.split(r"[\s(\[<]", item.split("|")[0].strip(), maxsplit=1)[0]
        name = name.split(":")[0]
        if name and name not in names:
            names.append(name)
    return names


def unit_settings(text):
    """The (section, key, value) of each setting in a unit's text (systemctl cat's output: the
    unit and its drop-ins, each headed by a comment), in order."""
    settings, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, equals, value = line.partition("=")
        if equals and section:
            settings.append((section, key.strip(), value.strip()))
    return settings


# systemctl show's names of the unit file's settings where they differ.
SHOWN_AS = {"RestartSec": "RestartUSec", "TimeoutStopSec": "TimeoutStopUSec",
            "TimeoutStartSec": "TimeoutStartUSec", "RuntimeMaxSec": "RuntimeMaxUSec"}


def shown_properties(settings):
    """The properties of systemctl show that hold the [Service] and [Unit] settings (Install's
    are not the running unit's), each once: a condition's and an assertion's by their result."""
    names = []
    for section, key, _ in settings:
        if section not in ("Service", "Unit") or key in ("Description", "Documentation"):
            continue
        if key.startswith("Condition"):
            name = "ConditionResult"
        elif key.startswith("Assert"):
            name = "AssertResult"
        else:
            name = SHOWN_AS.get(key, key)
        if name not in names:
            names.append(name)
    return names


# A board's root has no awk: the probes are the shell's and sed's.
PROBE_FUNCTIONS = """mount_options() {
  local found=none point options
  while read -r _ _ _ _ point options _; do [ "$point" = "$1" ] && found=$options; done \\
    </proc/$pid/mountinfo
  echo "$found"
}
status_field() { sed -n "s/^$1:[[:space:]]*//p" "/proc/$2/status"; }"""
SECCOMP = "$(status_field Seccomp $pid)"
# What shows a setting at work in the running daemon: the shell word that the guest prints
# (with $pid the daemon's), and whether that word proves the setting's value. The settings that
# leave nothing to see in /proc (DevicePolicy=, DeviceAllow=) are proven by the daemon serving.
PROBES = {
    "NoNewPrivileges": ("$(status_field NoNewPrivs $pid)",
                        lambda value, word: word == ("1" if value == "yes" else "0")),
    "CapabilityBoundingSet": ("$(status_field CapBnd $pid):$(status_field CapBnd 1)",
                              lambda value, word: word.split(":")[0] != word.split(":")[1]),
    "UMask": ("$(status_field Umask $pid)",
              lambda value, word: int(word or "-1", 8) == int(value, 8)),
    "ProtectSystem": ("$(mount_options /usr):$(mount_options /etc):$(mount_options /)",
                      lambda value, word: _protect_system(value, word.split(":"))),
    "ProtectHome": ("$(mount_options /home)", lambda value, word: word != "none"),
    "PrivateTmp": ("$(mount_options /tmp)", lambda value, word: word != "none"),
    "PrivateNetwork": ("$([ \"$(readlink /proc/$pid/ns/net)\" = "
                       "\"$(readlink /proc/1/ns/net)\" ] && echo shared || echo own)",
                       lambda value, word: word == ("own" if value == "yes" else "shared")),
    **{name: (SECCOMP, lambda value, word: value in ("no", "false") or word == "2")
       for name in ("SystemCallFilter", "SystemCallArchitectures", "RestrictAddressFamilies",
                    "RestrictNamespaces", "MemoryDenyWriteExecute", "LockPersonality",
                    "RestrictRealtime", "RestrictSUIDSGID", "ProtectKernelModules",
                    "ProtectClock", "ProtectHostname")},
}


def _protect_system(value, options):
    """ProtectSystem's value against the options of the daemon's /usr, /etc and / mounts."""
    read_only = [word.split(",")[0] == "ro" for word in options]
    if value == "strict":
        return read_only[2] or all(read_only[:2])
    if value == "full":
        return read_only[0] and read_only[1]
    if value in ("yes", "true"):
        return read_only[0]
    return True


def probe_script(settings):
    """One line 'probe KEY WORD' for each setting PROBES can see (its last value)."""
    values = {key: value for section, key, value in settings if section == "Service" and value}
    return "\n".join([PROBE_FUNCTIONS] + [f"echo probe {key} {PROBES[key][0]}"
                                           for key in values if key in PROBES])


def probe_verdicts(settings, lines):
    """(key, value, word, proven) for each probe's line ('KEY WORD')."""
    values = {key: value for section, key, value in settings if section == "Service" and value}
    verdicts = []
    for line in lines:
        key, _, word = line.partition(" ")
        if key in PROBES and key in values:
            verdicts.append((key, values[key], word, PROBES[key][1](values[key], word)))
    return verdicts


def complaints(journal):
    """The lines of systemd's own messages that complain about the unit."""
    return [line for line in journal.splitlines()
            if f"{UNIT}.service" in line and COMPLAINTS.search(line)]


def module_pin_state(masks):
    """Line 17's pin from the chip module's "OUTPUTS LEVELS" masks: INPUT, LOW or HIGH; None
    when they cannot be read."""
    words = masks.split()
    if len(words) != 2 or not all(re.fullmatch(r"0x[0-9a-f]+", word) for word in words):
        return None
    outputs, levels = (int(word, 16) for word in words)
    if not (outputs >> sysfs_check.LINE) & 1:
        return monitor.INPUT
    return monitor.HIGH if (levels >> sysfs_check.LINE) & 1 else monitor.LOW


def sequence_script(writes, probe):
    """Each write in a process of its own, its answer on a line (ok, or bash's message), then
    probe(index): what shows line 17's pin after it."""
    lines = []
    for index, write in enumerate(writes):
        lines.append(f"if message=$(bash -c {shlex.quote(sysfs_check.write_script(write))} 2>&1);"
                     f" then echo answer ok; else echo \"answer $message\"; fi; {probe(index)}")
    return "\n".join(lines)


def wait_script(condition, limit, what):
    """Waits up to limit seconds of the guest's clock for a shell condition; says
    'waited WHAT yes|no'."""
    return (f"ok=no; deadline=$(($(cut -d. -f1 /proc/uptime) + {limit})); "
            f"while [ $(cut -d. -f1 /proc/uptime) -lt $deadline ]; do "
            f"if {condition}; then ok=yes; break; fi; sleep 0.2; done; echo waited {what} $ok")


SERVED = "[ -r /sys/class/gpio/gpiochip0/label ] && grep -q ' /sys/class/gpio fuse' /proc/mounts"
MAIN_PID = f"$(systemctl show -p MainPID --value {UNIT})"


def start_script():
    return "\n".join([
        f"systemctl enable --now {UNIT} 2>&1 | sed 's/^/said /'",
        f"echo started ${{PIPESTATUS[0]}} $(systemctl is-active {UNIT})",
        wait_script(SERVED, 30, "served"),
    ])


def restart_script():
    return "\n".join([
        f"pid={MAIN_PID}",
        "kill -KILL $pid",
        wait_script(f"new={MAIN_PID}; [ \"$new\" != 0 ] && [ \"$new\" != \"$pid\" ] && {SERVED}",
                    RESTART_LIMIT, "restarted"),
        f"echo restarts $(systemctl show -p NRestarts --value {UNIT}) "
        f"$(systemctl is-active {UNIT})",
    ])


def stop_script():
    """Export 17, a reader holding its value open, a writer bursting value writes; then the stop,
    timed, and what is left after it."""
    value = "/sys/class/gpio/gpio17/value"
    return "\n".join([
        "bash -c 'printf 17 > /sys/class/gpio/export' && "
        "bash -c 'printf out > /sys/class/gpio/gpio17/direction' || echo 'failed export'",
        f"bash -c 'exec 3<{value}; exec sleep 600' & reader=$!",
        f"bash -c 'while :; do echo 1 > {value}; echo 0 > {value}; done' 2>/dev/null & writer=$!",
        # A second of the writer's writes through the bridge before the stop.
        "sleep 1",
        # The guest's clock in hundredths (/proc/uptime has two decimals); no awk on a board.
        "hundredths() { local now; read -r now _ </proc/uptime; echo $((10#${now/./})); }",
        # One mount, the restarted daemon's: a start after a crash stacks none on a dead one.
        "echo before $(grep -c ' /sys/class/gpio fuse' /proc/mounts)",
        "start=$(hundredths)",
        f"timeout 120 systemctl stop {UNIT}; status=$?",
        "took=$(($(hundredths) - start))",
        "echo stopped $status $(printf %d.%02d $((took / 100)) $((took % 100))) "
        f"$(systemctl show -p Result --value {UNIT}) $(systemctl is-active {UNIT})",
        "kill -KILL $reader $writer 2>/dev/null; wait",
        "echo mounts $(grep -c ' /sys/class/gpio fuse' /proc/mounts)",
        "echo filesystem $(stat -f -c %T /sys/class/gpio)",
        "echo kernel $(cat /sys/class/gpio/gpiochip*/label 2>/dev/null | tr '\\n' , )",
    ])


def evidence_script():
    """What shows the unit's settings in force while the daemon serves."""
    return "\n".join([
        f"systemctl cat {UNIT} | sed 's/^/unit /'",
        f"pid={MAIN_PID}",
        "grep -E '^(Cap|NoNewPrivs|Seccomp)' /proc/$pid/status | sed 's/^/status /'",
        "sed 's/^/mountinfo /' /proc/$pid/mountinfo | grep -E ' /(usr|etc|home|root|sys/class/gpio)"
        " ' || true",
        f"systemd-analyze security {UNIT} --no-pager 2>&1 | tail -n 1 | sed 's/^/exposure /'",
    ])


def parse(output):
    """{kind: [rest of each line of that kind]} of a script's output."""
    found = {}
    for line in output.splitlines():
        kind, _, rest = line.partition(" ")
        found.setdefault(kind, []).append(rest)
    return found


def answer_of(found):
    """ok, or the errno's name, of a write's 'answer' line in parse's output."""
    text = " ".join(found.get("answer", ["no answer"]))
    return sysfs_check.answer(board.Result(0 if text == "ok" else 1, b"", text.encode()))


class SystemdBoard(board.Board):
    """A board (board.py) whose root boots systemd: the amd64 machine's root over a writable 9p
    share, a board's on its card; the initramfs loads the extra modules given (FUSE's, the chip
    module) and hands over to systemd."""

    def __init__(self, guest, root_image, extra_modules, verbose=False):
        super().__init__(guest, verbose=verbose)
        self.guest = guest
        self.root_image = root_image
        self.extra_modules = extra_modules

    def _root_image(self):
        return self.root_image

    def _initramfs(self, prepared):
        tree = boot.initramfs_tree(self.work, prepared, self.machine,
                                   os.path.join(steps.HERE, "systemd-init"))
        extra = os.path.join(tree, "lib/modules/extra")
        os.makedirs(extra)
        for index, module in enumerate(self.extra_modules):
            # Loaded in this order: FUSE before anything that might ask for it.
            shutil.copy(module, os.path.join(extra, f"{index}-{os.path.basename(module)}"))
        with open(os.path.join(tree, "etc/root"), "w") as file:
            file.write(f"{self.machine.root}\n")
        return boot.pack(tree, os.path.join(self.work, "initramfs.cpio"))

    def _qemu_command(self, prepared, initramfs, root_image, console_log, link_socket,
                      monitor_socket):
        machine = self.machine
        if machine.root == machines.SD_CARD:
            command = board.qemu_command(self.cell, prepared, initramfs, root_image,
                                         console_log, link_socket, monitor_socket)
        else:
            serials = ["-serial", f"file:{console_log}", "-serial", "chardev:link"]
            command = [machine.architecture.qemu_system, *machine.options, "-accel", "tcg",
                       "-m", "1024", "-nodefaults", "-no-user-config", "-display", "none",
                       "-no-reboot", "-chardev", f"socket,id=link,path={link_socket}",
                       "-chardev", f"socket,id=monitor,path={monitor_socket}",
                       "-mon", "chardev=monitor,mode=control", *serials,
                       *boot.kernel_arguments(machine, prepared, initramfs),
                       "-fsdev", f"local,id=root,path={boot.share_option(root_image)},"
                       "security_model=none,multidevs=remap",
                       "-device", "virtio-9p-pci,fsdev=root,mount_tag=root"]
        at = command.index("-append") + 1
        command[at] = " ".join([command[at], *KERNEL_OPTIONS])
        return command


def private_mounts():
    """This process's mounts of its own, gone with it however it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        raise steps.Skip(f"no mount namespace of its own: {os.strerror(ctypes.get_errno())}")
    steps.run(["mount", "--make-rprivate", "/"], 30)


def debian_root(release, names):
    """The cached Debian root of the release with systemd as init and the package's
    dependencies installed (tests/support/debian-root)."""
    made = steps.run([os.path.join(steps.SUPPORT, "debian-root"), release, "systemd-sysv",
                      *names], 1800, stdout=subprocess.PIPE, check=False)
    if made.returncode == steps.SKIP_STATUS:
        raise steps.Skip(f"no {release} root with systemd here (see above)")
    if made.returncode != 0:
        raise steps.Failure(f"debian-root {release} failed with {made.returncode}")
    return made.stdout.decode().strip()


def fuse_module(guest, work):
    """The kernel's FUSE module for the guest (bridge-in-guest --prepare), or None when it is
    built in."""
    folder = os.path.join(work, "fuse")
    steps.run([os.path.join(steps.KERNEL_TESTS, "bridge-in-guest"), "--release", guest.release,
               "--arch", guest.arch, "--prepare", "--work", folder], 1200,
              stdout=subprocess.DEVNULL)
    module = os.path.join(folder, "fuse.ko")
    return module if os.path.exists(module) else None


def in_root(root, *command, binds=()):
    arguments = [os.path.join(steps.SUPPORT, "in-root")]
    for bind in binds:
        arguments += ["--bind", bind]
    return steps.output([*arguments, root, "--", *command], 600)


def install(merged, deb, guest, say):
    """The package into the amd64 root by its own maintainer scripts, then the guest's files."""
    folder = os.path.dirname(os.path.abspath(deb))
    in_root(merged, "dpkg", "-i", f"/tmp/packages/{os.path.basename(deb)}",
            binds=(f"{folder}:/tmp/packages",))

    def has_group(name):
        if in_root(merged, "sh", "-c", f"getent group {name} || true").strip():
            return True
        in_root(merged, "groupadd", "--system", name)
        return False

    guest_files(merged, guest, say, has_group)


def guest_files(merged, guest, say, has_group, why="the package made none"):
    """What the guest adds to a root with the package in it: the group its unit names where there
    is none (has_group(NAME) says whether there is one, making it if not; why says why), the
    link's service, the masks, and on a machine without the header's chip the drop-in that
    points the bridge at the chip module."""
    with open(merged + UNIT_FILE) as file:
        unit = file.read()
    group = re.search(r"--gpio-group\s+(\S+)", unit)
    if group and not has_group(group.group(1)):
        say(f"no group '{group.group(1)}' (the unit's --gpio-group) in the root, {why}: made "
            "before the boot")
    home = merged + LINK_HOME
    os.makedirs(home, exist_ok=True)
    shutil.copy(os.path.join(steps.HERE, "systemd-link"), home)
    systemd = os.path.join(merged, "etc/systemd/system")
    with open(os.path.join(steps.HERE, "corvane-link.service")) as file:
        link_unit = file.read().replace("@LINK@", f"/dev/{guest.board.link}")
    with open(os.path.join(systemd, "corvane-link.service"), "w") as file:
        file.write(link_unit)
    wants = os.path.join(systemd, "multi-user.target.wants")
    os.makedirs(wants, exist_ok=True)
    os.symlink("/etc/systemd/system/corvane-link.service",
               os.path.join(wants, "corvane-link.service"))
    for name in MASKED:
        path = os.path.join(systemd, name)
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink("/dev/null", path)
    if guest.chip:
        start = re.search(r"^ExecStart=(.*)$", unit, re.MULTILINE).group(1)
        dropins = os.path.join(systemd, f"{UNIT}.service.d")
        os.makedirs(dropins)
        with open(os.path.join(dropins, "chip.conf"), "w") as file:
            file.write(chip_dropin(start, guest.chip))
        say(f"no header's chip on {guest.machine}: a drop-in points ExecStart at --chip "
            f"{guest.chip}")


def chip_dropin(start, chip):
    """A drop-in whose ExecStart is the unit's with --chip CHIP before the mount point."""
    words = shlex.split(start)
    if "--chip" in words:
        del words[words.index("--chip"):words.index("--chip") + 2]
    words[-1:-1] = ["--chip", chip]
    return ("# Only the chip differs from the unit's: the machine has no header's chip.\n"
            "[Service]\nExecStart=\nExecStart=" + " ".join(words) + "\n")


class Checks:
    """The steps on a booted guest, each reported; good stays True while all holds."""

    def __init__(self, guest, on_board, report):
        self.guest, self.board, self.report = guest, on_board, report
        self.good = True

    def expect(self, holds, text):
        self.good = self.good and holds
        self.report(f"{'  ' if holds else '! '}{text}")

    def run(self, script, limit=180):
        result = self.board.run(script, limit)
        output = result.stdout.decode(errors="replace")
        if result.status != 0:
            self.expect(False, f"a step failed ({result.status}): {output}"
                        f"{result.stderr.decode(errors='replace')}")
        return parse(output)

    def sequence(self, when):
        """The writes, each a step of its own and so from a process of its own; after each, line
        17's pin: on a board its function and level in the SoC's registers, read from outside,
        elsewhere the chip module's masks."""
        on_board = self.guest.board.level_register is not None
        masks = "/sys/module/corvane_gpio/parameters"
        probe = ":" if on_board else f"echo masks $(cat {masks}/outputs) $(cat {masks}/levels)"
        for write in sysfs_check.writes(0)[:-1]:
            found = self.run(sequence_script([write], lambda _: probe))
            got = answer_of(found)
            state = self.board.reading().state if on_board else module_pin_state(
                found.get("masks", [""])[0])
            self.expect(got == write.answer and state == write.state,
                        f"{when}: write {write.path} \"{write.value}\": {got}, expected "
                        f"{write.answer}; line {sysfs_check.LINE} {state}, expected "
                        f"{write.state}")

    def all(self):
        state = self.board.run("systemctl is-system-running; systemctl --failed --plain "
                               "--no-legend; true", 60)
        self.report(f"system: {' '.join(state.stdout.decode(errors='replace').split())}")
        found = self.run(start_script())
        self.expect(found.get("started") == ["0 active"] and found.get("waited") == ["served yes"],
                    f"enable --now: {found.get('started')}, {found.get('waited')}"
                    f"{' ' + ' '.join(found['said']) if 'said' in found else ''}")
        self.evidence()
        self.links()
        self.sequence("served")
        found = self.run(restart_script(), RESTART_LIMIT + 30)
        self.expect(found.get("waited") == ["restarted yes"],
                    f"after kill -KILL: started again and serving: {found.get('waited')}, "
                    f"restarts and state {found.get('restarts')}")
        self.sequence("after the restart")
        self.stop()
        # systemd's own messages about the unit, and the daemon's.
        result = self.board.run(
            f"journalctl -b --no-pager -o short-monotonic _PID=1 | grep {UNIT} || true; "
            f"journalctl -b --no-pager -o short-monotonic _SYSTEMD_UNIT={UNIT}.service "
            "| grep -v '^-- ' | sed 's/^/daemon: /'", 120)
        text = result.stdout.decode(errors="replace")
        self.report("journal:\n" + "\n".join(f"    {line}" for line in text.splitlines()))
        bad = complaints(text)
        self.expect(not bad, f"systemd's complaints about the unit: {bad or 'none'}")
        return self.good

    def evidence(self):
        found = self.run(evidence_script())
        unit_text = "\n".join(found.get("unit", []))
        settings = unit_settings(unit_text)
        properties = shown_properties(settings)
        shown = self.run(f"systemctl show {UNIT} " + " ".join(f"-p {name}" for name in properties)
                         + " | sed 's/^/shown /'")
        values = {}
        for line in shown.get("shown", []):
            name, _, value = line.partition("=")
            values.setdefault(name, []).append(value)
        # A setting given as none (RestrictAddressFamilies=none) shows empty.
        emptied = {SHOWN_AS.get(key, key) for _, key, value in settings if value in ("", "none")}
        for name in properties:
            shown_values = [value for value in values.get(name, []) if value or name in emptied]
            text = "; ".join(values.get(name, ["(not shown)"]))
            # A system-call filter shows as some hundred names.
            if len(text) > 160:
                text = f"{text[:120]} ... ({len(text.split())} words)"
            self.expect(bool(shown_values), f"in force: {name}={text}")
        probes = self.run(f"pid={MAIN_PID}\n" + probe_script(settings))
        for key, value, word, proven in probe_verdicts(settings, probes.get("probe", [])):
            self.expect(proven, f"at work in the daemon: {key}={value}: {word}")
        for line in found.get("status", []):
            self.report(f"daemon: {line}")
        for line in found.get("mountinfo", []):
            self.report(f"daemon's mount: {line}")
        for line in found.get("exposure", []):
            self.report(f"systemd-analyze security: {line}")

    def links(self):
        """The chip folder's device link, which the daemon finds under the unit's sandbox: into
        /sys/devices, which the mount does not cover; and its subsystem link, the mount itself."""
        chip = "/sys/class/gpio/gpiochip0"
        found = self.run(f"echo links $(readlink -f {chip}/device) "
                         f"$(readlink -f {chip}/subsystem)")
        device, _, subsystem = (found.get("links") or [""])[0].partition(" ")
        self.expect(device.startswith("/sys/devices/") and subsystem == "/sys/class/gpio",
                    f"gpiochip0's device and subsystem lead to {device or '(none)'} and "
                    f"{subsystem or '(none)'}, expected a folder of /sys/devices and "
                    "/sys/class/gpio")

    def stop(self):
        # The stop is checked on a serving unit even where the restart failed: the dead mount
        # detached by hand, as the daemon should have done itself.
        found = self.run(f"if {SERVED}; then echo serving yes; else echo serving no; "
                         f"umount -l /sys/class/gpio; systemctl reset-failed {UNIT}; "
                         f"systemctl start {UNIT}; {wait_script(SERVED, 30, 'served')}; fi")
        if found.get("serving") != ["yes"]:
            self.report(f"  not serving before the stop: detached by hand and started again: "
                        f"{found.get('waited')}")
        found = self.run(stop_script())
        self.expect("failed" not in found, "before the stop: line 17 exported and made an "
                    f"output by the bridge: {'no' if 'failed' in found else 'yes'}")
        before = found.get("before", ["?"])[0]
        self.expect(before == "1", f"before the stop: mounts at /sys/class/gpio {before}")
        stopped = (found.get("stopped") or ["- - - -"])[0].split(" ")
        status, seconds, result, active = (stopped + ["-"] * 4)[:4]
        in_time = status == "0" and re.fullmatch(r"\d+\.\d\d", seconds) is not None and \
            float(seconds) < STOP_BOUND
        self.expect(in_time and result == "success" and active == "inactive",
                    f"stop with a reader holding value open and a writer bursting: status "
                    f"{status} in {seconds} s (bound {STOP_BOUND}), result {result}, {active}")
        mounts = found.get("mounts", ["?"])[0]
        filesystem = found.get("filesystem", ["?"])[0]
        kernel_chips = found.get("kernel", [""])[0]
        expected_chip = self.guest.board.header_label or self.guest.chip
        self.expect(mounts == "0" and filesystem == "sysfs" and expected_chip in
                    kernel_chips.split(","),
                    f"after the stop: mounts at /sys/class/gpio {mounts}, its file system "
                    f"{filesystem}, the kernel's chips {kernel_chips}")


def find_deb(deb_dir, arch):
    debs = sorted(glob.glob(os.path.join(glob.escape(deb_dir), f"corvane_*_{arch}.deb")))
    if not debs:
        raise steps.Skip(f"no corvane package in {deb_dir} (the package suite's build test)")
    return debs[0]


def prepare_pc_root(guest, deb, work, say):
    """The overlay over the cached root, the package installed in it: its merged view."""
    depends = steps.output(["dpkg-deb", "-f", deb, "Depends"], 60)
    root = debian_root(guest.release, package_names(depends))
    # A shared lock on the root as tests/support/in-root holds it: debian-root removes no root
    # in use.
    lock = os.open(root, os.O_RDONLY)
    fcntl.flock(lock, fcntl.LOCK_SH)
    merged = overlay(root, work)
    install(merged, deb, guest, say)
    return merged


# A board's root: what the guests' root (root.py) lacks for systemd and the package, unpacked over
# it; the package's own dependencies come from its Depends.
BOARD_PACKAGES = ("systemd-sysv", "base-files")
# The group a board's root gets where the package makes none: a system group's number that no
# package of the root takes.
BOARD_GROUP_ID = 990


def overlay(lower, work):
    """A writable overlay on lower, its changes in memory under work: the merged view."""
    layers = os.path.join(work, "layers")
    os.makedirs(layers)
    steps.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "systemd-guest", layers], 30)
    for name in ("upper", "work", "merged"):
        os.makedirs(os.path.join(layers, name))
    merged = os.path.join(layers, "merged")
    steps.run(["mount", "-t", "overlay", "-o", f"lowerdir={lower},upperdir={layers}/upper,"
               f"workdir={layers}/work", "systemd-guest", merged], 30)
    return merged


def card_key(base, names, deb):
    """A board's systemd card is known by the root it is made from, the packages added, the
    package's own file and how it is made (this module and the guest's files)."""
    digest = hashlib.sha256("\n".join((base, *names)).encode())
    for path in (deb, __file__, *(os.path.join(steps.HERE, name) for name in GUEST_FILES)):
        with open(path, "rb") as file:
            digest.update(file.read())
    return digest.hexdigest()[:12]


GUEST_FILES = ("systemd-link", "corvane-link.service")


# A card or package folder handed out this recently may be about to be used by another run.
IN_USE_SECONDS = 3600


def unused(path):
    return time.time() - os.path.getmtime(path) > IN_USE_SECONDS


def board_packages(guest, names, cards):
    """The folder of the packages added to a board's root and all they depend on, downloaded
    once per release, architecture and list (the package's own build changes more often)."""
    digest = hashlib.sha256("\n".join((guest.release, guest.arch, *names)).encode())
    stem = f"systemd-packages-{guest.release}-{guest.arch}-"
    debs = os.path.join(cards, stem + digest.hexdigest()[:12])
    with steps.locked(debs + ".lock", card.LOCK_LIMIT, "the board's systemd packages"):
        if not os.path.isdir(debs):
            new = debs + ".new"
            shutil.rmtree(new, ignore_errors=True)
            os.makedirs(os.path.join(new, "partial"))
            Apt(guest.release, guest.arch).run(
                "apt-get", "-o", f"Dir::Cache::archives={new}", "install", "--download-only",
                "-y", "-q", "--no-install-recommends", *names, timeout=900)
            os.rename(new, debs)
    os.utime(debs)
    for old in glob.glob(os.path.join(glob.escape(cards), f"{stem}*")):
        if old in (debs, debs + ".lock") or not unused(old):
            continue
        if os.path.isdir(old):
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.remove(old)
    return debs


def board_card(guest, deb, work, say):
    """The SD card of a board's systemd root, made once per key in `cache-dir kernels`/raspi/;
    what its making said is kept beside it and said again."""
    base = root.make(guest.arch)
    names = [*BOARD_PACKAGES, *package_names(steps.output(["dpkg-deb", "-f", deb, "Depends"],
                                                          60))]
    cards = os.path.join(steps.cache_dir("kernels"), "raspi")
    os.makedirs(cards, exist_ok=True)
    stem = f"systemd-{guest.release}-{guest.arch}-"
    image = os.path.join(cards, f"{stem}{card_key(base, names, deb)}.img")
    with steps.locked(image + ".lock", card.LOCK_LIMIT, "the board's systemd card"):
        if not os.path.exists(image):
            notes = []
            merged = overlay(base, os.path.join(work, "card"))
            debs = board_packages(guest, names, cards)
            for package in sorted(glob.glob(os.path.join(glob.escape(debs), "*.deb"))) + [deb]:
                root._unpack_package(package, merged)

            def has_group(name):
                path = os.path.join(merged, "etc/group")
                with open(path) as file:
                    if any(line.split(":")[0] == name for line in file):
                        return True
                with open(path, "a") as file:
                    file.write(f"{name}:x:{BOARD_GROUP_ID}:\n")
                return False

            guest_files(merged, guest, notes.append, has_group,
                        "whose packages are unpacked, their maintainer scripts not run")
            size = card.card_size(*card.root_extent(merged))
            steps.run(card.mke2fs_command(merged, image + ".new", size), 600,
                      stdout=subprocess.DEVNULL)
            with open(image + ".notes", "w") as file:
                file.write("".join(f"{note}\n" for note in notes))
            os.rename(image + ".new", image)
            steps.run(["umount", "-R", os.path.dirname(merged)], 60)
    # Handed out now: a run of another checkout (another build of the package) leaves it alone.
    os.utime(image)
    for old in glob.glob(os.path.join(glob.escape(cards), f"{stem}*.img")):
        if old != image and unused(old):
            for path in (old, old + ".lock", old + ".notes"):
                if os.path.exists(path):
                    os.remove(path)
    with open(image + ".notes") as file:
        for note in file.read().splitlines():
            say(note)
    return image


def check(guest, deb_dir, verbose=False, console=None):
    deb = find_deb(deb_dir, guest.arch)
    private_mounts()
    say = lambda text: print(text, flush=True)  # noqa: E731
    work = tempfile.mkdtemp(prefix=f"{TOOL}.", dir=os.environ.get("TMPDIR", "/tmp"))
    try:
        prepared = kernel.prepare(guest.release, guest.arch)
        if guest.board.root == machines.SD_CARD:
            # The board's own modules reach the card and FUSE; its chip is the header's.
            modules, root_image = [], board_card(guest, deb, work, say)
        else:
            modules = [module for module in (fuse_module(guest, work),) if module]
            modules.append(os.path.join(prepared, "module", "corvane_gpio.ko"))
            root_image = prepare_pc_root(guest, deb, work, say)
        on_board = SystemdBoard(guest, root_image, modules, verbose)
        try:
            on_board.boot()
            say(f"booted to systemd's end of the boot in {on_board.boot_seconds:.1f} s "
                f"({on_board.guest_uptime} s of the guest's clock)")
            good = Checks(guest, on_board, say).all()
        except steps.Failure as failure:
            print(f"{TOOL}: FAILED in step '{on_board.step}': {failure}; the guest's last step: "
                  f"{on_board.last_step()}", file=sys.stderr)
            boot.show_console(on_board.work)
            return boot.HARNESS_FAILED
        finally:
            on_board.close(console)
        return 0 if good else 1
    finally:
        for layers in ("layers", "card/layers"):
            subprocess.run(["umount", "-R", os.path.join(work, layers)], check=False,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


USAGE = "usage: systemd-guest --guest G --deb-dir DIR [--verbose] [--console F]"


def main(argv):
    options = {"--guest": None, "--deb-dir": None, "--console": None, "--verbose": False}
    arguments = list(argv)
    while arguments:
        option = arguments.pop(0)
        if option == "--verbose":
            options[option] = True
        elif option in options and arguments:
            options[option] = arguments.pop(0)
        else:
            print(USAGE, file=sys.stderr)
            return 2
    if not options["--guest"] or not options["--deb-dir"]:
        print(USAGE, file=sys.stderr)
        return 2
    try:
        guest = machines.systemd_guest(options["--guest"])
    except ValueError as error:
        print(f"{TOOL}: {error}", file=sys.stderr)
        return 2
    return check(guest, options["--deb-dir"], options["--verbose"], options["--console"])
