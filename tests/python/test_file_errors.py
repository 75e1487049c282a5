"""Errors of the loads and saves that are not HDF5: an OSError keeps its errno and names the
file, as a plain open's does; a file that changes during every read of a load is refused
with EAGAIN naming it, and Ctrl-C ends such a load; a load that a write overlaps reads
again and gives what was written, never a mix; a load of a file that a rename replaces
meanwhile gives the version it opened. The changes are made by another process while the
kernel holds the read (fanotify), so that each falls within the read it is for."""
import contextlib
import errno
import os
import signal
import subprocess
import sys
import threading

import pytest

from zelpyx.zelpy.zelpy import ProjectFile, ZelDataSet

# Changes the file at argv[1] during each read of it: fanotify holds the read until the
# change is made. Each read gives the file a new modification time; with the name of a file
# in argv[2], the second read instead writes that file's bytes over it, or, with "rename" in
# argv[4], the first read renames that file over its name; no other read changes it. With a
# process id in argv[3], the first read also sends that process SIGINT. Prints an empty line
# once it watches, or why it cannot.
CHANGER = """import ctypes, os, signal, struct, sys
path, content, interrupted, renames = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "rename"
FAN_CLOEXEC, FAN_CLASS_CONTENT, FAN_MARK_ADD, FAN_ACCESS_PERM, FAN_ALLOW = 0x1, 0x4, 0x1, 0x20000, 0x1
libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
group = libc.fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT, os.O_RDONLY)
if group < 0 or libc.fanotify_mark(group, FAN_MARK_ADD, FAN_ACCESS_PERM, -100, os.fsencode(path)) != 0:
    sys.exit(print("fanotify:", os.strerror(ctypes.get_errno()), flush=True))
print(flush=True)
reads = 0
while events := os.read(group, 4096):
    offset = 0
    while offset < len(events):
        length, descriptor = struct.unpack_from("=I12xi", events, offset)
        reads += 1
        if not content:
            os.utime(path, ns=(reads, reads))
        elif renames:
            if reads == 1:
                os.rename(content, path)
        elif reads == 2:
            with open(path, "r+b") as file, open(content, "rb") as new:
                file.write(new.read())
        if reads == 1 and interrupted:
            os.kill(interrupted, signal.SIGINT)
        os.write(group, struct.pack("=iI", descriptor, FAN_ALLOW))
        os.close(descriptor)
        offset += length
"""


@contextlib.contextmanager
def changing(path, content="", interrupted=0, how="write"):
    """Another process changing the file at path during each read of it for the body (see
    CHANGER); skips where the machine does not let it watch the reads."""
    process = subprocess.Popen([sys.executable, "-c", CHANGER, str(path), str(content), str(interrupted), how],
                               stdout=subprocess.PIPE, text=True)
    try:
        reason = process.stdout.readline().strip()
        if reason:
            pytest.skip(reason)
        yield
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


def changed_error(error, path):
    """Whether error is the OSError of a file that changed during each of its reads."""
    return (isinstance(error, OSError) and error.errno == errno.EAGAIN and error.filename == str(path)
            and error.strerror.startswith("Changed while it was read"))


def data_set_image(encoder, first):
    """A data-set file image of 200 x 200 points, which a load reads in several reads: x and y
    count from first on."""
    values = first + encoder.np.arange(200 * 200, dtype=encoder.np.float32)
    return encoder.encode_data_set([encoder.encode_area(200, 200, [("x", "x", encoder.PIXEL_COORDINATE, values),
                                                                   ("y", "y", encoder.PIXEL_COORDINATE, values)])])


@pytest.fixture
def data_set_file(tmp_path, encoder):
    path = tmp_path / "step-0001_0.out"
    path.write_bytes(data_set_image(encoder, 0.0))
    return path


@pytest.fixture
def project_file(make_project):
    """A project archive beside another member."""
    def make(name="project.q3d"):
        return make_project("<project><files><deformed>image-000000.tif</deformed></files></project>",
                            {"payload.bin": bytes(range(256)) * 64}, name, stored=True)
    return make


def test_a_data_set_file_changed_during_every_read_is_refused(data_set_file):
    path = data_set_file
    data_set = ZelDataSet()
    with changing(path), pytest.raises(NameError) as raised:
        data_set.load(str(path))
    error = raised.value
    assert str(error) == f"Unable to find file: {path} or file is corrupted"
    assert changed_error(error.__cause__, path), repr(error.__cause__)
    assert str(error.__cause__) == f"[Errno {errno.EAGAIN}] Changed while it was read, 10 times in a row: '{path}'"
    assert (data_set.num_data(), data_set.file_name()) == (0, None)


def test_a_data_set_load_that_a_write_overlaps_gives_what_was_written(tmp_path, encoder, loader, data_set_file):
    """The write comes between two reads of the first decode, which takes a mix of both data
    sets; the load reads the file again and gives the new one."""
    old, new = data_set_file.read_bytes(), data_set_image(encoder, 0.25)
    written = tmp_path / "new.out"
    written.write_bytes(new)
    exported = [loader(image).export_raw() for image in (old, new, old[:1 << 16] + new[1 << 16:])]
    assert len(set(exported)) == 3  # the mix decodes, as neither
    data_set = ZelDataSet()
    with changing(data_set_file, written):
        data_set.load(str(data_set_file))
    assert (data_set.export_raw(), data_set.file_name()) == (exported[1], str(data_set_file))


