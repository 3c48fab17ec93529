"""The table of the boards' machines, and the files outside it that state its facts too: the
cross builds' toolchain files and the foreign caches' filler, which runs in roots with no Python."""

import os
import re
import unittest

from guests import machines, root, steps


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
                      "edge-read-on no-irq:no_irq=17 | sysfs program-sequence "
                      "held-elsewhere:hold=17 input-value release-kept:keep_outputs=1 edge "
                      "edge-read-on no-irq:no_irq=17", lines)
        self.assertIn("trixie_amd64 trixie amd64 normal-run - sysfs program-sequence "
                      "held-elsewhere:hold=17 input-value release-kept:keep_outputs=1 edge "
                      "edge-read-on no-irq:no_irq=17 |", lines)
        self.assertIn("raspi3b_trixie trixie arm64 - sysfs,bridge |", lines)
        self.assertIn("raspi3b_bookworm bookworm arm64 - sysfs,bridge,program |", lines)
        self.assertIn("raspi3b_trixie_persist trixie arm64 - bridge |", lines)
        # A cell on another machine than its architecture's default is named by the machine.
        self.assertEqual(machines.Cell("trixie", "virt-armhf").name, "trixie_armhf")
        self.assertEqual(machines.Cell("trixie-backports", "raspi3b").name,
                         "raspi3b_trixie_backports")
        self.assertEqual(machines.Cell("trixie", "pc").arch, "amd64")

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


if __name__ == "__main__":
    unittest.main()
