"""The board's qemu command line and a step's script, for what a slip in them would break
silently: the console and the link on the wrong ports, the cached card written to."""

import os
import subprocess
import tempfile
import unittest
from types import SimpleNamespace

from raspi import board, cells


class QemuCommand(unittest.TestCase):
    def test_raspi3b_link_on_the_pl011_console_on_the_mini_uart_card_in_a_snapshot(self):
        prepared = SimpleNamespace(kernel="/k/kernel", dtb="/k/bcm2837-rpi-3-b.dtb")
        command = board.qemu_command(cells.MACHINES["raspi3b"], prepared, "/w/initramfs.cpio",
                                     "/c/card.img", "/w/console.log", "/w/link", "/w/qmp")
        serials = [command[at + 1] for at, word in enumerate(command) if word == "-serial"]
        self.assertEqual(serials, ["chardev:link", "file:/w/console.log"])
        self.assertIn("socket,id=link,path=/w/link", command)
        self.assertIn("if=sd,format=raw,snapshot=on,file=/c/card.img", command)
        self.assertEqual(command[command.index("-machine") + 1], "raspi3b")
        append = command[command.index("-append") + 1].split()
        self.assertIn("console=ttyS1", append)
        self.assertIn("maxcpus=1", append)


class JobScript(unittest.TestCase):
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
                    done = subprocess.run(["bash", "-c", board.job_script(command, directory)],
                                          capture_output=True, text=True)
                    self.assertEqual((done.returncode, done.stdout), (status, output))


if __name__ == "__main__":
    unittest.main()
