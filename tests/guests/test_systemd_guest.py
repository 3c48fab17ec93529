"""The systemd guest's pure parts, for what a slip in them would hide: a setting of the unit left
unproven, a complaint of systemd's passed over, a drop-in that changes more than the chip, the
root's packages misread from the package's Depends."""

import unittest

from guests import machines, systemd_guest, sysfs_check

UNIT_AND_DROPIN = """# /lib/systemd/system/corvane-bridge.service
[Unit]
Description=Sysfs GPIO files
Documentation=man:corvane-bridge(1)
ConditionPathIsDirectory=/sys/class/gpio

[Service]
# A comment = with an equals sign
ExecStart=/usr/bin/corvane-bridge --gpio-group gpio /sys/class/gpio
NoNewPrivileges=yes
DeviceAllow=/dev/fuse rw
DeviceAllow=char-gpiochip rw
RestartSec=5

[Install]
WantedBy=multi-user.target

# /etc/systemd/system/corvane-bridge.service.d/chip.conf
[Service]
ExecStart=
ExecStart=/usr/bin/corvane-bridge --gpio-group gpio --chip corvane-gpio /sys/class/gpio
"""


class UnitTest(unittest.TestCase):
    def test_every_setting_of_the_unit_and_its_drop_ins_is_asked_of_systemd_once(self):
        settings = systemd_guest.unit_settings(UNIT_AND_DROPIN)
        self.assertIn(("Service", "DeviceAllow", "char-gpiochip rw"), settings)
        self.assertIn(("Install", "WantedBy", "multi-user.target"), settings)
        self.assertNotIn("A comment", [key for _, key, _ in settings])
        self.assertEqual(systemd_guest.shown_properties(settings),
                         ["ConditionResult", "ExecStart", "NoNewPrivileges", "DeviceAllow",
                          "RestartUSec"])

    def test_complaints_about_the_unit_are_found_and_other_lines_are_not(self):
        journal = "\n".join([
            "[ 1.0] vm systemd[1]: /lib/systemd/system/corvane-bridge.service:12: Unknown key "
            "name 'ProtectSystm' in section 'Service', ignoring.",
            "[ 1.1] vm systemd[1]: corvane-bridge.service: SystemCallFilter= not supported",
            "[ 1.2] vm systemd[1]: Started corvane-bridge.service - Sysfs GPIO files.",
            "[ 1.3] vm systemd[1]: other.service: Unknown key name 'x', ignoring.",
        ])
        self.assertEqual(len(systemd_guest.complaints(journal)), 2)

    def test_the_drop_in_changes_only_the_chip(self):
        for start, expected in (
                ("/usr/bin/corvane-bridge --gpio-group gpio /sys/class/gpio",
                 "/usr/bin/corvane-bridge --gpio-group gpio --chip corvane-gpio /sys/class/gpio"),
                ("/usr/bin/corvane-bridge --chip gpiochip0 /sys/class/gpio",
                 "/usr/bin/corvane-bridge --chip corvane-gpio /sys/class/gpio")):
            with self.subTest(start):
                text = systemd_guest.chip_dropin(start, "corvane-gpio")
                self.assertEqual(
                    [value for _, key, value in systemd_guest.unit_settings(text)],
                    ["", expected])


class ProbeTest(unittest.TestCase):
    SETTINGS = systemd_guest.unit_settings("""[Service]
NoNewPrivileges=yes
ProtectSystem=strict
CapabilityBoundingSet=CAP_SYS_ADMIN
PrivateNetwork=yes
UMask=0077
LockPersonality=yes
DevicePolicy=closed
""")

    def test_each_setting_with_a_probe_is_probed_once(self):
        script = systemd_guest.probe_script(self.SETTINGS)
        self.assertEqual(sorted(line.split()[2] for line in script.splitlines()
                                if line.startswith("echo probe ")),
                         ["CapabilityBoundingSet", "LockPersonality", "NoNewPrivileges",
                          "PrivateNetwork", "ProtectSystem", "UMask"])

    def test_a_setting_not_at_work_in_the_daemon_is_not_proven(self):
        for line, proven in (
                ("NoNewPrivileges 1", True), ("NoNewPrivileges 0", False),
                ("ProtectSystem none:none:ro,relatime", True),
                ("ProtectSystem none:none:rw,relatime", False),
                ("CapabilityBoundingSet 0000000000200000:000001ffffffffff", True),
                ("CapabilityBoundingSet 000001ffffffffff:000001ffffffffff", False),
                ("PrivateNetwork own", True), ("PrivateNetwork shared", False),
                ("UMask 0077", True), ("UMask 0022", False),
                ("LockPersonality 2", True), ("LockPersonality 0", False),
                ("DevicePolicy closed", None), ("RestrictRealtime 2", None)):
            with self.subTest(line):
                verdicts = systemd_guest.probe_verdicts(self.SETTINGS, [line])
                self.assertEqual([verdict[3] for verdict in verdicts],
                                 [] if proven is None else [proven])


