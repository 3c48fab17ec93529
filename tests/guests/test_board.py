"""The board's qemu command line, its steps' scripts and its cells, for what a slip in them would
break silently: the console and the link on the wrong ports, the cached card written to."""

import os
import subprocess
import tempfile
import unittest

from guests import board, machines


class QemuCommand(unittest.TestCase):
    def test_the_link_and_the_console_on_their_ports_the_card_in_a_snapshot(self):
        # raspi3b: the link on the PL011, the console on the mini UART; raspi4b the other way.
        # The cell's own kernel options after the machine's.
        for name, serials, console, dtb in (
                ("raspi3b_trixie_persist", ["chardev:link", "file:/w/console.log"], "ttyS1",
                 "bcm2837-rpi-3-b.dtb"),
                ("raspi4b_trixie", ["file:/w/console.log", "chardev:link"], "ttyAMA0",
                 "bcm2711-rpi-4-b.dtb")):
            with self.subTest(name):
                cell = machines.cell(name)
                command = board.qemu_command(cell, "/k", "/w/initramfs.cpio", "/c/card.img",
                                             "/w/console.log", "/w/link", "/w/qmp")
                self.assertEqual(
                    [command[at + 1] for at, word in enumerate(command) if word == "-serial"],
                    serials)
                self.assertIn("socket,id=link,path=/w/link", command)
                self.assertIn("if=sd,format=raw,snapshot=on,file=/c/card.img", command)
                self.assertEqual(command[command.index("-machine") + 1], cell.machine)
                # The machine's own -accel, the one qemu takes; nothing adds a second.
                self.assertEqual(
                    [command[at + 1] for at, word in enumerate(command) if word == "-accel"],
                    ["tcg,thread=single"])
                self.assertEqual(command[command.index("-dtb") + 1], f"/k/dtbs/{dtb}")
                append = command[command.index("-append") + 1].split()
                self.assertIn(f"console={console}", append)
                self.assertIn("maxcpus=1", append)
                self.assertEqual(machines.PERSIST_GPIO_OUTPUTS in append, cell.keeps_outputs)
                self.assertEqual(append[-len(cell.kernel_options):] if cell.kernel_options
                                 else [], list(cell.kernel_options))

    def test_another_releases_qemu_sees_the_folders_it_uses_at_their_own_paths(self):
        prefix = board.in_root("/roots/trixie", "/w", ("/k", "/c"))
        self.assertEqual(prefix[1:], ["--overlay", "--env", "TMPDIR=/w", "--bind", "/w:/w",
                                      "--bind", "/k:/k", "--bind", "/c:/c", "/roots/trixie",
                                      "--"])


class StepScript(unittest.TestCase):
    def test_words_are_quoted_text_runs_as_it_is_in_the_folder_asked_for(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder = os.path.join(scratch, "a dir")
            os.mkdir(folder)
            for command, directory, status, output in (
                    (["printf", "%s|", "a b", "$HOME", "it's"], "/", 0, "a b|$HOME|it's|"),
                    ('printf %s "$((6 * 7))"; exit 3', "/", 3, "42"),
                    ("pwd", folder, 0, folder + "\n"),
                    ("pwd", os.path.join(scratch, "none"), 125, "")):
                with self.subTest(command=command):
                    done = subprocess.run(["bash", "-c", board.step_script(command, directory)],
                                          capture_output=True, text=True)
                    self.assertEqual((done.returncode, done.stdout), (status, output))


class Reading(unittest.TestCase):
    class Monitor:
        def __init__(self, words):
            self.words = words
            self.asked = []

        def read_word(self, address):
            self.asked.append(address)
            return self.words[address]

    def test_the_lines_function_select_register_beside_the_level_register(self):
        # GPFSEL1 holds lines 10 to 19, GPFSEL0 lines 0 to 9; line 17 an output, line 4 an input.
        for cell, line, select, level, state in (
                ("raspi3b_bookworm", 17, 0x3F200004, 0x3F200034, "output, high"),
                ("raspi4b_trixie", 17, 0xFE200004, 0xFE200034, "output, high"),
                ("raspi2b_bookworm", 4, 0x3F200000, 0x3F200034, "input")):
            with self.subTest(cell):
                on_board = board.Board(machines.cell(cell), line=line)
                on_board.monitor = self.Monitor({select: 1 << 21, level: 1 << 17 | 1 << 4})
                self.assertEqual(on_board.reading().state, state)
                self.assertEqual(on_board.monitor.asked, [select, level])


class Cells(unittest.TestCase):
    def test_a_board_cell_is_one_of_the_tables_on_a_board(self):
        self.assertEqual(board.board_cell("raspi4b_trixie").name, "raspi4b_trixie")
        for name in ("bookworm_arm64", "raspi3b_sid"):
            with self.subTest(name), self.assertRaisesRegex(board.Usage, "raspi3b_bookworm"):
                board.board_cell(name)

    def test_usage(self):
        self.assertEqual(board.parse(["--cell", "raspi3b_trixie", "--step", "true", "--line",
                                      "4", "--", "echo", "a b"])["steps"],
                         ["true", ["echo", "a b"]])
        for argv in ([], ["--"], ["--line", "x", "--", "true"], ["--cell"],
                     ["--bogus", "1", "--", "true"]):
            with self.subTest(argv=argv), self.assertRaises(board.Usage):
                board.parse(argv)


if __name__ == "__main__":
    unittest.main()
