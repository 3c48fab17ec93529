"""The initramfs's modules chosen from a kernel's own modules.dep and modules.builtin (stored
excerpts of Debian's arm64 kernels)."""

import os
import unittest

from raspi import cells, modules

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")


def stored(name):
    with open(os.path.join(DATA, name)) as file:
        return file.read()


class LoadOrder(unittest.TestCase):
    def test_the_raspi_modules_come_each_after_what_it_needs(self):
        for abi in ("6.1.0-50-arm64", "6.12.117+deb13-arm64"):
            with self.subTest(abi=abi):
                order = modules.load_order(stored(f"modules.dep-{abi}"),
                                           stored(f"modules.builtin-{abi}"),
                                           cells.MACHINES["raspi3b"].initramfs_modules)
                names = [name for name, _ in order]
                self.assertEqual(sorted(names), sorted(
                    {"bcm2835", "ext4", "crc32c_generic", "crc16", "mbcache", "jbd2"}))
                for before in ("crc16", "mbcache", "jbd2"):
                    self.assertLess(names.index(before), names.index("ext4"))
                self.assertTrue(all(path.startswith("kernel/") for _, path in order))

    def test_names_are_the_kernels_whatever_the_file_calls_them(self):
        host = "kernel/drivers/mmc/host"
        dep = f"{host}/sdhci-iproc.ko.xz: {host}/sdhci-pltfm.ko.xz\n{host}/sdhci-pltfm.ko.xz:\n"
        self.assertEqual(modules.load_order(dep, "", ["sdhci-iproc"]), [
            ("sdhci_pltfm", "kernel/drivers/mmc/host/sdhci-pltfm.ko.xz"),
            ("sdhci_iproc", "kernel/drivers/mmc/host/sdhci-iproc.ko.xz")])

    def test_a_built_in_module_needs_no_file_and_an_unknown_one_is_missing(self):
        dep = stored("modules.dep-6.1.0-50-arm64")
        builtin = stored("modules.builtin-6.1.0-50-arm64")
        self.assertEqual(modules.load_order(dep, builtin, ["mmc_block", "mmc_core"]), [])
        with self.assertRaisesRegex(modules.Missing, "sdhci_of_arasan"):
            modules.load_order(dep, builtin, ["bcm2835", "sdhci-of-arasan"])


if __name__ == "__main__":
    unittest.main()
