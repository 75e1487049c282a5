"""Errors of the loads and saves that are not HDF5: an OSError keeps its errno and names the
file, as a plain open's does; a file that changes during every read of a load is refused
with EAGAIN naming it, and Ctrl-C ends such a load."""
import contextlib
import errno
import os
import signal
import subprocess
import sys

import pytest

from zelpyx.zelpy.zelpy import ProjectFile, ZelDataSet

# Gives the file a new modification time again and again, its content kept; says so first.
TOUCHER = """import os, sys
print(flush=True)
for stamp in range(1, 1 << 62):
    os.utime(sys.argv[1], ns=(stamp, stamp))
"""
# Sends SIGINT to a process after 50 ms: from another process, for a thread of the test's
# own waits for the interpreter lock that a data-set load holds.
INTERRUPTER = "import os, sys, time; time.sleep(0.05); os.kill(int(sys.argv[1]), 2)"


@contextlib.contextmanager
def running(script, *arguments):
    """A Python interpreter running script with arguments for the body."""
    process = subprocess.Popen([sys.executable, "-c", script, *map(str, arguments)], stdout=subprocess.PIPE)
    try:
        yield process
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


@contextlib.contextmanager
def changing(path):
    """Another process changing the file at path for the body: a read overlaps a change
    unless that process did not run during it, so the cases below try a few times."""
    with running(TOUCHER, path) as toucher:
        toucher.stdout.readline()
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


@pytest.fixture
def large_data_set(tmp_path, encoder):
    """A data-set file of 8 MB, whose loads take a few milliseconds."""
    values = encoder.np.arange(1000 * 1000, dtype=encoder.np.float32)
    area = encoder.encode_area(1000, 1000, [("x", "x", encoder.PIXEL_COORDINATE, values),
                                            ("y", "y", encoder.PIXEL_COORDINATE, values)])
    path = tmp_path / "step-0001_0.out"
    path.write_bytes(encoder.encode_data_set([area]))
    return path


@pytest.fixture
def large_project(make_project):
    """A project whose document names 50,000 images, beside 8 MiB of another member."""
    def make(name="project.q3d"):
        images = "".join(f"<deformed>image-{index:06d}.tif</deformed>" for index in range(50000))
        return make_project(f"<project><files>{images}</files></project>", {"payload.bin": os.urandom(8 << 20)},
                            name, stored=True)
    return make


def test_a_data_set_file_changed_during_every_read_is_refused(large_data_set):
    path = large_data_set
    data_sets = []

    def load():
        data_sets.append(ZelDataSet())  # one each: a try may load the file whole
        data_sets[-1].load(str(path))

    with changing(path):
        error = first_failure(load)
    data_set = data_sets[-1]
    assert isinstance(error, NameError) and str(error) == f"Unable to find file: {path} or file is corrupted"
    assert changed_error(error.__cause__, path), repr(error.__cause__)
    assert str(error.__cause__) == f"[Errno {errno.EAGAIN}] Changed while it was read, 10 times in a row: '{path}'"
    assert (data_set.num_data(), data_set.file_name()) == (0, None)


def test_a_project_changed_during_every_read_is_refused(large_project):
    path = large_project()
    with changing(path):
        error = first_failure(lambda: ProjectFile(path))
    assert isinstance(error, ValueError) and str(error) == f"Could not process {path}"
    assert changed_error(error.__context__, path), repr(error.__context__)


def test_a_project_save_whose_source_changes_is_refused(tmp_path, large_project):
    """The archive whose members a save carries over changes while the save reads them: the
    save fails with EAGAIN naming it, and the file it was to write is as it was."""
    source = large_project("source.q3d")
    project = ProjectFile(source)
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


@pytest.mark.parametrize("kind", ["data set", "project"])
def test_ctrl_c_ends_the_reads_of_a_changing_file(plate, large_data_set, large_project, kind):
    """SIGINT while a load reads a changing file again ends the load with KeyboardInterrupt;
    the data set loaded into is unchanged."""
    path, load = (large_data_set, plate.load) if kind == "data set" else (large_project(), ProjectFile)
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
                    with running(INTERRUPTER, os.getpid()):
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
# The errno of a plain open, and the file's name.

def plain_errno(action):
    with pytest.raises(OSError) as raised:
        action()
    return raised.value.errno


def names(error, path, number):
    return isinstance(error, OSError) and (error.errno, error.filename) == (number, str(path))


def unreachable(tmp_path, case, suffix):
    """A name under tmp_path that a plain open cannot open, by case."""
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


@pytest.mark.parametrize("case", UNREACHABLE[1:])
def test_save_errors_name_the_file_and_errno(tmp_path, plate, case):
    """A data-set save's OSError keeps its message and takes the errno of a plain open for
    writing, caused by that errno's OSError with the file's name."""
    path = unreachable(tmp_path, case, ".out")
    number = plain_errno(lambda: open(path, "wb").write(b"x"))
    with pytest.raises(OSError, match=f"^Unable to save file: {path}$") as raised:
        plate.save(str(path))
    assert raised.value.errno == number
    assert names(raised.value.__cause__, path, number), repr(raised.value.__cause__)


def test_a_load_that_reads_no_data_set_has_no_errno(tmp_path, plate):
    path = tmp_path / "text.out"
    path.write_text("not a data set")
    with pytest.raises(NameError) as raised:
        plate.load(str(path))
    assert not isinstance(raised.value.__cause__, OSError)
