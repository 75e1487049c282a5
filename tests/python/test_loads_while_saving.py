"""Loads of files that another process writes at the same moment: a ".out" file into which
another process copies its saves (a file of two names, or one whose reader holds a flock
lock), and files that change during every read. A load gives a data set the file held, or
an error that names the file; never a mix of two. And the errors of loads and saves that are
not HDF5: OSErrors keep their errno and name the file."""
import contextlib
import errno
import fcntl
import importlib.util
import itertools
import os
import random
import signal
import statistics
import time
from collections import Counter
from pathlib import Path

import pytest

from zelpyx.zelpy.zelpy import ProjectCalibration, ProjectFile, ZelDataSet

_spec = importlib.util.spec_from_file_location(
    "test_save_file_systems", Path(__file__).resolve().parent / "test_save_file_systems.py")
file_systems = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(file_systems)
writers = file_systems.writers
synthetic = writers.synthetic
np = synthetic.np


def stereo_image(rows, first):
    """The image of a data set of one stereo area of rows x 1000 points whose X, Y, Z, U, V
    and W count from first, 1000 apart: 24 bytes a point. Of two such images, one with the
    coordinates of one and the displacements of the other is neither."""
    values = first + np.arange(rows * 1000, dtype=np.float32)
    variables = [(name, name, synthetic.GLOBAL_COORDINATE if name in "XYZ" else synthetic.GLOBAL_DISPLACEMENT,
                  values + 1000 * k) for k, name in enumerate("XYZUVW")]
    data_set = ZelDataSet()
    data_set.load_from_data(synthetic.encode_data_set([synthetic.encode_area(rows, 1000, variables)]), "step.out")
    return data_set.export_raw()


def loaded(path):
    """The image of what a load of path gives, or the exception it raises."""
    data_set = ZelDataSet()
    try:
        data_set.load(str(path))
    except Exception as error:
        return error
    return data_set.export_raw()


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


@contextlib.contextmanager
def child(work):
    """work(go, done) in a forked child for the body; go and done are pipes from and to this
    process, whose ends the body gets: (write end of go, read end of done)."""
    go, go_end = os.pipe()
    done_end, done = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(go_end)
            os.close(done_end)
            signal.alarm(120)
            work(go, done)
        finally:
            os._exit(0)
    os.close(go)
    os.close(done)
    try:
        yield go_end, done_end
    finally:
        os.close(go_end)
        os.close(done_end)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def saving(path, images, on_request):
    """A child's work: saves images over path in turn by ZelDataSet.save, one for each byte it
    reads, answering each with a byte, until its input ends; or, not on request, one after
    the other, letting other processes run between them."""
    def work(go, done):
        data_sets = []
        for image in images:
            data_set = ZelDataSet()
            data_set.load_from_data(image, "step.out")
            data_sets.append(data_set)
        turns = iter(lambda: os.read(go, 1), b"") if on_request else itertools.repeat(b"")
        for index, _ in enumerate(turns):
            data_sets[index % 2].save(str(path))
            if on_request:
                os.write(done, b"s")
            else:
                time.sleep(0)
    return work


def outcome(result, images, path):
    """"old" or "new" for an image of images, "refused" for an error that names path,
    "mixed" for any other image."""
    if isinstance(result, Exception):
        return "refused" if str(path) in str(result) else repr(result)
    return {images[0]: "old", images[1]: "new"}.get(result, "mixed")


def race(path, images, loads):
    """Outcomes of loads of path, each started at a random moment between the request of a
    save of the next of images by a child and the save's first change of the file; the two
    processes on one CPU."""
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
            outcomes[outcome(loaded(path), images, path)] += 1
            os.read(done, 1)
    return outcomes


@contextlib.contextmanager
def holding(path, holder):
    """path with a second name, or held open by this process with a shared flock lock: either
    way a save copies into the file."""
    if holder == "second name":
        os.link(path, path.with_name("second name"))
        yield
        return
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_SH)
        yield


def in_folder(tmp_path):
    return contextlib.nullcontext(tmp_path)


def in_tmpfs(tmp_path):
    return file_systems.tmpfs(tmp_path / "tmpfs", "64m")


def in_ext2(tmp_path):
    """ext2: change times from the coarse clock, without the fine-grained stamps that ext4,
    xfs, btrfs and tmpfs give a file looked at since its last change (Linux 6.13 on)."""
    return file_systems.loop_file_system(tmp_path, 64 << 20, ["mkfs.ext2", "-q"])


FOLDERS = {"tmp_path": in_folder, "tmpfs": in_tmpfs}
RACE_ROWS = 350  # 8.4 MB


