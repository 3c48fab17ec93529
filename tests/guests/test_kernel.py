"""The kernel's preparation from stored inputs: apt's answers, modules.dep, kernel images, the
headers' Makefile."""

import dataclasses
import gzip
import lzma
import os
import tempfile
import unittest

from guests import kernel, machines, steps, test_fdt

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")


def data(name):
    with open(os.path.join(DATA, name)) as file:
        return file.read()


class AbiTest(unittest.TestCase):
    def test_the_meta_package_names_the_maintained_abi(self):
        for name, flavour, abi in (
                ("depends-meta-bookworm-amd64.txt", "amd64", "6.1.0-50"),
                # 7.x's meta-package depends on linux-base-amd64 first.
                ("depends-meta-trixie-backports-amd64.txt", "amd64", "7.3.4+deb13"),
                ("depends-meta-bookworm-amd64.txt", "arm64", None)):
            with self.subTest(name=name, flavour=flavour):
                self.assertEqual(kernel.abi_of_meta(data(name), flavour), abi)

    def test_the_newest_abi_is_not_cloud_realtime_or_a_meta_package(self):
        names = data("pkgnames-bookworm-amd64.txt")
        self.assertEqual(kernel.newest_abi(names, "amd64"), "6.1.0-50")
        # Numbers compare by value: 50 is newer than 9.
        names = ("linux-headers-6.1.0-9-amd64 linux-headers-6.1.0-50-amd64 "
                 "linux-headers-6.1.0-50-rt-amd64")
        self.assertEqual(kernel.newest_abi(names, "amd64"), "6.1.0-50")
        self.assertIsNone(kernel.newest_abi("linux-headers-amd64 linux-headers-rt-amd64", "amd64"))

    def test_headers_bring_their_common_part_and_the_kbuild_package(self):
        for name, release_name, common, kbuild in (
                ("depends-headers-6.1.0-50-amd64.txt", "6.1.0-50-amd64",
                 "linux-headers-6.1.0-50-common", "linux-kbuild-6.1"),
                ("depends-headers-7.3.4+deb13-amd64.txt", "7.3.4+deb13-amd64",
                 "linux-headers-7.3.4+deb13-common", "linux-kbuild-7.3.4+deb13")):
            with self.subTest(name=name):
                headers, found = kernel.header_packages(release_name, data(name))
                self.assertEqual(headers, [f"linux-headers-{release_name}", common])
                self.assertEqual(found, kbuild)
        with self.assertRaisesRegex(steps.Failure, "names no linux-kbuild"):
            kernel.header_packages("6.1.0-50-amd64", "linux-headers-6.1.0-50-amd64\n")

    def test_image_packages_by_what_the_archive_has(self):
        for present, images in (
                ({"linux-binary-unsigned-7.3-amd64"},
                 ["linux-binary-unsigned-7.3-amd64", "linux-base-7.3-amd64",
                  "linux-modules-7.3-amd64"]),
                ({"linux-image-7.3-amd64-unsigned"}, ["linux-image-7.3-amd64-unsigned"]),
                (set(), ["linux-image-7.3-amd64"])):
            with self.subTest(present=present):
                self.assertEqual(kernel.image_packages("7.3-amd64", present.__contains__), images)


ELF = b"\x7fELF\x02\x01\x01" + bytes(range(256)) * 8


class PayloadTest(unittest.TestCase):
    def test_the_elf_kernel_is_cut_out_of_its_compressed_image(self):
        setup = b"MZ\x00\x00 boot sector and setup code " * 20
        for name, stream in (("xz", lzma.compress(ELF)), ("gzip", gzip.compress(ELF))):
            with self.subTest(name):
                # A chance copy of the magic before the payload, and data after it.
                image = setup + stream[:6] + b"not a stream" + setup + stream + b"\x00trailer" * 9
                self.assertEqual(kernel.elf_payload(image), ELF)

    def test_a_payload_that_is_not_elf_is_none(self):
        self.assertIsNone(kernel.elf_payload(b"setup" + lzma.compress(b"not a kernel")))
        self.assertIsNone(kernel.elf_payload(b"setup with no stream at all"))