def project_version(make_project, name, image):
    """A project archive whose one deformed image is image, beside a member that takes
    several reads."""
    return make_project(f"<project><files><deformed>{image}</deformed></files></project>",
                        {"payload.bin": bytes(range(256)) * 64}, name, stored=True)


@pytest.fixture
def versions(tmp_path, encoder, loader, make_project):
    """kind -> (the first version's path, the second's, load(path) -> what a load of the
    path gives, what a load of each version gives)."""
    def make(kind):
        if kind == "data set":
            images = [data_set_image(encoder, first) for first in (0.0, 0.25)]
            paths = [tmp_path / name for name in ("step-0001_0.out", "second.out")]
            for path, image in zip(paths, images):
                path.write_bytes(image)

            def load(path):
                data_set = ZelDataSet()
                data_set.load(str(path))
                return data_set.export_raw()
            return (*paths, load, [loader(image).export_raw() for image in images])
        paths = [project_version(make_project, name, image)
                 for name, image in (("project.q3d", "first.tif"), ("second.q3d", "second.tif"))]
        return (*paths, lambda path: ProjectFile(path).get_deformed_images(), [["first.tif"], ["second.tif"]])
    return make


@pytest.mark.parametrize("kind", ["data set", "project"])
def test_a_load_of_a_file_replaced_during_its_read_gives_the_version_it_opened(versions, kind):
    """Another file renamed over the name during the first read leaves the open file whole:
    the load takes it, though the name now leads to the other version."""
    path, second, load, loaded = versions(kind)
    with changing(path, second, how="rename"):
        assert load(path) == loaded[0]
    assert load(path) == loaded[1]


# Replaces the file at argv[1] by each of the files argv[2:] in turn, for ever: each is
# copied beside it and renamed over its name. Prints an empty line after the first round.
REPLACER = """import os, shutil, sys
path, versions, rounds = sys.argv[1], sys.argv[2:], 0
while True:
    for number, version in enumerate(versions):
        shutil.copyfile(version, f"{path}.{number}")
        os.replace(f"{path}.{number}", path)
    rounds += 1
    if rounds == 1:
        print(flush=True)
"""


@pytest.mark.parametrize("kind", ["data set", "project"])
def test_loads_beside_a_process_that_replaces_the_file_give_whole_versions(tmp_path, versions, kind):
    """Loads, one after another, while another process renames one of two versions over the
    file in a tight loop: each gives one version whole, and neither fails, until both were seen."""
    path, second, load, loaded = versions(kind)
    first = tmp_path / "first"
    first.write_bytes(open(path, "rb").read())
    process = subprocess.Popen([sys.executable, "-c", REPLACER, str(path), str(first), str(second)],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "\n"
        seen, loads = set(), 0
        while loads < 20 or len(seen) < 2:
            assert loads < 5000, "the loads saw one version only"
            version = load(path)
            assert version in loaded, "a load gave neither version whole"
            seen.add(loaded.index(version))
            loads += 1
    finally:
        process.kill()
        process.wait()
        process.stdout.close()


def test_other_threads_run_while_a_data_set_file_is_read(data_set_file):
    """With switches only where the GIL is let go, a thread woken before the load runs
    during it: the load of a file changed during every read lets go while it reads."""
    woken, ran = threading.Event(), []
    thread = threading.Thread(target=lambda: woken.wait() and ran.append(True))
    thread.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        with changing(data_set_file):
            woken.set()
            with pytest.raises(NameError):
                ZelDataSet().load(str(data_set_file))
            assert ran == [True]
    finally:
        sys.setswitchinterval(interval)
        woken.set()
        thread.join()


def test_a_project_changed_during_every_read_is_refused(project_file):
    path = project_file()
    with changing(path), pytest.raises(ValueError) as raised:
        ProjectFile(path)
    assert str(raised.value) == f"Could not process {path}"
    assert changed_error(raised.value.__context__, path), repr(raised.value.__context__)


def test_a_project_save_whose_source_changes_is_refused(tmp_path, project_file):
    """The archive whose members a save carries over changes while the save reads them: the
    save fails with EAGAIN naming it, and the file it was to write is as it was."""
    source = project_file("source.q3d")
    project = ProjectFile(source)
    target = tmp_path / "target.q3d"
    target.write_bytes(b"old")
    with changing(source), pytest.raises(OSError) as raised:
        project.save_project(str(target))
    assert changed_error(raised.value, source), repr(raised.value)
    assert target.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["source.q3d", "target.q3d"]


@pytest.fixture
def ctrl_c_raises():
    """SIGINT raising KeyboardInterrupt for the test, as in an interactive run: a process
    started as a background job of a shell without job control ignores it."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("kind", ["data set", "project"])
def test_ctrl_c_ends_the_reads_of_a_changing_file(plate, data_set_file, project_file, ctrl_c_raises, kind):
    """SIGINT during a load's read of a file that changes meanwhile ends the load with
    KeyboardInterrupt before it reads again; the data set loaded into is unchanged. The
    signal is handled as the read it came during returns, whatever the load of the machine."""
    path, load = (data_set_file, plate.load) if kind == "data set" else (project_file(), ProjectFile)
    before = plate.export_raw()
    with changing(path, interrupted=os.getpid()), pytest.raises(KeyboardInterrupt):
        load(str(path))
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