class ScriptTest(unittest.TestCase):
    def test_package_names_from_depends(self):
        self.assertEqual(systemd_guest.package_names(
            "libatk1.0-0t64 (>= 1.12.4), libc6 (>= 2.38), libfuse3-4 (>= 3.17.2) | fuse3, "
            "libstdc++6:any (>= 13), libc6"), ["libatk1.0-0t64", "libc6", "libfuse3-4",
                                               "libstdc++6"])

    def test_each_write_of_the_sequence_runs_in_a_shell_of_its_own_then_its_probe(self):
        writes = sysfs_check.writes(0)[:-1]
        script = systemd_guest.sequence_script(writes, lambda index: f"probe {index}")
        lines = script.splitlines()
        self.assertEqual(len(lines), len(writes))
        self.assertIn("$(bash -c 'printf %s 17 > /sys/class/gpio/export' 2>&1)", lines[0])
        self.assertTrue(lines[4].endswith("; probe 4"))

    def test_the_chip_modules_masks_give_the_pin(self):
        line = 1 << 17
        self.assertEqual(systemd_guest.module_pin_state("0x00000000 0x00000000"), "input")
        self.assertEqual(systemd_guest.module_pin_state(f"{line:#010x} {line:#010x}"),
                         "output, high")
        self.assertEqual(systemd_guest.module_pin_state(f"{line:#010x} 0x000001ff"),
                         "output, low")
        self.assertIsNone(systemd_guest.module_pin_state(""))

    def test_parse_groups_lines_by_kind(self):
        self.assertEqual(systemd_guest.parse("stopped 0 0.42 success inactive\nmounts 0\n"
                                             "mounts 1\nfilesystem sysfs\n"),
                         {"stopped": ["0 0.42 success inactive"], "mounts": ["0", "1"],
                          "filesystem": ["sysfs"]})


class QemuCommandTest(unittest.TestCase):
    def command(self, name, root_image):
        guest = machines.systemd_guest(name)
        return systemd_guest.SystemdBoard(guest, root_image, [])._qemu_command(
            "/k", "/w/initramfs.cpio", root_image, "/w/console.log", "/w/link", "/w/qmp")

    def test_the_pc_root_is_a_writable_share_the_link_on_the_second_port(self):
        command = self.command("pc_trixie", "/w/layers/merged")
        self.assertEqual([command[at + 1] for at, word in enumerate(command) if word == "-serial"],
                         ["file:/w/console.log", "chardev:link"])
        fsdev = command[command.index("-fsdev") + 1]
        self.assertTrue(fsdev.startswith("local,id=root,path=/w/layers/merged,"), fsdev)
        self.assertNotIn("readonly", fsdev)
        self.assertIn("virtio-9p-pci,fsdev=root,mount_tag=root", command)
        self.assertTrue(command[command.index("-append") + 1].endswith(" systemd.firstboot=off"))

    def test_the_board_boots_its_card_in_a_snapshot_with_the_same_kernel_options(self):
        command = self.command("raspi3b_bookworm", "/c/card.img")
        self.assertIn("if=sd,format=raw,snapshot=on,file=/c/card.img", command)
        self.assertNotIn("-fsdev", command)
        append = command[command.index("-append") + 1]
        self.assertIn("console=ttyS1", append)
        self.assertTrue(append.endswith(" systemd.firstboot=off"))


class TableTest(unittest.TestCase):
    def test_guests_name_machines_with_a_link_and_a_chip_where_they_lack_a_header(self):
        names = [guest.name for guest in machines.SYSTEMD_GUESTS]
        self.assertEqual(len(names), len(set(names)))
        self.assertTrue(any(guest.board.root == machines.SD_CARD
                            for guest in machines.SYSTEMD_GUESTS))
        for guest in machines.SYSTEMD_GUESTS:
            with self.subTest(guest.name):
                self.assertIsNotNone(guest.board.link)
                self.assertEqual(guest.chip is None, guest.board.header_label is not None)
        self.assertEqual(machines.systemd_guest("pc_trixie").arch, "amd64")
        with self.assertRaisesRegex(ValueError, "pc_bookworm"):
            machines.systemd_guest("pc_sid")


if __name__ == "__main__":
    unittest.main()
