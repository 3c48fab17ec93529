"""A board's SD card: the guests' Debian root of its architecture (root.py) as one ext4 file
system over the whole card, no partition table, since qemu loads the kernel itself. Made once
per root, in `cache-dir kernels`/raspi/, and booted with qemu's snapshot=on, so that the guest's
writes never reach it."""

import glob
import os
import subprocess

from . import steps

MIB = 2**20
# qemu refuses an SD card whose size is not a power of two.
SMALLEST = 256 * MIB
LOCK_LIMIT = 1800


def card_size(content_bytes, entries):
    """The smallest power of two that holds the root with room to spare: ext4's own tables, a
    block for every small file, and a quarter more for what the commands write."""
    needed = content_bytes + content_bytes // 4 + entries * 4096 + 64 * MIB
    size = SMALLEST
    while size < needed:
        size *= 2
    return size


def root_extent(root):
    """(bytes, entries) of a folder tree, links not followed."""
    total, entries = 0, 0
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            entries += 1
            total += os.lstat(os.path.join(folder, name)).st_size
    return total, entries


def mke2fs_command(root, image, size):
    # Without a journal the card takes fewer writes; without metadata checksums the file system
    # mounts on kernels built without them.
    return ["mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal,^metadata_csum", "-m", "0",
            "-L", "board-root", "-E", "root_owner=0:0", "-d", root, image,
            str(size // 1024) + "k"]


def card_for(root):
    """The card image of a guest root, made if need be."""
    cards = os.path.join(steps.cache_dir("kernels"), "raspi")
    os.makedirs(cards, exist_ok=True)
    image = os.path.join(cards, f"sd-{os.path.basename(root.rstrip('/'))}.img")
    with steps.locked(image + ".lock", LOCK_LIMIT, "the card of the guests' root"):
        if not os.path.exists(image):
            size = card_size(*root_extent(root))
            steps.run(mke2fs_command(root, image + ".new", size), 600,
                      stdout=subprocess.DEVNULL)
            os.rename(image + ".new", image)
    # The cards of roots that are gone (guest-root removes those of another making) go too.
    for old in glob.glob(os.path.join(glob.escape(cards), "sd-*.img")):
        made_from = os.path.join(os.path.dirname(root.rstrip("/")), os.path.basename(old)[3:-4])
        if old != image and not os.path.isdir(made_from):
            for path in (old, old + ".lock"):
                if os.path.exists(path):
                    os.remove(path)
    return image
