"""debian-root's request read as its root's name and form: the same as the shell's reading of it
gave, so that the roots already in the caches are found (the names below are those it gave), and
its refusals of a request it cannot read."""

import os
import unittest

from guests import debian_root, steps

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "debian-root")


def data(name):
    return os.path.join(DATA, name)


class RequestTest(unittest.TestCase):
    def test_names_and_forms(self):
        cases = [  # (argv, the root's name, its form)
            (["bookworm", "hello"], "bookworm-amd64-97408ada00d4", "ffb42f8dc4de"),
            # A list's names; a package named twice is one.
            (["bookworm", "--packages-from", data("tools.txt"), "make"],
             "bookworm-amd64-e284be5a1b26", "6daeb446b825"),
            # The native architecture among the added ones; Build-Depends of the source's
            # paragraph only; a foreign list for every added architecture.
            (["trixie", "--arch", "arm64", "--arch", "armhf", "--arch", "amd64",
              "--build-depends", data("source"), "--foreign-packages-from", data("target.txt"),
              "--packages-from", data("tools.txt")],
             "trixie-amd64+arm64+armhf-3ac466767309", "d0c881b545a1"),
            # An --available package is left out of the installed ones.
            (["bookworm", "--arch", "arm64", "--available-from", data("target.txt"),
              "--available", "hello:arm64", "hello"],
             "bookworm-amd64+arm64-6a20e076fa71", "26b46d3566a1"),
        ]
        for argv, name, form in cases:
            with self.subTest(argv=argv[1:]):
                request = debian_root.parse(argv, "amd64")
                self.assertEqual((request.name, request.form_key), (name, form))

    def test_what_the_root_holds(self):
        request = debian_root.parse(["trixie", "--arch", "armhf", "--arch", "arm64",
                                     "--foreign-packages-from", data("target.txt"),
                                     "--packages-from", data("tools.txt"), "--available", "gcc"],
                                    "amd64")
        self.assertEqual(request.kind, "trixie-amd64+arm64+armhf")
        self.assertEqual(request.packages, ["hello", "libc6:arm64", "libc6:armhf",
                                            "libfuse3-3:arm64", "libfuse3-3:armhf", "make"])
        self.assertEqual(request.available, ["gcc"])
        self.assertEqual(debian_root.build_depends(data("source/debian/control")),
                         b"Build-Depends: debhelper-compat (= 13),\n libgtk-3-dev,\n"
                         b"\tlibfuse3-dev\nBuild-Depends-Indep: pandoc\n")

    def test_refusals(self):
        cases = [  # (argv, what the message says)
            ([], "usage"),
            (["Bookworm"], "not a release's code name"),
            (["bookworm", "--packages-from", data("missing.txt")], "no package list"),
            (["bookworm", "--build-depends", DATA], "no " + os.path.join(DATA, "debian")),
            (["bookworm", "--available"], "--available wants a package"),
            (["bookworm", "--arch"], "--arch wants a value"),
            (["bookworm", "--purge"], "unknown option '--purge'"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv), self.assertRaises(steps.Failure) as raised:
                debian_root.parse(argv, "amd64")
            self.assertIn(message, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