@pytest.mark.parametrize("folder, holder", [("tmp_path", "second name"), ("tmp_path", "flock"),
                                            ("tmpfs", "second name")])
def test_loads_racing_copies_into_the_file_never_mix(tmp_path, folder, holder):
    """300 loads, each at a random moment of another process's save into the file: each
    gives the old or the new data set, or refuses the file (a copy in progress has its
    first bytes zeroed); a third of them at least load."""
    images = [stereo_image(RACE_ROWS, 0.0), stereo_image(RACE_ROWS, 0.5)]
    with FOLDERS[folder](tmp_path) as root:
        path = root / "step-0001_0.out"
        path.write_bytes(images[0])
        with holding(path, holder):
            outcomes = race(path, images, 300)
    assert set(outcomes) <= {"old", "new", "refused"}, outcomes
    assert outcomes["old"] + outcomes["new"] >= 100, outcomes


def test_loads_on_coarse_timestamps_never_mix(tmp_path):
    """ext2 stamps two changes within one tick of the coarse clock alike: 1000 loads while
    another process saves small data sets into the file without pause give none of the mixes
    that a load not waiting out the tick of the last change gives there."""
    images = [stereo_image(20, 0.0), stereo_image(20, 0.5)]
    with in_ext2(tmp_path) as root:
        path = root / "step-0001_0.out"
        path.write_bytes(images[0])
        with holding(path, "second name"), on_one_cpu(), child(saving(path, images, False)):
            outcomes = Counter()
            for _ in range(1000):
                time.sleep(0)
                outcomes[outcome(loaded(path), images, path)] += 1
    assert set(outcomes) <= {"old", "new", "refused"}, outcomes
    assert outcomes["old"] + outcomes["new"] >= 100, outcomes


# ---------------------------------------------------------------------------------------
# Files that change during every read. Another process changes the file's times again and
# again, its content kept; a read overlaps a change unless that process did not run during
# it, so each case tries a few times: the reads that saw no change give the file's content.

def touches(path):
    """A child's work: gives path a new modification time again and again."""
    def work(go, done):
        os.write(done, b"r")
        for stamp in range(1, 1 << 62):
            os.utime(path, ns=(stamp, stamp))
    return work


@contextlib.contextmanager
def changing(path):
    with child(touches(path)) as (_, done):
        os.read(done, 1)
        yield


def changed_error(error, path):
    """Whether error is the OSError of a file that changed during each of its reads."""
    return (isinstance(error, OSError) and error.errno == errno.EAGAIN and error.filename == str(path)
            and error.strerror.startswith("Changed while it was read"))


def first_failure(action, tries=5):
    """The exception of the first of tries calls of action that raises one; None where none does."""
    for _ in range(tries):
        try:
            action()
        except Exception as error:
            return error
    return None


def large_project(tmp_path, name="project.q3d"):
    """A project whose document names 50,000 images, and with 8 MiB of other members."""
    path = tmp_path / name
    path.write_bytes(writers.project_archive([f"image-{index:06d}.tif" for index in range(50000)], 8 << 20))
    return path


def test_a_data_set_file_changed_during_every_read_is_refused(tmp_path):
    path = tmp_path / "step-0001_0.out"
    path.write_bytes(stereo_image(RACE_ROWS, 0.0))
    data_set = ZelDataSet()
    with changing(path):
        error = first_failure(lambda: data_set.load(str(path)))
    assert isinstance(error, NameError) and str(error) == f"Unable to find file: {path} or file is corrupted"
    assert changed_error(error.__cause__, path), repr(error.__cause__)
    assert str(error.__cause__) == f"[Errno {errno.EAGAIN}] Changed while it was read, 10 times in a row: '{path}'"


def test_a_project_changed_during_every_read_is_refused(tmp_path):
    path = large_project(tmp_path)
    with changing(path):
        error = first_failure(lambda: ProjectFile(str(path)))
    assert isinstance(error, ValueError) and str(error) == f"Could not process {path}"
    assert changed_error(error.__context__, path), repr(error.__context__)


def test_a_project_save_whose_source_changes_is_refused(tmp_path):
    """The archive whose members a save carries over changes while the save reads them: the
    save fails with EAGAIN naming it, and the file it was to write is as it was."""
    source = large_project(tmp_path, "source.q3d")
    project = ProjectFile(str(source))
    target = tmp_path / "target.q3d"
    target.write_bytes(b"old")
    with changing(source):
        for _ in range(5):
            before = target.read_bytes()
            try:
                project.save_project(str(target))
            except OSError as raised:
                error = raised
                break
        else:
            pytest.fail("every save went through")
    assert changed_error(error, source), repr(error)
    assert target.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["source.q3d", "target.q3d"]


