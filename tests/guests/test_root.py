"""The guest root's unpacking: every package's entries land inside the root, as they would on
the root itself, whatever links earlier packages left."""

import io
import os
import tarfile
import tempfile
import unittest

from guests import root


def package(*entries):
    """A package's file tree as a tar stream: (name, kind, content or link target)."""
    stream = io.BytesIO()
    with tarfile.open(fileobj=stream, mode="w") as tar:
        for name, kind, value in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o755 if kind == "dir" else 0o644
            if kind == "dir":
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            elif kind == "file":
                info.size = len(value)
                tar.addfile(info, io.BytesIO(value))
            else:
                info.type = tarfile.SYMTYPE if kind == "link" else tarfile.LNKTYPE
                info.linkname = value
                tar.addfile(info)
    stream.seek(0)
    return stream


class UnpackTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="guest root ")  # a blank in the path
        self.addCleanup(scratch.cleanup)
        self.root = os.path.join(scratch.name, "root")
        self.host = os.path.join(scratch.name, "host")  # stands for the host's own folders
        os.makedirs(os.path.join(self.root, "usr/lib"))
        os.makedirs(self.host)
        os.symlink("usr/lib", os.path.join(self.root, "lib"))

    def unpack(self, *entries):
        root.unpack(package(*entries), self.root)

    def test_links_of_earlier_packages_are_followed_inside_the_root(self):
        self.unpack(("./usr/lib/plugins", "link", self.host),
                    ("./usr/share", "link", "../../../.."),
                    ("./etc/alternatives/x", "link", "/usr/lib/libx.so"))
        self.unpack(("./usr/lib/plugins/", "dir", None),
                    ("./usr/lib/plugins/a.so", "file", b"a"),
                    ("./usr/share/doc/readme", "file", b"r"),
                    ("./etc/alternatives/x", "file", b"replaces the link"),
                    ("./lib/ld.so", "file", b"ld"))
        self.assertEqual(os.listdir(self.host), [])
        # The absolute link points at the root's own folder of that name.
        for path, content in ((self.host.lstrip("/") + "/a.so", b"a"), ("doc/readme", b"r"),
                              ("etc/alternatives/x", b"replaces the link"),
                              ("usr/lib/ld.so", b"ld")):
            with self.subTest(path), open(os.path.join(self.root, path), "rb") as file:
                self.assertEqual(file.read(), content)
        self.assertFalse(os.path.islink(os.path.join(self.root, "etc/alternatives/x")))
        self.assertTrue(os.path.islink(os.path.join(self.root, "lib")), "the /usr link is kept")

    def test_hard_links_and_climbing_names_stay_inside(self):
        self.unpack(("./usr/bin/", "dir", None), ("./usr/bin/python3.11", "file", b"py"),
                    ("./usr/bin/python3", "hard", "./usr/bin/python3.11"),
                    ("./usr/../../../escaped", "file", b"e"))
        self.assertEqual(os.stat(os.path.join(self.root, "usr/bin/python3")).st_ino,
                         os.stat(os.path.join(self.root, "usr/bin/python3.11")).st_ino)
        self.assertTrue(os.path.exists(os.path.join(self.root, "escaped")))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.root), "escaped")))

    def test_a_loop_of_links_is_refused(self):
        self.unpack(("./a", "link", "b"), ("./b", "link", "a"))
        with self.assertRaisesRegex(root.Escape, "too many links"):
            self.unpack(("./a/file", "file", b""))


if __name__ == "__main__":
    unittest.main()
