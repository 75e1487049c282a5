"""Saves that copy the content into the file they save over (a file of two names): killed at
random moments, they leave the old data set, the new one, or a file that no load takes for a
data set; they need no more room than a plain write of the content beside its staged copy,
give back what they took when they fail, and leave the file's flags as a plain write does."""
import contextlib
import fcntl
import importlib.util
import os
import random
import signal
import struct
import time
from pathlib import Path

import pytest

from zelpyx.zelpy.zelpy import ZelDataSet

_spec = importlib.util.spec_from_file_location(
    "test_save_file_systems", Path(__file__).resolve().parent / "test_save_file_systems.py")
file_systems = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(file_systems)
writers = file_systems.writers
synthetic = writers.synthetic


# ---------------------------------------------------------------------------------------
# Killed at random moments.

def data_set_image(rows, first=0.0, extra_rows=0):
    """The image of a data set of one area of rows x 1000 points (x and y counting from
    first), and of a second one of extra_rows x 1000 where given: 8 bytes a point."""
    areas = [writers.synthetic_area(rows, 1000, first)]
    if extra_rows:
        areas.append(writers.synthetic_area(extra_rows, 1000, first + 0.5))
    data_set = ZelDataSet()
    data_set.load_from_data(synthetic.encode_data_set(areas), "image.out")
    return data_set.export_raw()


# (old, new) data sets of about 8 MB, on the same grid with other values: a file holding
# the start of one and the end of the other loads as a valid data set.
KILLED_COPIES = {"same size": ((1000, 0.0, 0), (1000, 0.25, 0)),
                 "growing": ((1000, 0.0, 0), (1000, 0.25, 500)),
                 "shrinking": ((1000, 0.0, 500), (1000, 0.25, 0))}
KILLS = 30


def loaded_image(path):
    """The image of the data set that a load of path gives; None where the load refuses it."""
    data_set = ZelDataSet()
    try:
        data_set.load(str(path))
    except NameError:
        return None
    return data_set.export_raw()


def put_back(path, image):
    """Writes image into the file at path, its inode and other names kept."""
    with open(path, "r+b") as file:
        file.write(image)
        file.truncate()


def save_in_child(data_set, path, kill_after=None):
    """Saves data_set to path in a forked child, killed (SIGKILL) kill_after seconds after the
    fork where given; the seconds the child lived."""
    start = time.perf_counter()
    child = os.fork()
    if child == 0:
        try:
            data_set.save(str(path))
        finally:
            os._exit(0)
    if kill_after is not None:
        while time.perf_counter() - start < kill_after:
            pass
        os.kill(child, signal.SIGKILL)
    os.waitpid(child, 0)
    return time.perf_counter() - start


def killed_copies(path, old, new, kills, seed=0):
    """Outcomes of kills saves of the image new over the hard-linked file at path, each
    killed at a random moment of its save, the file holding old before each: "old", "new",
    "refused" (a load refuses the file) or "mixed" (it loads as neither)."""
    data_set = ZelDataSet()
    data_set.load_from_data(new, "new.out")
    put_back(path, old)
    save_in_child(data_set, path)  # warm up
    put_back(path, old)
    lasting = max(save_in_child(data_set, path) for _ in range(3))
    generator = random.Random(seed)
    outcomes = []
    for _ in range(kills):
        put_back(path, old)
        save_in_child(data_set, path, generator.uniform(0, lasting))
        image = loaded_image(path)
        outcomes.append("refused" if image is None else {old: "old", new: "new"}.get(image, "mixed"))
    return outcomes


@pytest.mark.parametrize("case", KILLED_COPIES)
def test_killed_copy_into_the_file_never_loads_as_a_mix(tmp_path, case):
    """kill -9 at random moments of saves over a file of two names, into which the content
    is copied: the file then loads as the old data set or the new one, or not at all."""
    old_shape, new_shape = KILLED_COPIES[case]
    path = tmp_path / "file.out"
    path.write_bytes(b"")
    os.link(path, tmp_path / "second name")
    outcomes = killed_copies(path, data_set_image(*old_shape), data_set_image(*new_shape), KILLS)
    assert "mixed" not in outcomes, outcomes
    assert os.stat(path).st_ino == os.stat(tmp_path / "second name").st_ino


# ---------------------------------------------------------------------------------------
# Room: the staged copy, and beside it only what the file does not hold already.

MiB = 1 << 20
xfs = file_systems.xfs