def interrupts(pid):
    """A child's work: sends SIGINT to pid after 50 ms (from another process: a thread of
    this one waits for the interpreter lock that a data-set load holds)."""
    def work(go, done):
        time.sleep(0.05)
        os.kill(pid, signal.SIGINT)
    return work


@pytest.mark.parametrize("kind", ["data set", "project"])
def test_ctrl_c_ends_the_reads_of_a_changing_file(tmp_path, plate, kind):
    """SIGINT while a load reads a changing file again ends the load with KeyboardInterrupt."""
    if kind == "data set":
        path = tmp_path / "step-0001_0.out"
        path.write_bytes(stereo_image(RACE_ROWS, 0.0))
        load = plate.load
    else:
        path, load = large_project(tmp_path), ProjectFile
    before = plate.export_raw()
    armed = False

    def interrupt(*_):
        if armed:
            raise KeyboardInterrupt
    previous = signal.signal(signal.SIGINT, interrupt)
    interrupted = False
    try:
        with changing(path):
            for _ in range(5):
                armed = True
                try:
                    with child(interrupts(os.getpid())):
                        load(str(path))
                except KeyboardInterrupt:
                    interrupted = True
                except Exception:
                    pass
                finally:
                    armed = False
                if interrupted:
                    break
    finally:
        signal.signal(signal.SIGINT, previous)
    assert interrupted
    assert (plate.export_raw(), plate.file_name()) == (before, "synthetic.out")


# ---------------------------------------------------------------------------------------
# OSErrors of loads and saves: the errno, and the name of the file.

def plain_errno(action):
    with pytest.raises(OSError) as raised:
        action()
    return raised.value.errno


def names(error, path, number):
    return isinstance(error, OSError) and (error.errno, error.filename) == (number, str(path))


def unreachable(tmp_path, case, suffix):
    """A name under tmp_path that no plain open reaches, by case."""
    if case == "missing":
        return tmp_path / ("missing" + suffix)
    if case == "missing folder":
        return tmp_path / "missing" / ("step" + suffix)
    if case == "below a file":
        (tmp_path / "file").touch()
        return tmp_path / "file" / ("step" + suffix)
    if case == "a folder":
        (tmp_path / ("folder" + suffix)).mkdir()
        return tmp_path / ("folder" + suffix)
    os.symlink("loop" + suffix, tmp_path / ("loop" + suffix))
    return tmp_path / ("loop" + suffix)


UNREACHABLE = ["missing", "missing folder", "below a file", "a folder", "a loop of links"]
UNWRITABLE = UNREACHABLE[1:]


@pytest.mark.parametrize("case", UNREACHABLE)
def test_load_errors_name_the_file_and_errno(tmp_path, plate, case):
    """The errno of a plain open for reading, with the file's name, as the cause of a
    data-set load's NameError and the context of a project load's ValueError."""
    path = unreachable(tmp_path, case, ".out")
    number = plain_errno(lambda: open(path, "rb").read())
    with pytest.raises(NameError, match=f"^Unable to find file: {path} or file is corrupted$") as raised:
        plate.load(str(path))
    assert names(raised.value.__cause__, path, number), repr(raised.value.__cause__)
    path = unreachable(tmp_path, case, ".q3d")
    with pytest.raises(ValueError, match=f"^Could not process {path}$") as raised:
        ProjectFile().load(str(path))
    assert names(raised.value.__context__, path, number), repr(raised.value.__context__)


@pytest.mark.parametrize("case", UNWRITABLE)
def test_save_errors_name_the_file_and_errno(tmp_path, plate, case):
    """A data-set save's OSError keeps its message and takes the errno of a plain open for
    writing, caused by that errno's OSError with the file's name."""
    path = unreachable(tmp_path, case, ".out")
    number = plain_errno(lambda: open(path, "wb").write(b"x"))
    with pytest.raises(OSError, match=f"^Unable to save file: {path}$") as raised:
        plate.save(str(path))
    assert raised.value.errno == number
    assert names(raised.value.__cause__, path, number), repr(raised.value.__cause__)


def test_a_load_that_reads_no_data_set_has_no_cause(tmp_path, plate):
    path = tmp_path / "text.out"
    path.write_text("not a data set")
    with pytest.raises(NameError) as raised:
        plate.load(str(path))
    assert raised.value.__cause__ is None
