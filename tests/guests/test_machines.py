"""The table of targets, and the files outside it that state its facts too: the cross builds'
toolchain files and the foreign caches' filler, which runs in roots with no Python, the package's
rules, which a source package builds without the tests, and the desktop harness's line."""

import os
import re
import subprocess
import tempfile
import unittest

from guests import kernel, machines, root, steps


def source(*path):
    with open(os.path.join(steps.PROJECT, *path)) as file:
        return file.read()


class TableTest(unittest.TestCase):
    def test_every_cell_names_a_machine_and_tables_that_exist(self):
        names = [cell.name for cell in machines.CELLS]
        self.assertEqual(len(names), len(set(names)))
        for cell in machines.CELLS:
            with self.subTest(cell.name):
                self.assertIn(cell.machine, machines.MACHINES)
                self.assertIn(cell.program, (machines.DIFFERENTIAL, machines.NORMAL_RUN, None))
                # A board without the shared root runs its own checks, and the tables only
                # reach a guest through the shared root.
                on_board = cell.board.root == machines.SD_CARD
                self.assertEqual((bool(cell.checks), bool(cell.tables or cell.program)),
                                 (on_board, not on_board))
                if on_board:
                    self.assertIsNotNone(cell.header_base)
                    self.assertIsNotNone(cell.board.function_registers)
                # A kernel option that keeps outputs comes only with 6.12 (trixie) and later.
                if cell.keeps_outputs:
                    self.assertNotEqual(cell.release, "bookworm")
                for table in cell.tables:
                    self.assertTrue(os.path.exists(os.path.join(
                        steps.KERNEL_TESTS, "tables", f"{table}.table")), table)
        for arch, machine in machines.DEFAULT_MACHINES.items():
            self.assertEqual(machines.MACHINES[machine].arch, arch)

    def test_cells_for_cmake(self):
        lines = machines.cmake_cells().splitlines()
        self.assertEqual(len(lines), len(machines.CELLS))
        self.assertIn("bookworm_amd64 bookworm amd64 differential - sysfs program-sequence "
                      "held-elsewhere:hold=17 input-value release-kept:keep_outputs=1 edge "
                      "edge-read-on no-irq:no_irq=17 entries | sysfs program-sequence "
                      "held-elsewhere:hold=17 input-value release-kept:keep_outputs=1 edge "
                      "edge-read-on no-irq:no_irq=17 entries", lines)
        self.assertIn("trixie_amd64 trixie amd64 normal-run - sysfs program-sequence "
                      "held-elsewhere:hold=17 input-value release-kept:keep_outputs=1 edge "
                      "edge-read-on no-irq:no_irq=17 entries |", lines)
        self.assertIn("raspi3b_trixie trixie arm64 - sysfs,bridge |", lines)
        self.assertIn("raspi3b_bookworm bookworm arm64 - sysfs,bridge,program |", lines)
        self.assertIn("raspi3b_trixie_persist trixie arm64 - bridge |", lines)
        # A cell on another machine than its architecture's default is named by the machine.
        self.assertEqual(machines.Cell("trixie", "virt-armhf").name, "trixie_armhf")
        self.assertEqual(machines.Cell("trixie-backports", "raspi3b").name,
                         "raspi3b_trixie_backports")
        self.assertEqual(machines.Cell("trixie", "pc").arch, "amd64")

    def test_releases(self):
        versions = [release.version for release in machines.RELEASES.values()]
        self.assertEqual(versions, sorted(set(versions)), "the oldest first, each once")
        for release in machines.RELEASES.values():
            with self.subTest(release.name):
                # A release's cells boot its own kernels: its suite's and its backports'.
                self.assertEqual(release.kernels[0], release.name)
                for suite in release.kernels:
                    self.assertIn(suite, (release.name, f"{release.name}-backports"))
                    self.assertIs(machines.release_of(suite), release)
                self.assertRegex(release.compiler, r"^gcc-\d+$")
        self.assertEqual([cell.name for cell in machines.CELLS],
                         [cell.name for release in machines.RELEASES.values()
                          for cell in release.cells])
        with self.assertRaisesRegex(ValueError, "'sid' .*bookworm, trixie, trixie-backports"):
            machines.release_of("sid")
        # The module's build root of a newer release, named from its compiler and library suffix.
        self.assertEqual(kernel.build_root_packages(machines.RELEASES["trixie"]),
                         ("make", "gcc-14", "libc6-dev", "gcc-14-aarch64-linux-gnu", "libelf1t64",
                          "libssl3t64", "zlib1g"))

    def test_the_default_release_is_the_machines_own(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "os-release")
            for text, native in (('PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\n'
                                  'VERSION_CODENAME=trixie\n', "trixie"),
                                 ('VERSION_CODENAME="bookworm"\n', "bookworm"),
                                 ("ID=debian\n", "")):
                with self.subTest(native):
                    with open(path, "w") as file:
                        file.write(text)
                    self.assertEqual(machines.native_release(path), native)
            self.assertEqual(machines.native_release(os.path.join(folder, "none")), "")
        self.assertIn(machines.default_release(), machines.RELEASES)
        self.assertIn(machines.default_board_cell(), [cell.name for cell in machines.CELLS])

    def test_releases_and_tables_for_cmake(self):
        lines = machines.cmake_releases().splitlines()
        self.assertEqual([line.split()[:3] for line in lines],
                         [["bookworm", "12", "~deb12u1"], ["trixie", "13", "~deb13u1"]])
        self.assertLessEqual(sum(line.endswith(" 1") for line in lines), 1)
        self.assertEqual(machines.cmake_tables().splitlines(),
                         ["sysfs", "program-sequence", "held-elsewhere --held 17", "input-value",
                          "release-kept --keep-outputs", "edge", "edge-read-on"])

    def test_an_unknown_architecture_names_the_known_ones(self):
        with self.assertRaisesRegex(ValueError, "'mips' .*amd64, arm64, armhf"):
            machines.architecture("mips")
        self.assertEqual(machines.main(["mips", "triplet"]), 2)


