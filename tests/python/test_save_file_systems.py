"""Saves over files on the file systems where a rename keeps least of what a plain write
keeps: btrfs (its top volume, a subvolume, a snapshot) and overlayfs over two file systems,
whose devices differ from one look to the next, with a flock lock held; a small tmpfs that
has room for the new content once but not twice; xfs, whose files carry a project id, an
extent size hint and flags that chattr does not show. Each file system is mounted inside a
folder of the test's own (an image file on a loop device, or memory) and unmounted
afterwards; each case skips with the reason where the machine cannot mount it (no root, no
loop device, no module, no tools)."""
import contextlib
import fcntl
import itertools
import os
import struct
import subprocess

import pytest

import save_writers as writers
from file_system_mounts import FS_IOC_FSGETXATTR, case_folder, loop_file_system, mounted, tmpfs
from file_system_mounts import xfs  # noqa: F401  fixture
from save_helpers import LOCKS, in_child, in_namespaces, locked_by_another_process, read

LOCKED_BY_ANOTHER = LOCKS["flock, exclusive"]

# A data set, and a project loaded from the file it is saved over.
SAVERS = ["data set", "project over its source"]


# ---------------------------------------------------------------------------------------
# Locks held over a save.

def flock_refused(path):
    """Whether another process's flock -n on the file at path is refused."""
    def attempt():
        descriptor = os.open(path, os.O_RDONLY)
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True
        finally:
            os.close(descriptor)
    return in_child(attempt)


@contextlib.contextmanager
def held_by_the_saver(path):
    """The saving process itself holding an exclusive flock lock on the file at path."""
    with open(path, "rb") as file:
        fcntl.flock(file.fileno(), fcntl.LOCK_EX)
        yield


HOLDERS = {"another process": lambda path: locked_by_another_process(path, LOCKED_BY_ANOTHER),
           "the saving process": held_by_the_saver}


def save_while_locked(writer, path, holder):
    """Saves writer over the file at path while holder holds an exclusive flock lock on it:
    (whether the inode was kept, whether another process's flock -n is refused after the
    save, whether the file holds the save)."""
    inode = os.stat(path).st_ino
    with HOLDERS[holder](path):
        writer.save(path)
        kept = os.stat(path).st_ino == inode
        refused = flock_refused(path)
    return kept, refused, writer.holds_save(read(path))


# ---------------------------------------------------------------------------------------
# btrfs: every subvolume has a device of its own, other than the one its locks are listed under.

@pytest.fixture(scope="module")
def btrfs(tmp_path_factory):
    """A 128 MiB btrfs with a subvolume "subvolume"."""
    with loop_file_system(tmp_path_factory.mktemp("btrfs"), 128 << 20, ["mkfs.btrfs", "-q"]) as root:
        subprocess.run(["btrfs", "subvolume", "create", str(root / "subvolume")], check=True, capture_output=True)
        yield root


def btrfs_file(root, location, writer):
    """A file that writer saves over, in the top volume, in the subvolume, or taken by a
    snapshot of the subvolume and found there."""
    top = location == "top volume"
    folder = case_folder(root if top else root / "subvolume")
    path = folder / ("file" + writer.suffix)
    writer.make(path)
    if location != "snapshot":
        return path
    snapshot = root / f"snapshot-{folder.name}"
    subprocess.run(["btrfs", "subvolume", "snapshot", str(root / "subvolume"), str(snapshot)], check=True,
                   capture_output=True)
    return snapshot / folder.name / path.name


BTRFS_LOCATIONS = ["top volume", "subvolume", "snapshot"]
BTRFS_LOCKED = [(location, name, "another process") for location in BTRFS_LOCATIONS for name in SAVERS] + [
    ("top volume", "data set", "the saving process")]


@pytest.mark.parametrize("location, name, holder", BTRFS_LOCKED, ids=[" - ".join(case) for case in BTRFS_LOCKED])
def test_btrfs_file_locked_is_written_in_place(btrfs, location, name, holder):
    """The holder keeps its lock on the file at the name: the inode is kept, another
    process's flock -n is still refused after the save, and the file holds the save."""
    writer = writers.WRITERS[name]()
    path = btrfs_file(btrfs, location, writer)
    assert save_while_locked(writer, path, holder) == (True, True, True)
    assert os.listdir(path.parent) == [path.name]


@pytest.mark.parametrize("location", BTRFS_LOCATIONS)
def test_btrfs_file_unlocked_is_replaced(btrfs, location):
    """An unlocked file is still replaced whole, by a rename: a new inode."""
    writer = writers.WRITERS["data set"]()
    path = btrfs_file(btrfs, location, writer)
    inode = os.stat(path).st_ino
    writer.save(path)
    assert os.stat(path).st_ino != inode
    assert writer.holds_save(read(path))
    assert os.listdir(path.parent) == [path.name]


# ---------------------------------------------------------------------------------------
# overlayfs over two file systems, without xino: each layer has a device of its own.

@pytest.mark.parametrize("name", SAVERS)
def test_overlay_file_locked_is_written_in_place(tmp_path, name):
    """A file of the lower layer (a tmpfs), the upper layer on another tmpfs: the holder
    keeps its lock, as on one file system."""
    writer = writers.WRITERS[name]()
    with tmpfs(tmp_path / "lower") as lower, tmpfs(tmp_path / "upper") as upper:
        writer.make(lower / ("file" + writer.suffix))
        (upper / "upper").mkdir()
        (upper / "work").mkdir()
        layers = f"lowerdir={lower},upperdir={upper / 'upper'},workdir={upper / 'work'},xino=off"
        with mounted(tmp_path / "merged", "-t", "overlay", "-o", layers, "overlay") as merged:
            path = merged / ("file" + writer.suffix)
            assert save_while_locked(writer, path, "another process") == (True, True, True)
            assert os.listdir(merged) == [path.name]


