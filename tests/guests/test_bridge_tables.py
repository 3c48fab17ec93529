"""The bridge's tables in a guest: the arguments, the kernel's FUSE module found and kept, and the
two runs' answers compared."""

import lzma
import os
import subprocess
import tempfile
import unittest
from unittest import mock

from guests import bridge_tables, steps


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(text, bytes) else "w") as file:
        file.write(text)


class ArgumentsTest(unittest.TestCase):
    def test_each_table_takes_the_module_options_before_it(self):
        options = bridge_tables.parse(["--release", "trixie", "--prober", "p", "--bridge", "b",
                                       "--work", "w", "sysfs.table", "--with", "hold=17",
                                       "--with", "base=512", "held.table", "last.table"])
        self.assertEqual((options["release"], options["arch"]), ("trixie", "amd64"))
        self.assertEqual(options["tables"],
                         [("", os.path.abspath("sysfs.table")),
                          (" hold=17 base=512", os.path.abspath("held.table")),
                          ("", os.path.abspath("last.table"))])
        self.assertTrue(bridge_tables.parse(["--arch", "arm64", "--prepare", "--work", "w"])
                        ["prepare"])
        for argv in (["--prober", "p", "--bridge", "b", "--work", "w"],  # no table
                     ["--prober", "p", "--work", "w", "t.table"],  # no bridge
                     ["--prepare"], ["--work"], ["--prepare", "--work", "w", "--fast"]):
            with self.subTest(argv), self.assertRaises(bridge_tables.Usage):
                bridge_tables.parse(argv)


class FuseModuleTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name
        self.prepared = os.path.join(self.folder, "bookworm-amd64", "6.1.0-50")
        cache = mock.patch.dict(os.environ, {"CORVANE_CACHE": os.path.join(self.folder, "cache")})
        cache.start()
        self.addCleanup(cache.stop)

    def test_the_package_that_holds_the_modules(self):
        def has(*names):
            return lambda name: name in names
        name = "7.3.4+deb13-amd64"
        self.assertEqual(bridge_tables.fuse_packages(name, has(
            f"linux-binary-unsigned-{name}", f"linux-image-{name}-unsigned")),
            [f"linux-modules-{name}"])
        self.assertEqual(bridge_tables.fuse_packages("6.1.0-50-amd64", has(
            "linux-image-6.1.0-50-amd64-unsigned")), ["linux-image-6.1.0-50-amd64-unsigned"])
        self.assertEqual(bridge_tables.fuse_packages("6.1.0-50-armmp", has()),
                         ["linux-image-6.1.0-50-armmp"])

    def test_found_in_an_unpacked_package(self):
        self.assertIsNone(bridge_tables.found_fuse_module(self.folder))
        module = os.path.join(self.folder, "usr/lib/modules/6.12.117+deb13-arm64",
                              "kernel/fs/fuse/fuse.ko.xz")
        write(module, b"")
        write(os.path.join(self.folder, "usr/lib/modules/6.12.117+deb13-arm64",
                           "kernel/fs/fuse/cuse.ko.xz"), b"")
        self.assertEqual(bridge_tables.found_fuse_module(self.folder), module)

    def test_only_the_module_unpacked_from_a_real_package(self):
        tree = os.path.join(self.folder, "tree")
        write(os.path.join(tree, "DEBIAN/control"), "Package: linux-image-test\nVersion: 1\n"
              "Architecture: all\nMaintainer: nobody <nobody@localhost>\nDescription: a test\n")
        modules = os.path.join(tree, "usr/lib/modules/6.1.0-50-amd64/kernel")
        write(os.path.join(modules, "fs/fuse/fuse.ko"), b"\x7fELF fuse")
        write(os.path.join(modules, "fs/ext4/ext4.ko"), b"\x7fELF ext4")
        deb = os.path.join(self.folder, "test.deb")
        steps.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "-b", tree, deb], 60,
                  stdout=subprocess.DEVNULL)
        into = os.path.join(self.folder, "into")
        os.mkdir(into)
        bridge_tables.unpack_fuse_module(deb, into)
        found = [os.path.relpath(os.path.join(folder, name), into)
                 for folder, _, names in os.walk(into) for name in names]
        self.assertEqual(found, ["usr/lib/modules/6.1.0-50-amd64/kernel/fs/fuse/fuse.ko"])

    def test_none_where_built_in_and_the_kept_one_once_taken(self):
        write(os.path.join(self.prepared, "config"), "CONFIG_GPIO_SYSFS=y\nCONFIG_FUSE_FS=y\n")
        self.assertIsNone(bridge_tables.fuse_module("trixie-backports", "amd64", self.prepared))
        write(os.path.join(self.prepared, "config"), "CONFIG_FUSE_FS=m\n")
        kept = os.path.join(steps.cache_dir("kernels"), "bridge-fuse",
                            "bookworm-amd64-6.1.0-50-amd64.ko")
        write(kept, b"\x7fELF fuse")
        # Nothing is looked up or downloaded once it is kept.
        with mock.patch.object(bridge_tables, "Apt", side_effect=AssertionError("apt asked")):
            self.assertEqual(bridge_tables.fuse_module("bookworm", "amd64", self.prepared), kept)

    def test_taken_from_the_kernels_package_uncompressed(self):
        write(os.path.join(self.prepared, "config"), "CONFIG_FUSE_FS=m\n")

        downloads = []

        class Apt:
            def __init__(self, release, arch):
                pass

            def run(self, tool, *args, timeout, cwd=None, check=True):
                if tool == "apt-cache":
                    return mock.Mock(returncode=0 if args[-1].endswith("-unsigned") else 100)
                downloads.append(args[-1])
                write(os.path.join(cwd, f"{args[-1]}.deb"), b"")
                return mock.Mock(returncode=0)

        def unpack(deb, into):
            write(os.path.join(into, "lib/modules/6.1.0-50-amd64/kernel/fs/fuse/fuse.ko.xz"),
                  lzma.compress(b"\x7fELF fuse"))

        with mock.patch.object(bridge_tables, "Apt", Apt), \
                mock.patch.object(bridge_tables, "unpack_fuse_module", unpack):
            kept = bridge_tables.fuse_module("bookworm", "amd64", self.prepared)
        self.assertEqual(downloads, ["linux-image-6.1.0-50-amd64-unsigned"])
        with open(kept, "rb") as file:
            self.assertEqual(file.read(), b"\x7fELF fuse")
        self.assertEqual(os.listdir(os.path.dirname(kept)), [os.path.basename(kept)])
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o644)


class CompareTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.work = scratch.name

    def side(self, index, title, kernel, bridge, statuses=("0", "0")):
        write(os.path.join(self.work, f"{index}.title"), f"{title}\n")
        for side, answers, status in zip(bridge_tables.SIDES, (kernel, bridge), statuses):
            write(os.path.join(self.work, f"{index}.{side}"), answers)
            write(os.path.join(self.work, f"{index}.{side}-status"), f"{status}\n")

    def test_the_same_answers_shown_once(self):
        answer = "write export 17: 2\n"
        self.side(1, "sysfs.table on 6.1.0-50-amd64", answer, answer)
        self.side(2, "held-elsewhere.table, chip loaded with hold=17", "a\n", "a\n")
        self.assertEqual(bridge_tables.compare(self.work), ([
            "== sysfs.table on 6.1.0-50-amd64", "write export 17: 2",
            "== held-elsewhere.table, chip loaded with hold=17", "a"], True))

    def test_a_difference_or_a_failed_side_fails(self):
        for index in range(1, 11):
            self.side(index, f"t{index}", "same\n", "same\n")
        self.side(10, "t10", "same\nkernel\n", "same\nbridge\n", statuses=("0", "1"))
        lines, good = bridge_tables.compare(self.work)
        self.assertFalse(good)
        self.assertEqual(lines[lines.index("== t10"):], [
            "== t10", "--- kernel", "+++ bridge", "@@ -1,2 +1,2 @@", " same", "-kernel",
            "+bridge", "== the bridge's answers differ from the table"])
        # In the tables' order, the tenth after the ninth.
        self.assertEqual(lines[lines.index("== t9") + 2], "== t10")


if __name__ == "__main__":
    unittest.main()
