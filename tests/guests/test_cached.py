"""The cached roots' policy on real folders and locks: a root made once and only seen complete,
its half-made one gone after a failure, one making for two runs at once, and pruning that spares
what is in use, being made, handed out lately or of another family."""

import fcntl
import os
import tempfile
import threading
import time
import unittest
from unittest import mock

from guests import cached, steps

FAMILY = "bookworm-amd64-"
OLD = time.time() - 2 * cached.IN_USE_SECONDS


class ObtainTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="cached roots ")  # a blank in the path
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name
        self.made = []

    def make(self, new):
        """Fills a root as a making would, and records what it found there."""
        self.made.append(sorted(os.listdir(new)))
        with open(os.path.join(new, "file"), "w") as file:
            file.write("made\n")

    def obtain(self, name="bookworm-amd64-aaaa", make=None, **options):
        return cached.obtain(self.folder, name, make or self.make, family=FAMILY, **options)

    def test_made_once_then_handed_out(self):
        root = self.obtain(stamp="form\n")
        os.utime(root, (OLD, OLD))
        # A hand-out prunes nothing: only a making adds to a family.
        earlier = os.path.join(self.folder, "bookworm-amd64-bbbb")
        os.makedirs(earlier)
        open(os.path.join(earlier, cached.COMPLETE), "w").close()
        os.utime(earlier, (OLD, OLD))
        self.assertEqual(self.obtain(), root)
        self.assertTrue(os.path.isdir(earlier))
        self.assertEqual(self.made, [[]])
        with open(os.path.join(root, cached.COMPLETE)) as stamp:
            self.assertEqual(stamp.read(), "form\n")
        self.assertGreater(os.stat(root).st_mtime, OLD + 60, "the hand-out is not recorded")
        self.assertEqual(sorted(os.listdir(self.folder)), ["bookworm-amd64-aaaa",
                                                           "bookworm-amd64-aaaa.lock",
                                                           "bookworm-amd64-bbbb"])

    def test_failure_or_signal_leaves_nothing_half_made(self):
        for error in (steps.Failure("debootstrap failed"), KeyboardInterrupt(),
                      steps.Interrupted(15)):
            def failing(new):
                open(os.path.join(new, "half"), "w").close()
                raise error
            with self.subTest(error=type(error).__name__), self.assertRaises(type(error)):
                self.obtain(make=failing)
            self.assertEqual(os.listdir(self.folder), ["bookworm-amd64-aaaa.lock"])
        # The lock was let go: the next run makes it.
        self.obtain()
        self.assertEqual(self.made, [[]])

    def test_a_killed_runs_new_folder_and_an_incomplete_root_are_replaced(self):
        for leftover in ("bookworm-amd64-aaaa.new/stale", "bookworm-amd64-aaaa/no-complete"):
            os.makedirs(os.path.join(self.folder, leftover))
        root = self.obtain()
        self.assertEqual(self.made, [[]], "the making found a stale .new's files")
        self.assertEqual(sorted(os.listdir(root)), [cached.COMPLETE, "file"])
        self.assertFalse(os.path.exists(root + ".new"))

    def test_two_runs_at_once_make_it_once(self):
        started, release = threading.Event(), threading.Event()

        def slow(new):
            started.set()
            release.wait(30)
            self.make(new)
        first = threading.Thread(target=self.obtain, kwargs={"make": slow})
        first.start()
        started.wait(30)
        seen = []
        second = threading.Thread(target=lambda: seen.append(self.obtain()))
        second.start()
        # While the first makes it the second waits, and never sees the half-made root.
        self.assertFalse(os.path.exists(os.path.join(self.folder, "bookworm-amd64-aaaa")))
        release.set()
        first.join(30)
        second.join(30)
        self.assertEqual(len(self.made), 1)
        self.assertEqual(seen, [os.path.join(self.folder, "bookworm-amd64-aaaa")])

    def test_a_lock_file_removed_while_waited_for_is_taken_anew(self):
        path = os.path.join(self.folder, "x.lock")
        real_open = steps._open_lock
        holder = []

        def open_then_replaced(where):
            # Opened, then pruned and made anew by another run, which holds it now.
            fd = real_open(where)
            if not holder:
                os.unlink(where)
                holder.append(real_open(where))
                fcntl.flock(holder[0], fcntl.LOCK_EX)
            return fd
        with mock.patch.object(steps, "_open_lock", open_then_replaced), \
                self.assertRaises(steps.Failure):
            with steps.locked(path, 0.5, "the root"):
                self.fail("held a lock on a removed lock file")
        os.close(holder[0])


    def test_held_until_the_process_ends(self):
        root = self.obtain()
        self.assertTrue(cached.held(root))
        self.addCleanup(lambda: os.close(cached._held.pop(root)))
        os.utime(root, (OLD, OLD))
        self.obtain(name="bookworm-amd64-bbbb")
        self.assertTrue(cached.complete(root), "a root in use was pruned")

    def test_a_root_removed_before_it_is_held_is_not(self):
        root = self.obtain()
        real_flock = fcntl.flock

        def pruned_first(fd, operation):
            os.rename(root, root + "-gone")
            os.mkdir(root)
            real_flock(fd, operation)
        with mock.patch.object(cached.fcntl, "flock", pruned_first):
            self.assertFalse(cached.held(root))
        self.assertEqual(cached._held, {})


class PruneTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="cached roots ")
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name
        self.held = []
        self.addCleanup(lambda: [os.close(fd) for fd in self.held])

    def entry(self, name, *, age=OLD, stamp="form", lock=None):
        """A root (or a .new, a .removing- leftover) handed out at `age`, `lock` held on it: "use"
        a shared lock on its folder, "make" its lock file."""
        path = os.path.join(self.folder, name)
        os.makedirs(path)
        if stamp is not None:
            with open(os.path.join(path, cached.COMPLETE), "w") as file:
                file.write(stamp)
        for leftover in (".log", ".lock"):
            open(path + leftover, "a").close()
        target = {"use": path, "make": path.removesuffix(".new") + ".lock", None: None}[lock]
        if target:
            if lock == "make":
                open(target, "a").close()
            fd = os.open(target, os.O_RDONLY)
            fcntl.flock(fd, fcntl.LOCK_SH if lock == "use" else fcntl.LOCK_EX)
            self.held.append(fd)
        os.utime(path, (age, age))
        return path

    def test_what_goes_and_what_stays(self):
        keep = self.entry("bookworm-amd64-aaaa")  # handed out just now, by its age too
        cases = {  # name: (options, removed)
            "bookworm-amd64-bbbb": ({}, True),
            "bookworm-amd64-cccc": ({"age": time.time() - 60}, False),
            "bookworm-amd64-dddd": ({"lock": "use"}, False),
            "bookworm-amd64-eeee": ({"lock": "make"}, False),
            "bookworm-amd64-ffff": ({"stamp": "another form"}, False),
            "bookworm-amd64+arm64-1111": ({}, False),
            "trixie-amd64-2222": ({}, False),
            "bookworm-amd64-3333.new": ({"stamp": None}, True),
            "bookworm-amd64-4444.new": ({"stamp": None, "lock": "make"}, False),
            ".removing-bookworm-amd64-5555": ({}, True),
        }
        for name, (options, _) in cases.items():
            self.entry(name, **options)
        said = []

        def kin(path):
            with open(os.path.join(path, cached.COMPLETE)) as stamp:
                return stamp.read() == "form"
        cached.prune(self.folder, FAMILY, keep, kin, "request", said.append)
        left = set(os.listdir(self.folder))
        for name, (_, removed) in cases.items():
            with self.subTest(name=name):
                self.assertEqual(name not in left, removed)
        self.assertIn("bookworm-amd64-aaaa", left)
        self.assertFalse({"bookworm-amd64-bbbb.log", "bookworm-amd64-bbbb.lock"} & left)
        self.assertFalse([name for name in left if name.startswith(".removing-bookworm-amd64-b")])
        self.assertEqual(said, ["removed bookworm-amd64-bbbb, which an earlier making of the "
                                "request left"])
        self.assertNotIn("bookworm-amd64-3333.lock", left)


if __name__ == "__main__":
    unittest.main()