# ---------------------------------------------------------------------------------------
# Out of room: content copied into the file needs room in the file beside the staged copy.

SMALL_TMPFS = "2m"
OUT_OF_ROOM = [(target, name, size) for target in ("hard-linked", "flock-locked") for name in SAVERS
               for size in (256 << 10, 1200 << 10)]


def out_of_room_ids(case):
    target, name, size = case
    return f"{target} - {name} - {size >> 10} KiB"


@pytest.mark.parametrize("target, name, size", OUT_OF_ROOM, ids=map(out_of_room_ids, OUT_OF_ROOM))
def test_out_of_room_leaves_the_old_contents(tmp_path, target, name, size):
    """Content of size bytes saved over a small file on a 2 MiB tmpfs, where it is copied
    into the file: 256 KiB fits twice and is saved; 1.2 MB fits once, beside its staged copy,
    and the save either is saved or fails with the old contents. The second name stays on
    the file, and the holder's lock on it."""
    writer = writers.WRITERS[name](size=size)
    with tmpfs(tmp_path / "small", SMALL_TMPFS) as small:
        path = small / ("file" + writer.suffix)
        source = None
        if writer.suffix == ".out":
            writer.make(path)
        else:  # a project saved under the name from a larger one of its own
            path.write_bytes(writers.project_archive())
            source = tmp_path / ("source" + writer.suffix)
            writer.make(source)
        old, inode = read(path), os.stat(path).st_ino
        names = [path.name]
        if target == "hard-linked":
            os.link(path, small / "second name")
            names.append("second name")
            outcome = writers.outcome_of(writer.save, path, source=source)
        else:
            with locked_by_another_process(path, LOCKED_BY_ANOTHER):
                outcome = writers.outcome_of(writer.save, path, source=source)
                assert flock_refused(path)
        data = read(path)
        assert outcome in ("saved", "ENOSPC")
        assert writer.holds_save(data) if outcome == "saved" else data == old
        if size < (512 << 10):
            assert outcome == "saved"
        assert os.stat(path).st_ino == inode
        assert sorted(os.listdir(small)) == sorted(names)


# ---------------------------------------------------------------------------------------
# xfs: a project id, extent size hint and flags that FS_IOC_GETFLAGS does not show.

KERNEL_KEPT = 0x80000002  # preallocated extents, extended attributes present


def xfs_attributes(path):
    """(flags, extent size hint, project id, copy-on-write extent size hint) of the file
    at path, as FS_IOC_FSGETXATTR reports them, less the flags that the kernel keeps of its own."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        flags, extent_size, _, project, cow_extent_size = struct.unpack(
            "5I8x", fcntl.ioctl(descriptor, FS_IOC_FSGETXATTR, bytes(28)))
    finally:
        os.close(descriptor)
    return flags & ~KERNEL_KEPT, extent_size, project, cow_extent_size


XFS_ATTRIBUTES = {"project id": ["chproj 42"], "extent size hint": ["extsize 1m"], "no-defrag flag": ["chattr +f"],
                  "all three": ["chproj 42", "extsize 1m", "chattr +f"]}
XFS_SAVES = [(attributes, namespace) for attributes in XFS_ATTRIBUTES for namespace in ("", "user namespace")]


@pytest.mark.parametrize("attributes, namespace", XFS_SAVES,
                         ids=[" - ".join(filter(None, case)) for case in XFS_SAVES])
def test_xfs_attributes_are_kept(xfs, attributes, namespace):
    """Set with xfs_io on the empty file, which then took its contents: a data-set save keeps
    them, also in a user namespace (unshare -U -r), where no project id can be given."""
    writer = writers.WRITERS["data set"]()
    path = case_folder(xfs) / ("file" + writer.suffix)
    path.touch()
    for command in XFS_ATTRIBUTES[attributes]:
        subprocess.run(["xfs_io", "-c", command, str(path)], check=True, capture_output=True)
    with open(path, "r+b") as file:
        file.write(writer.original)
    before = xfs_attributes(path)
    assert before != xfs_attributes(path.parent)
    if namespace:
        assert in_namespaces(["-U", "-r"], writer, [("save", str(path))]) == ["saved"]
    else:
        writer.save(path)
    assert xfs_attributes(path) == before
    assert writer.holds_save(read(path))
    assert os.listdir(path.parent) == [path.name]


def test_btrfs_out_of_room_while_writing_over_the_old_bytes(tmp_path):
    """On btrfs, writing over a byte takes new room: with room for the staged copy but not
    for a second one, a copy into a hard-linked file runs out while it writes over the old
    bytes. The file then holds the new content, as a plain write would leave it, or the
    old one; never part of each."""
    old = writers.DataSetWriter(size=1300 << 10).image
    writer = writers.DataSetWriter(size=1200 << 10)
    with loop_file_system(tmp_path, 128 << 20, ["mkfs.btrfs", "-q"]) as root:
        path = root / "file.out"
        path.write_bytes(old)
        os.link(path, root / "second name")
        filler = root / "filler"
        filler.mkdir()
        with contextlib.suppress(OSError):
            for index in itertools.count():
                (filler / str(index)).write_bytes(bytes(64 << 10))
        for index in range(index - 24, index):  # about 1.5 MiB free
            (filler / str(index)).unlink(missing_ok=True)
        os.sync()
        outcome = writers.outcome_of(writer.save, path)
        assert outcome in ("saved", "ENOSPC")
        assert read(path) == (writer.image if outcome == "saved" else old)
        assert os.stat(path).st_ino == os.stat(root / "second name").st_ino