class LoadOrderTest(unittest.TestCase):
    def assert_each_after_what_it_needs(self, order, dep_text):
        needs = {kernel.module_name(line.split(":")[0]):
                 [kernel.module_name(p) for p in line.split(":")[1].split()]
                 for line in dep_text.splitlines()}
        names = [name for name, _ in order]
        self.assertEqual(len(names), len(set(names)))
        for position, name in enumerate(names):
            for dependency in needs[name]:
                self.assertIn(dependency, names[:position], f"{name} needs {dependency} first")

    def test_modules_of_the_9p_share_in_load_order(self):
        for release, wanted in (
                ("6.1.0-50-amd64", {"virtio_ring", "virtio_pci_modern_dev", "virtio_pci_legacy_dev",
                                    "virtio", "virtio_pci", "9pnet", "9pnet_virtio", "netfs",
                                    "fscache", "9p"}),
                # virtio_pci is built into the arm64 kernel.
                ("6.12.117+deb13-arm64", {"netfs", "9pnet", "9pnet_virtio", "9p"})):
            with self.subTest(release):
                dep = data(f"modules.dep-{release}")
                order = kernel.load_order(dep, data(f"modules.builtin-{release}"),
                                          ("virtio_pci", "9pnet_virtio", "9p"))
                self.assertEqual({name for name, _ in order}, wanted)
                self.assert_each_after_what_it_needs(order, dep)
                self.assertIn(("9p", "kernel/fs/9p/9p.ko" + (".xz" if "deb13" in release else "")),
                              order)

    def test_the_raspi3b_modules_reach_the_sd_cards_ext4_and_fuse(self):
        # FUSE is a module on 6.1 and built into 6.12.
        for release, fuse in (("6.1.0-50-arm64", {"fuse"}), ("6.12.117+deb13-arm64", set())):
            with self.subTest(release):
                dep = data(f"modules.dep-{release}")
                order = kernel.load_order(dep, data(f"modules.builtin-{release}"),
                                          machines.MACHINES["raspi3b"].initramfs_modules)
                self.assertEqual({name for name, _ in order}, {
                    "bcm2835", "ext4", "crc32c_generic", "crc16", "mbcache", "jbd2"} | fuse)
                self.assert_each_after_what_it_needs(order, dep)

    def test_a_built_in_module_needs_no_file_and_one_neither_there_nor_built_in_fails(self):
        dep, builtin = data("modules.dep-6.1.0-50-arm64"), data("modules.builtin-6.1.0-50-arm64")
        self.assertEqual(kernel.load_order(dep, builtin, ["mmc_block", "mmc-core"]), [])
        with self.assertRaisesRegex(steps.Failure, "module mmc_block is neither"):
            kernel.load_order(data("modules.dep-6.1.0-50-amd64"), "", ("9p", "mmc-block"))

    def test_wanted_names_and_files_with_dashes_are_the_kernels_names(self):
        host = "kernel/drivers/mmc/host"
        dep = f"{host}/sdhci-iproc.ko.xz: {host}/sdhci-pltfm.ko.xz\n{host}/sdhci-pltfm.ko.xz:\n"
        self.assertEqual(kernel.load_order(dep, "", ["sdhci-iproc"]), [
            ("sdhci_pltfm", f"{host}/sdhci-pltfm.ko.xz"),
            ("sdhci_iproc", f"{host}/sdhci-iproc.ko.xz")])

    def test_of_two_names_the_first_the_kernel_has_is_loaded(self):
        renamed = "kernel/crypto/crc32c-cryptoapi.ko.xz:\n"
        for dep, builtin, loaded in (
                ("kernel/crypto/crc32c_generic.ko.xz:\n" + renamed, "", "crc32c_generic"),
                (renamed, "", "crc32c_cryptoapi"),
                ("", "kernel/crypto/crc32c_generic.ko\n", None)):
            with self.subTest(loaded=loaded):
                order = kernel.load_order(dep, builtin, ["crc32c_generic|crc32c-cryptoapi"])
                self.assertEqual([name for name, _ in order], [loaded] if loaded else [])
        with self.assertRaisesRegex(steps.Failure, "module crc32c_generic is neither"):
            kernel.load_order("", "", ["crc32c_generic|crc32c_cryptoapi"])

    def test_names_as_the_kernel_spells_them(self):
        for path, name in (("kernel/net/9p/9pnet_virtio.ko.xz", "9pnet_virtio"),
                           ("kernel/drivers/mmc/host/sdhci-iproc.ko.zst", "sdhci_iproc"),
                           ("kernel/fs/9p/9p.ko", "9p")):
            self.assertEqual(kernel.module_name(path), name)


