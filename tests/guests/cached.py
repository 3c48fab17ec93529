"""How a root kept in the shared cache is found, made, locked and pruned: one policy for the
Debian roots (tests/support/debian-root) and the arm guests' roots (guest-root).

A root is the folder FOLDER/NAME, seen only complete (it holds `.complete`, written before the
folder gets its name). Handing one out touches it: its modification time says when it was last
handed out. It is made under its own lock file, NAME.lock, into NAME.new, which a failure or a
signal removes (and a killed run's, the next making). A user holds a shared flock on the root's
folder while it uses it (tests/support/in-root does; held() does it for a process). Making a root
removes the roots of its family (earlier makings of the same request) that no one holds and no
one was handed in the last hour, and the family's NAME.new that no one makes (a killed run's)."""

import contextlib
import fcntl
import os
import subprocess
import time

from . import steps

# Seconds after being handed out during which a root may be about to be used. The users that
# lock a root while they use it are safe however long they take; this covers the moment between
# the hand-out and the lock, and users that do not lock, whose runs are bounded well below it.
IN_USE_SECONDS = 3600
LOCK_TIMEOUT = 1800
COMPLETE = ".complete"
REMOVING = ".removing-"


def _try_lock(path, flags=os.O_RDONLY):
    """A descriptor of path holding its exclusive flock, or None when another holds a lock on
    it or it is gone."""
    try:
        fd = os.open(path, flags | os.O_CLOEXEC, 0o644)
    except FileNotFoundError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return fd
    except BlockingIOError:
        os.close(fd)
        return None


def _remove_tree(path):
    # Never into a mount that a step may have left below it.
    subprocess.run(["rm", "-rf", "--one-file-system", "--", path], check=True)


def remove(path):
    """Removes a tree at once from where it is seen, then from the disk. The caller holds the
    tree's own lock, which stays with it as it goes: a leftover .removing- tree whose lock is
    free is a killed removal's."""
    if not os.path.lexists(path):
        return
    folder, name = os.path.split(path)
    gone = os.path.join(folder, REMOVING + name)
    _remove_tree(gone)
    os.rename(path, gone)
    _remove_tree(gone)


def complete(root):
    return os.path.exists(os.path.join(root, COMPLETE))


def _hand_out(root):
    os.utime(root)
    return root


def obtain(folder, name, make, *, family, stamp="", kin=complete, what="root", say=None,
           timeout=LOCK_TIMEOUT):
    """The path of the complete root FOLDER/NAME, made first by make(new), which fills the folder
    new, if no one made it before; `stamp` is written to its .complete. Then the roots of the
    family (the names that begin with `family`) for which kin(path) holds are pruned as the
    module says, and so are the family's unlocked .new leftovers, when this run made the root.
    say(text) tells what is done."""
    say = say or (lambda text: None)
    root = os.path.join(folder, name)
    made = False
    if not complete(root):
        with steps.locked(root + ".lock", timeout, what):
            if not complete(root):
                _make(root, make, stamp)
                made = True
    _hand_out(root)
    # A family grows only by a making, which then removes what earlier ones left.
    if made:
        prune(folder, family, root, kin, what, say)
    return root


_held = {}  # root: the descriptor that holds it


def held(root):
    """Holds the root in use until this process ends, as in-root holds a root while its command
    runs: a shared flock on its folder. False when the root was removed before the lock was had
    (ask for it again)."""
    if root in _held and steps.still_at(_held[root], root):
        return True
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    fcntl.flock(fd, fcntl.LOCK_SH)
    if steps.still_at(fd, root):
        _held[root] = fd
        return True
    os.close(fd)
    return False


def _make(root, make, stamp):
    new = root + ".new"
    # A killed run's, of this root: its lock is ours now.
    _remove_tree(new)
    os.mkdir(new)
    try:
        make(new)
        with open(os.path.join(new, COMPLETE), "w") as written:
            written.write(stamp)
        # What was at the root's path without being complete (no complete root is made again).
        remove(root)
        os.rename(new, root)
    except BaseException:
        # Stopped (Ctrl-C, TERM) or failed half-way: no half-made root stays in the cache.
        _remove_tree(new)
        raise


def _member(family, entry, suffix=""):
    """Whether entry is NAME + suffix for a NAME of the family: the family's prefix and then a
    key (letters and digits)."""
    if not entry.startswith(family) or not entry.endswith(suffix):
        return False
    key = entry[len(family):len(entry) - len(suffix)]
    return key.isascii() and key.isalnum()


def prune(folder, family, keep, kin=complete, what="root", say=None):
    """Removes the roots of the family other than keep for which kin(path) holds, each when it
    was not handed out within IN_USE_SECONDS and no one holds a lock on it; the family's .new
    leftovers whose root's lock is free; and removals that a killed run left half done."""
    say = say or (lambda text: None)
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        if _member(family, entry, ".new"):
            _prune_new(path)
        elif entry.startswith(REMOVING) and _member(family, entry[len(REMOVING):]):
            _prune_removing(path)
        elif _member(family, entry) and path != keep and os.path.isdir(path) and kin(path):
            if _prune_root(path):
                say(f"removed {entry}, which an earlier making of the {what} left")


def _old(path):
    return time.time() - os.stat(path).st_mtime > IN_USE_SECONDS


def _prune_new(new):
    root = new[:-len(".new")]
    lock = _try_lock(root + ".lock", os.O_RDWR | os.O_CREAT)
    if lock is None:
        return  # being made
    try:
        _remove_tree(new)
        if not os.path.lexists(root):
            os.remove(root + ".lock")
    finally:
        os.close(lock)


def _prune_removing(gone):
    fd = _try_lock(gone)
    if fd is not None:
        try:
            _remove_tree(gone)
        finally:
            os.close(fd)


def _prune_root(root):
    if not _old(root):
        return False
    making = _try_lock(root + ".lock", os.O_RDWR | os.O_CREAT)
    if making is None:
        return False
    try:
        in_use = _try_lock(root)
        if in_use is None:
            return False
        try:
            # Handed out while the locks were taken: kept.
            if not _old(root):
                return False
            remove(root)
        finally:
            os.close(in_use)
        for leftover in (root + ".log", root + ".lock"):
            with contextlib.suppress(FileNotFoundError):
                os.remove(leftover)
        return True
    finally:
        os.close(making)
