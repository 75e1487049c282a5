"""Saves that copy the content into the file they save over (a file of two names): killed at
random moments, they leave the old data set, the new one, or a file that no load takes for a
data set; a load in another process meanwhile gives the old data set, the new one, or
refuses the file; they need no more room than a plain write of the content beside its
staged copy, give back what they took when they fail, and leave the file's flags as a plain
write does."""
import contextlib
import fcntl
import os
import random
import signal
import statistics
import struct
import time
from collections import Counter

import pytest

from zelpyx.zelpy.zelpy import ZelDataSet

import file_system_mounts as file_systems
import save_writers as writers
from save_helpers import child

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
# Loads while another process copies its saves into the file.

def loaded_outcome(path, images):
    """"old" or "new" for a load of path that gives one of images, "mixed" for one that gives
    neither, "refused" for a NameError naming path."""
    data_set = ZelDataSet()
    try:
        data_set.load(str(path))
    except NameError as error:
        assert str(path) in str(error)
        return "refused"
    return {images[0]: "old", images[1]: "new"}.get(data_set.export_raw(), "mixed")


@contextlib.contextmanager
def on_one_cpu():
    """This process, and the children it forks, on one CPU for the body: a save and a load
    take turns there, each stopped wherever the scheduler stops it."""
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(allowed)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def saving(path, images, on_request):
    """A child's work: saves images over path in turn, one for each byte it reads, answering
    each with a byte, until its input ends; or, not on request, one after the other, letting
    other processes run between them."""
    def work(go, done):
        data_sets = []
        for image in images:
            data_set = ZelDataSet()
            data_set.load_from_data(image, "step.out")
            data_sets.append(data_set)
        for turn in range(1 << 62):
            if on_request and not os.read(go, 1):
                return
            data_sets[turn % 2].save(str(path))
            if on_request:
                os.write(done, b"s")
            else:
                time.sleep(0)
    return work


def race(path, images, loads):
    """Outcomes of loads of path, each started at a random moment between the request of a
    save of the next of images by a child and the save's first change of the file."""
    with on_one_cpu(), child(saving(path, images, True)) as (go, done):
        def first_change():
            before = os.stat(path).st_mtime_ns
            start = time.perf_counter()
            os.write(go, b"g")
            while os.stat(path).st_mtime_ns == before and time.perf_counter() - start < 1:
                pass
            os.read(done, 1)
            return time.perf_counter() - start
        latest = statistics.median(first_change() for _ in range(20))
        outcomes = Counter()
        for _ in range(loads):
            delay = random.uniform(0, latest)
            start = time.perf_counter()
            os.write(go, b"g")
            while time.perf_counter() - start < delay:
                pass
            outcomes[loaded_outcome(path, images)] += 1
            os.read(done, 1)
    return outcomes


@contextlib.contextmanager
def copied_into(path, holder):
    """path with a second name, or held open by this process with a shared flock lock: either
    way a save copies into the file."""
    if holder == "second name":
        os.link(path, path.with_name("second name"))
        yield
        return
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_SH)
        yield


def race_folder(tmp_path, folder):
    """tmp_path itself, or a tmpfs mounted in it."""
    if folder == "tmpfs":
        return file_systems.tmpfs(tmp_path / "tmpfs", "64m")
    return contextlib.nullcontext(tmp_path)


RACES = {"ext4, second name": ("tmp_path", "second name"), "ext4, flock": ("tmp_path", "flock"),
         "tmpfs, second name": ("tmpfs", "second name")}


@pytest.mark.parametrize("race_case", RACES)
def test_loads_racing_copies_into_the_file_never_mix(tmp_path, race_case):
    """300 loads, each at a random moment of another process's save into the file of 8 MB:
    each gives the old or the new data set, or refuses the file (its head zeroed during the
    copy). Some load; how many depends on whether the save runs while a load waits, which
    is the scheduler's choice: a load that a change overlaps reads again and gives what was
    written (test_file_errors.py)."""
    folder, holder = RACES[race_case]
    images = [data_set_image(1000, 0.0), data_set_image(1000, 0.25)]
    with race_folder(tmp_path, folder) as root:
        path = root / "step-0001_0.out"
        path.write_bytes(images[0])
        with copied_into(path, holder):
            outcomes = race(path, images, 300)
    assert outcomes["mixed"] == 0, outcomes
    assert outcomes["old"] + outcomes["new"] > 0, outcomes


def test_loads_on_coarse_timestamps_never_mix(tmp_path):
    """ext2 stamps change times from the coarse clock, without the fine-grained stamps that
    ext4, xfs, btrfs and tmpfs give a file looked at since its last change (Linux 6.13 on):
    two changes within a tick leave the same time. 1000 loads while another process saves
    data sets of 480 kB into the file one after the other give none of the mixes that loads
    not waiting out the tick of the file's last change give there."""
    images = [data_set_image(60, 0.0), data_set_image(60, 0.25)]
    with file_systems.loop_file_system(tmp_path, 64 << 20, ["mkfs.ext2", "-q"]) as root:
        path = two_named_file(root, images[0])
        with on_one_cpu(), child(saving(path, images, False)):
            outcomes = Counter()
            for _ in range(1000):
                time.sleep(0)
                outcomes[loaded_outcome(path, images)] += 1
    assert outcomes["mixed"] == 0, outcomes
    assert outcomes["old"] + outcomes["new"] >= 100, outcomes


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