class ElsewhereTest(unittest.TestCase):
    def board_architectures(self):
        return [arch for arch in machines.ARCHITECTURES.values() if not arch.native]

    def test_toolchain_files(self):
        for arch in self.board_architectures():
            with self.subTest(arch.name):
                text = source("cmake", "toolchains", f"{arch.triplet}.cmake")
                settings = dict(re.findall(r"^set\((\w+) (\S+)\)$", text, re.MULTILINE))
                self.assertEqual(settings, {"CMAKE_SYSTEM_PROCESSOR": arch.cpu,
                                            "CORVANE_TARGET_TRIPLET": arch.triplet,
                                            "CORVANE_TARGET_EMULATOR": arch.emulator})

    def test_foreign_caches(self):
        text = source("tests", "support", "foreign-caches")
        cases = dict(re.findall(r"^ *(\w+)\) (triplet=\S+ cpu=\S+) ;;$", text, re.MULTILINE))
        self.assertEqual(cases, {arch.name: f"triplet={arch.triplet} cpu={arch.cpu}"
                                 for arch in self.board_architectures()})
        # The same programs fill the caches as in the guests' roots.
        for program, *_ in root.CACHE_PROGRAMS:
            self.assertIn(f'"$lib/{program}"', text)

    def test_package_rules(self):
        # Debian 12's lintian asks for an init.d script, which the rules override by the version.
        text = source("debian", "rules")
        self.assertEqual(re.findall(r"findstring (~deb\d+),", text),
                         [release.package_suffix.removesuffix("u1")
                          for release in machines.RELEASES.values()
                          if release.lintian_wants_init_d])

    def test_the_package_version_of_each_release(self):
        script = os.path.join(steps.SUPPORT, "release-changelog")
        with tempfile.TemporaryDirectory() as folder:
            changelog = os.path.join(folder, "changelog")
            for release in machines.RELEASES.values():
                with self.subTest(release.name):
                    with open(changelog, "w") as file:
                        file.write("corvane (0.1.0) unstable; urgency=medium\n\n  * First.\n")
                    steps.run([script, changelog, str(release.version), release.name], 30)
                    with open(changelog) as file:
                        self.assertEqual(file.readline(), f"corvane (0.1.0{release.package_suffix})"
                                         f" {release.name}; urgency=medium\n")
            result = steps.run([script, changelog, "11", "bullseye"], 30, check=False,
                               stderr=subprocess.PIPE)
            self.assertEqual(result.returncode, 1)
            versions = "/".join(str(release.version) for release in machines.RELEASES.values())
            self.assertIn(f"made for Debian {versions} and".encode(), result.stderr)

    def test_desktop_harness_line(self):
        text = source("tools", "desktop-harness", "desktop_harness", "boards.py")
        self.assertEqual(re.findall(r"^LINE = (\d+)$", text, re.MULTILINE), [str(machines.LINE)])


if __name__ == "__main__":
    unittest.main()