# (size in MiB, command) of the file systems made on a loop device; the least mkfs.xfs makes.
LOOP_FILE_SYSTEMS = {"ext4": (128, ["mkfs.ext4", "-q", "-m", "0"]), "xfs": (300, ["mkfs.xfs", "-q"]),
                     "btrfs": (128, ["mkfs.btrfs", "-q"])}


def available(root):
    """The bytes that root's file system has free, its deferred frees done."""
    os.sync()
    status = os.statvfs(root)
    return status.f_bavail * status.f_frsize


@contextlib.contextmanager
def leaving_free(root, room):
    """A file in root that takes all of its file system's free space but room bytes, for the body."""
    filler = root / "filler"
    with open(filler, "wb") as file:
        os.posix_fallocate(file.fileno(), 0, available(root) - room)
    try:
        yield
    finally:
        filler.unlink()


def two_named_file(folder, data):
    """A file holding data in folder, with a second name beside it."""
    path = folder / "file.out"
    path.write_bytes(data)
    os.link(path, folder / "second name")
    return path


def save_image(image, path):
    data_set = ZelDataSet()
    data_set.load_from_data(image, "image.out")
    data_set.save(str(path))


def plain_write_image(image, path):
    with open(path, "wb") as file:
        file.write(image)


NEARLY_FULL = {"8 MiB over 8 MiB, 10 MiB free": (8, 8, 10), "4 MiB over 8 MiB, 5 MiB free": (4, 8, 5)}
WRITES = {"save": save_image, "plain write": plain_write_image}


@pytest.mark.parametrize("write", WRITES)
@pytest.mark.parametrize("case", NEARLY_FULL)
def test_xfs_copy_into_a_nearly_full_file_system(tmp_path, case, write):
    """A copy into the file takes room beside its staged copy only for what the file does
    not hold: with the new content's size and a little more free, it is saved, as a plain
    write is."""
    new_mib, old_mib, free_mib = NEARLY_FULL[case]
    image = data_set_image(new_mib * MiB // 8000)
    size, make = LOOP_FILE_SYSTEMS["xfs"]
    with file_systems.loop_file_system(tmp_path, size << 20, make) as root:
        path = two_named_file(root, os.urandom(old_mib * MiB))
        with leaving_free(root, free_mib * MiB):
            assert writers.outcome_of(WRITES[write], image, path) == "saved"
        assert path.read_bytes() == image


def xfs_flags(path):
    """The flags that FS_IOC_FSGETXATTR reports of the file at path, all of them."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        return struct.unpack("I24x", fcntl.ioctl(descriptor, file_systems.FS_IOC_FSGETXATTR, bytes(28)))[0]
    finally:
        os.close(descriptor)


def test_xfs_copy_into_the_file_leaves_its_flags(xfs):
    """A copy that grows the file leaves no flag a plain write would not: no preallocated
    extents (FS_XFLAG_PREALLOC)."""
    path = two_named_file(file_systems.case_folder(xfs), data_set_image(100))
    before = xfs_flags(path)
    save_image(data_set_image(300), path)
    assert xfs_flags(path) == before


@pytest.fixture(params=["ext4", "xfs", "tmpfs", "btrfs"])
def small_file_system(request, tmp_path):
    """A new file system, where nothing freed earlier is still being given back."""
    if request.param == "tmpfs":
        with file_systems.tmpfs(tmp_path / "tmpfs", "32m") as root:
            yield root
        return
    size, make = LOOP_FILE_SYSTEMS[request.param]
    with file_systems.loop_file_system(tmp_path, size << 20, make) as root:
        yield root


def test_failed_copy_into_a_sparse_file_gives_its_room_back(small_file_system):
    """A file of 6 MiB, 5 of them a hole, and room for the staged copy of 6 MiB but not for
    the hole as well: the save fails and leaves the file's content, its allocation and the
    free space as they were."""
    root = small_file_system
    path = root / "file.out"
    with open(path, "wb") as file:
        file.write(os.urandom(MiB))
        file.truncate(6 * MiB)
    os.link(path, root / "second name")
    old = path.read_bytes()
    with leaving_free(root, 7 * MiB):
        blocks, room = os.stat(path).st_blocks, available(root)
        outcome = writers.outcome_of(save_image, data_set_image(6 * MiB // 8000), path)
        assert (outcome, os.stat(path).st_blocks, available(root)) == ("ENOSPC", blocks, room)
    assert path.read_bytes() == old