class ReadyTest(unittest.TestCase):
    @staticmethod
    def write(folder, name, text):
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w") as file:
            file.write(text)

    def test_a_folder_is_ready_with_the_modules_now_wanted(self):
        pc = [machines.MACHINES["pc"]]
        with tempfile.TemporaryDirectory() as folder:
            self.assertFalse(kernel.is_ready(folder, pc), "no ready stamp")
            self.write(folder, "ready", "6.1.0-50\n")
            self.write(folder, "modules/order", "virtio\n")
            # Folders of earlier runs keep no list: theirs is the 9p share's.
            self.assertTrue(kernel.is_ready(folder, pc))
            board = dataclasses.replace(pc[0], initramfs_modules=("mmc_block",))
            self.assertFalse(kernel.is_ready(folder, pc + [board]))
            self.write(folder, "modules/wanted", "virtio_pci\n9pnet_virtio\n9p\nmmc_block\n")
            self.assertTrue(kernel.is_ready(folder, pc + [board]))

    def test_a_board_needs_its_own_load_order_and_its_device_tree_as_now_edited(self):
        raspi3b = machines.MACHINES["raspi3b"]
        arm64 = [machines.MACHINES["virt-arm64"], raspi3b]
        with tempfile.TemporaryDirectory() as folder:
            self.write(folder, "ready", "6.1.0-50\n")
            self.write(folder, "modules/order", "9p\n")
            self.write(folder, "modules/wanted", "\n".join(kernel.wanted_modules(arm64)) + "\n")
            self.assertFalse(kernel.is_ready(folder, arm64), "no raspi3b order")
            self.write(folder, "modules/order-raspi3b", "ext4\n")
            self.assertFalse(kernel.is_ready(folder, arm64), "no device tree")
            self.write(folder, "dtbs/bcm2837-rpi-3-b.dtb", "")
            self.assertFalse(kernel.is_ready(folder, arm64), "not known to be edited")
            self.write(folder, "dtbs/bcm2837-rpi-3-b.dtb.removed", kernel.removals_stamp(raspi3b))
            self.assertTrue(kernel.is_ready(folder, arm64))
            other = dataclasses.replace(raspi3b, dtb_removals=("/soc/serial@7e201000",))
            self.assertFalse(kernel.is_ready(folder, [machines.MACHINES["virt-arm64"], other]))

    def test_a_device_tree_without_a_node_to_take_out_fails(self):
        raspi3b = machines.MACHINES["raspi3b"]
        with self.assertRaisesRegex(steps.Failure, "has no node /soc/serial@7e201000/bluetooth"):
            kernel.without_nodes(test_fdt.build([("soc", {}, [])]), raspi3b)
        with self.assertRaisesRegex(steps.Failure, "not a flattened device tree"):
            kernel.without_nodes(b"", raspi3b)


class MakefileTest(unittest.TestCase):
    def test_installed_paths_move_under_the_cache_whatever_its_name(self):
        makefile = ("include /usr/src/linux-headers-6.1.0-50-common/Makefile\n"
                    "MAKEARGS := -C /usr/src/linux-headers-6.1.0-50-common\n"
                    "VPATH=/usr/src/x\n"
                    "# not a path: a/usr/src/b\n")
        for prefix in ("/var/cache/corvane/k", "/cache/a & b:c/\\1"):
            with self.subTest(prefix=prefix):
                self.assertEqual(kernel.rebase_makefile(makefile, prefix), (
                    f"include {prefix}/usr/src/linux-headers-6.1.0-50-common/Makefile\n"
                    f"MAKEARGS := -C {prefix}/usr/src/linux-headers-6.1.0-50-common\n"
                    f"VPATH={prefix}/usr/src/x\n"
                    "# not a path: a/usr/src/b\n"))


if __name__ == "__main__":
    unittest.main()
