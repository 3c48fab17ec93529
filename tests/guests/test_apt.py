"""Reading apt's answers: the machine's archive, a package's dependencies."""

import os
import unittest

from guests import apt

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")


class AptTest(unittest.TestCase):
    def test_the_archive_is_the_first_main_one_but_security(self):
        with open(os.path.join(DATA, "indextargets.txt")) as targets:
            self.assertEqual(apt.archive_uri(targets.read()), "http://mirror.example/debian/")
        self.assertIsNone(apt.archive_uri("http://mirror.example/debian/ contrib Packages\n"))

    def test_plain_dependencies_only(self):
        with open(os.path.join(DATA, "depends-headers-7.3.4+deb13-amd64.txt")) as depends:
            self.assertEqual(apt.depends(depends.read()), [
                "linux-base", "linux-base-7.3.4+deb13-amd64", "linux-headers-7.3.4+deb13-common",
                "linux-kbuild-7.3.4+deb13"])
        self.assertEqual(apt.depends("x\n |Depends: a\n    b\n  Depends: c\n"), ["c"])

    def test_release_and_architecture_are_words(self):
        for release, arch in (("../etc", "amd64"), ("bookworm", "amd 64"), ("", "arm64")):
            with self.subTest(release=release, arch=arch), self.assertRaises(apt.steps.Failure):
                apt.Apt(release, arch)


if __name__ == "__main__":
    unittest.main()
