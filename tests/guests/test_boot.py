"""The guest's boot: its command line from the options, qemu's from the machine, the job the
guest's shell runs, and what the console says of how far the guest got."""

import dataclasses
import os
import shutil
import subprocess
import tempfile
import unittest

from guests import boot, machines, steps

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")


class OptionsTest(unittest.TestCase):
    def test_options_and_the_command(self):
        options = boot.Options(["--release", "trixie", "--arch", "arm64", "--timeout", "30",
                                "--env", "A=b c", "--module-option", "hold=17", "--module-option",
                                "base=512", "--writable", "/", "--verbose", "--", "sh", "-c",
                                "echo --arch"])
        self.assertEqual((options.release, options.arch, options.timeout, options.memory),
                         ("trixie", "arm64", 30, 1024))
        self.assertEqual(options.module_options, ["hold=17", "base=512"])
        self.assertEqual(options.env, ["A=b c"])
        self.assertEqual(options.writable, ["/"])
        self.assertTrue(options.verbose)
        self.assertEqual(options.command, ["sh", "-c", "echo --arch"])

    def test_usage_errors(self):
        for argv in ([], ["--"], ["true"], ["--timeout", "soon", "--", "true"],
                     ["--arch", "mips", "--", "true"], ["--writable", "/no/such/dir", "--", "true"],
                     ["--release"], ["--bogus", "--", "true"]):
            with self.subTest(argv=argv), self.assertRaises(boot.Usage):
                boot.Options(argv)


class JobTest(unittest.TestCase):
    def test_the_job_keeps_every_word_as_it_was(self):
        with tempfile.TemporaryDirectory(prefix="a b & c:d '") as folder:
            script = boot.job_script(folder, ["PROBE=x 'y' $z"],
                                     ["sh", "-c", 'printf "%s|" "$PWD" "$PROBE" "$@"', "sh",
                                      "*", "$HOME", "two words"])
            result = subprocess.run(["bash", "-c", script], stdout=subprocess.PIPE, text=True,
                                    check=True)
            self.assertEqual(result.stdout, f"{folder}|x 'y' $z|*|$HOME|two words|")

    def test_a_missing_folder_ends_the_job_as_the_harness_failing(self):
        script = boot.job_script("/no/such/folder", [], ["true"])
        self.assertEqual(subprocess.run(["bash", "-c", script], stderr=subprocess.DEVNULL)
                         .returncode, 125)


class QemuCommandTest(unittest.TestCase):
    options = boot.Options(["--memory", "256", "--cpus", "2", "--", "true"])

    def command(self, machine, shares=()):
        return boot.qemu_command(machine, "/cache/k", "/scratch/initramfs.cpio",
                                 "/scratch/console.log",
                                 self.options, "/", list(shares))

    @staticmethod
    def value(command, option):
        return [command[i + 1] for i, word in enumerate(command) if word == option]

    def test_every_machine_with_the_shared_root_boots_its_kernel_with_its_console(self):
        for machine in machines.MACHINES.values():
            if machine.root != machines.SHARED_ROOT:
                continue
            with self.subTest(machine.name):
                command = self.command(machine, [("results", "/scratch/share", False)])
                self.assertEqual(command[0], machine.architecture.qemu_system)
                self.assertEqual(command[1:1 + len(machine.options)], list(machine.options))
                self.assertEqual(self.value(command, "-serial"), ["file:/scratch/console.log"])
                self.assertIn(f"console={machine.console}", self.value(command, "-append")[0])
                self.assertEqual(self.value(command, "-kernel"), ["/cache/k/kernel"])
                self.assertEqual((self.value(command, "-m"), self.value(command, "-smp")),
                                 (["256"], ["2"]))
                self.assertEqual(self.value(command, "-fsdev"), [
                    "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
                    "local,id=results,path=/scratch/share,security_model=none"])
                self.assertIn("virtio-9p-pci,fsdev=results,mount_tag=results",
                              self.value(command, "-device"))

    def test_a_board_with_its_console_on_a_later_port_and_a_device_tree(self):
        board = dataclasses.replace(machines.MACHINES["virt-arm64"], name="board",
                                    console="ttyS1", console_serial=1, dtb="broadcom/board.dtb",
                                    kernel_options=("clk_ignore_unused",))
        command = self.command(board)
        self.assertEqual(self.value(command, "-serial"), ["null", "file:/scratch/console.log"])
        self.assertEqual(self.value(command, "-dtb"), ["/cache/k/dtbs/board.dtb"])
        self.assertEqual(self.value(command, "-append"),
                         ["console=ttyS1 panic=-1 quiet clk_ignore_unused"])

    def test_a_share_with_a_comma_is_refused(self):
        with self.assertRaisesRegex(steps.Failure, "cannot share a path with a comma"):
            self.command(machines.MACHINES["pc"], [("writable0", "/srv/a,b", False)])


class InitramfsTest(unittest.TestCase):
    # The package's own build runs the unit tests too, in a root without the kernel suite's tools.
    @unittest.skipUnless(shutil.which("cpio"), "cpio is missing (scripts/install-packages kernel)")
    def test_each_machine_takes_the_modules_of_its_own_order(self):
        with tempfile.TemporaryDirectory() as scratch:
            prepared = os.path.join(scratch, "prepared")
            os.makedirs(os.path.join(prepared, "modules"))
            for name, text in (("busybox", "sh"), ("init", "init"), ("modules/order", "9p\n"),
                               ("modules/order-raspi3b", "crc16\next4\n"),
                               ("modules/9p.ko", "a"), ("modules/crc16.ko", "b"),
                               ("modules/ext4.ko", "c")):
                with open(os.path.join(prepared, name), "w") as file:
                    file.write(text)
            for machine, order, modules in (("virt-arm64", "9p\n", ["9p.ko"]),
                                            ("raspi3b", "crc16\next4\n", ["crc16.ko", "ext4.ko"])):
                with self.subTest(machine):
                    work = os.path.join(scratch, machine)
                    os.mkdir(work)
                    tree = boot.initramfs_tree(work, prepared, machines.MACHINES[machine],
                                               os.path.join(prepared, "init"))
                    with open(os.path.join(tree, "lib/modules/order")) as file:
                        self.assertEqual(file.read(), order)
                    self.assertEqual(sorted(os.listdir(os.path.join(tree, "lib/modules"))),
                                     modules + ["order"])
                    archive = boot.pack(tree, os.path.join(work, "initramfs.cpio"))
                    with open(archive, "rb") as packed:
                        listing = subprocess.run(["cpio", "-it", "--quiet"], stdin=packed,
                                                 stdout=subprocess.PIPE, text=True, check=True)
                    self.assertLessEqual({"init", "bin/busybox", "lib/modules/order",
                                          *(f"lib/modules/{name}" for name in modules)},
                                         set(listing.stdout.split()))


class ConsoleTest(unittest.TestCase):
    def test_the_last_step_the_guest_reached(self):
        for name, step in (("console-done.log", "done, status 0"),
                           ("console-insmod-failed.log", "FAILED: insmod corvane_gpio base=abc"),
                           ("console-no-init.log", None)):
            with self.subTest(name), open(os.path.join(DATA, name), newline="") as console:
                self.assertEqual(boot.last_step(console.read()), step)
        self.assertEqual(boot.last_step("guest: run the command\r\n[ 9.1] oops\r\n"),
                         "run the command")


if __name__ == "__main__":
    unittest.main()
