"""The kernel's preparation from stored inputs: apt's answers, modules.dep, kernel images, the
headers' Makefile."""

import gzip
import lzma
import os
import tempfile
import unittest

from guests import kernel, steps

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

    def test_a_module_neither_there_nor_built_in_fails(self):
        with self.assertRaisesRegex(steps.Failure, "module mmc_block is neither"):
            kernel.load_order(data("modules.dep-6.1.0-50-amd64"), "", ("9p", "mmc-block"))

    def test_names_as_the_kernel_spells_them(self):
        for path, name in (("kernel/net/9p/9pnet_virtio.ko.xz", "9pnet_virtio"),
                           ("kernel/drivers/mmc/host/sdhci-iproc.ko.zst", "sdhci_iproc"),
                           ("kernel/fs/9p/9p.ko", "9p")):
            self.assertEqual(kernel.module_name(path), name)


class ReadyTest(unittest.TestCase):
    def test_a_folder_is_ready_with_the_modules_now_wanted(self):
        share = ("virtio_pci", "9pnet_virtio", "9p")
        with tempfile.TemporaryDirectory() as folder:
            self.assertFalse(kernel.is_ready(folder, share), "no ready stamp")
            with open(os.path.join(folder, "ready"), "w") as ready:
                ready.write("6.1.0-50\n")
            # Folders of earlier runs keep no list: theirs is the 9p share's.
            self.assertTrue(kernel.is_ready(folder, share))
            self.assertFalse(kernel.is_ready(folder, share + ("mmc_block",)))
            os.mkdir(os.path.join(folder, "modules"))
            with open(os.path.join(folder, "modules", "wanted"), "w") as wanted:
                wanted.write("\n".join(share + ("mmc_block",)) + "\n")
            self.assertTrue(kernel.is_ready(folder, share + ("mmc_block",)))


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
