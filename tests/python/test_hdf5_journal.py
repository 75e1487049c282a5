"""The journal of a save into an HDF5 file: laid back by the next access of the module from
any process, dropped where it was cut short or belongs to another file, as readable as the
file and no more, refused by name where it cannot be laid back; and the saves HDF5 itself
refuses (a file a SWMR writer holds or held) or that name another file."""
import errno
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import h5py
import numpy as np
import pytest

import zelpyx.zelpy._native as _native
from zelpyx.zelpy.zelpy import ZelDataSet, ZelDataSetReader

import make_synthetic as synthetic
from save_helpers import in_child

SUFFIX = ".zelpy-journal"
OWNER = 1234
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")


def data_set(n, points=3_000):
    values = n + np.arange(points, dtype=np.float32)
    loaded = ZelDataSet()
    loaded.load_from_data(synthetic.encode_data_set([synthetic.encode_area(1, points, [
        ("x", "x", synthetic.PIXEL_COORDINATE, values), ("sigma", "sigma", synthetic.CORRELATION, values)])]), "x")
    return loaded


def loaded(name):
    found = ZelDataSet()
    found.load(name)
    return found.export_raw()


def load_refusal(path):
    """[message, errno] of the refusal of a load of the entry "0" of the file at path."""
    try:
        loaded(f"{path}:out:0")
    except OSError as error:
        return [str(error), error.errno]
    return ["loaded", None]


@pytest.fixture
def shared_folder():
    """A folder that every user may reach (pytest's own folders are root's alone)."""
    top = tempfile.mkdtemp()
    os.chmod(top, 0o755)
    yield Path(top)
    shutil.rmtree(top)


def killed_save(kill_runner, folder, entries=3, key="1", name=lambda path: path):
    """A file of entries "0", "1", ... saved by the module, and a save of a new content over
    key killed (through the file's name(path)) before its last change, so that it left the
    file changed and its journal. Returns (path, the file's bytes before, the image of the
    killed save)."""
    path = folder / "e.h5"
    for n in range(entries):
        data_set(n).save(f"{path}:out:{n}")
    before = path.read_bytes()
    image = data_set(99, 5_000).export_raw()
    (folder / "image").write_bytes(image)
    probe = folder / "probe.h5"
    shutil.copy(path, probe)
    code, count = kill_runner.run("save", f"{probe}:out:{key}", folder / "image", 0, str(probe))
    os.unlink(probe)
    assert code == 0
    code, _ = kill_runner.run("save", f"{name(path)}:out:{key}", folder / "image", count, str(path))
    assert code == -signal.SIGKILL
    os.unlink(folder / "image")
    assert path.read_bytes() != before and (folder / ("e.h5" + SUFFIX)).exists()
    return path, before, image


ACCESSES = {
    "a load": lambda path: loaded(f"{path}:out:0"),
    "a series listing": lambda path: ZelDataSetReader(str(path)).get_dataset_list(),
    "a save of another key": lambda path: data_set(7).save(f"{path}:out:other"),
}


@pytest.mark.parametrize("access", ACCESSES.values(), ids=ACCESSES.keys())
@pytest.mark.parametrize("where", ["this process", "another process"])
def test_the_next_access_lays_back_what_a_killed_save_changed(kill_runner, tmp_path, access, where):
    path, before, _ = killed_save(kill_runner, tmp_path)
    if where == "this process":
        access(path)
    else:
        in_child(lambda: access(path) and None)
    assert not (tmp_path / ("e.h5" + SUFFIX)).exists()
    with h5py.File(path, "r") as h5:
        assert sorted(h5["out"]) in (["0", "1", "2"], ["0", "1", "2", "other"])
    if access is not ACCESSES["a save of another key"]:
        assert path.read_bytes() == before
    assert loaded(f"{path}:out:1") == data_set(1).export_raw()


@pytest.mark.parametrize("length", [0, 10, 43], ids=["empty", "cut in the magic", "cut before its check"])
def test_a_journal_cut_short_in_its_header_is_dropped_and_the_file_untouched(kill_runner, tmp_path, length):
    path, _, _ = killed_save(kill_runner, tmp_path)
    journal = tmp_path / ("e.h5" + SUFFIX)
    os.truncate(journal, length)
    killed = path.read_bytes()
    with pytest.raises(NameError):  # what the killed save left, which h5py cannot open
        ZelDataSetReader(str(path)).get_dataset_list()
    assert not journal.exists() and path.read_bytes() == killed


def test_a_journal_of_a_file_replaced_meanwhile_is_dropped(kill_runner, tmp_path):
    path, before, _ = killed_save(kill_runner, tmp_path)
    replacement = tmp_path / "replacement.h5"
    data_set(5).save(f"{replacement}:out:only")
    os.replace(replacement, path)
    fresh = path.read_bytes()
    assert loaded(f"{path}:out:only") == data_set(5).export_raw()
    assert path.read_bytes() == fresh and not (tmp_path / ("e.h5" + SUFFIX)).exists()


def linked_file(path):
    link = path.parent.parent / "link.h5"
    link.symlink_to(path)
    return link


def through_linked_folder(path):
    folder = path.parent.parent / "linked folder"
    folder.symlink_to(path.parent)
    return folder / path.name


def relative(path):
    return path.relative_to(Path.cwd())


NAMES = {"its path": lambda path: path, "a link to it": linked_file, "a linked folder": through_linked_folder,
         "a relative path": relative}


@pytest.mark.parametrize("saved_as, loaded_as", [("its path", "a link to it"), ("its path", "a linked folder"),
                                                ("its path", "a relative path"), ("a link to it", "its path"),
                                                ("a linked folder", "its path")])
def test_the_journal_lies_beside_the_file_whatever_name_saves_and_loads_it(kill_runner, tmp_path, monkeypatch,
                                                                          saved_as, loaded_as):
    monkeypatch.chdir(tmp_path)  # a relative path is relative to the folder the test leaves as it found it
    real = tmp_path / "real"
    real.mkdir()
    path, before, _ = killed_save(kill_runner, real, name=NAMES[saved_as])
    assert loaded(f"{NAMES[loaded_as](path)}:out:2") == data_set(2).export_raw()
    assert path.read_bytes() == before and not (real / ("e.h5" + SUFFIX)).exists()


def test_a_file_of_the_users_under_the_journals_name_is_left_alone(tmp_path):
    path = tmp_path / "e.h5"
    data_set(0).save(f"{path}:out:0")
    notes = tmp_path / ("e.h5" + SUFFIX)
    notes.write_bytes(b"a user's own notes")
    assert loaded(f"{path}:out:0") == data_set(0).export_raw()
    data_set(1).save(f"{path}:out:0")  # without a journal: none can be made beside it
    assert loaded(f"{path}:out:0") == data_set(1).export_raw()
    assert notes.read_bytes() == b"a user's own notes"


# ---------------------------------------------------------------- who may read and lay it back

@needs_root
@pytest.mark.parametrize("mode", [0o640, 0o604, 0o600])
def test_the_journal_is_as_readable_as_the_file(kill_runner, shared_folder, mode):
    path = shared_folder / "e.h5"
    data_set(0).save(f"{path}:out:0")
    os.chown(path, OWNER, OWNER + 1)
    os.chmod(path, mode)
    image = shared_folder / "image"
    image.write_bytes(data_set(3).export_raw())
    probe = shared_folder / "probe.h5"
    shutil.copy2(path, probe)
    code, count = kill_runner.run("save", f"{probe}:out:0", image, 0, str(probe))
    code, _ = kill_runner.run("save", f"{path}:out:0", image, count, str(path))
    assert code == -signal.SIGKILL
    journal = os.stat(str(path) + SUFFIX)
    assert (journal.st_uid, journal.st_gid, stat.S_IMODE(journal.st_mode)) == (OWNER, OWNER + 1, mode)


@needs_root
def test_a_process_that_may_not_write_the_file_is_refused_naming_the_journal(kill_runner, shared_folder):
    path, before, _ = killed_save(kill_runner, shared_folder)
    os.chmod(path, 0o644)
    killed = path.read_bytes()
    refusal = in_child(load_refusal, path, user=OWNER)[0]
    assert f"{path}{SUFFIX}" in refusal and refusal.startswith(f"Cannot open {path}")
    assert path.read_bytes() == killed
    loaded(f"{path}:out:0")  # root may write it: laid back
    assert path.read_bytes() == before


@needs_root
def test_a_save_where_no_journal_can_be_made_goes_on_without_one(shared_folder):
    folder = shared_folder / "theirs"
    folder.mkdir()
    path = folder / "e.h5"
    data_set(0).save(f"{path}:out:0")
    os.chown(path, OWNER, OWNER)
    in_child(lambda: data_set(4).save(f"{path}:out:0"), user=OWNER)
    assert sorted(os.listdir(folder)) == ["e.h5"]
    assert loaded(f"{path}:out:0") == data_set(4).export_raw()


@needs_root
def test_a_journal_its_sticky_folder_keeps_is_laid_back_and_emptied(kill_runner, shared_folder):
    """In a sticky folder another user may write the file and the journal but not remove
    the journal: laid back, it is emptied, and a save there goes on without one."""
    os.chmod(shared_folder, 0o1777)
    path, before, _ = killed_save(kill_runner, shared_folder)
    os.chown(path, OWNER, OWNER)
    os.chmod(path, 0o666)
    journal = Path(f"{path}{SUFFIX}")
    os.chown(journal, OWNER, OWNER)
    os.chmod(journal, 0o666)
    in_child(lambda: loaded(f"{path}:out:0") and None, user=OWNER + 1)
    assert path.read_bytes() == before and journal.stat().st_size == 0
    in_child(lambda: data_set(8).save(f"{path}:out:0"), user=OWNER + 1)
    assert journal.stat().st_size == 0
    assert loaded(f"{path}:out:0") == data_set(8).export_raw() and not journal.exists()


def test_the_file_of_a_save_refuses_a_position_before_its_start_and_reads_nothing_past_its_end(tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"abc")
    descriptor = os.open(path, os.O_RDWR)
    try:
        stream = _native.journaled_file(descriptor, -1)
        for offset, whence in [(-1, os.SEEK_SET), (-4, os.SEEK_END), (-1, os.SEEK_CUR)]:
            with pytest.raises(OSError) as raised:
                stream.seek(offset, whence)
            assert raised.value.errno == errno.EINVAL and stream.tell() == 0
        stream.seek(10)
        assert stream.read() == b"" and stream.readinto(bytearray(4)) == 0
        stream.seek(1)
        assert stream.read() == b"bc"
        stream.let_go()
    finally:
        os.close(descriptor)


@needs_root
def test_a_journal_of_a_user_who_owns_neither_the_file_nor_the_loader_is_refused_and_kept(kill_runner,
                                                                                          shared_folder):
    """In a sticky folder anyone may put a file under the journal's name: laying back
    another user's bytes would write what that user may not into the file."""
    os.chmod(shared_folder, 0o1777)
    path, _, _ = killed_save(kill_runner, shared_folder)
    os.chown(path, OWNER, OWNER)
    os.chmod(path, 0o644)
    journal = Path(f"{path}{SUFFIX}")
    os.chown(journal, OWNER + 1, OWNER + 1)
    os.chmod(journal, 0o666)
    killed = path.read_bytes()
    for refusal in (in_child(load_refusal, path, user=OWNER), load_refusal(path)):
        assert refusal[0].startswith(f"Cannot open {path}: its journal {journal} belongs to user {OWNER + 1}")
        assert refusal[1] == errno.EPERM
    assert path.read_bytes() == killed and journal.exists()


@needs_root
def test_an_empty_journal_refuses_no_reader(shared_folder):
    """A save killed before its journal's first write leaves it empty: nothing changed."""
    path = shared_folder / "e.h5"
    data_set(0).save(f"{path}:out:0")
    journal = Path(f"{path}{SUFFIX}")
    journal.touch(mode=0o600)
    assert in_child(lambda: loaded(f"{path}:out:0") == data_set(0).export_raw(), user=OWNER)


def test_a_link_under_the_journals_name_is_left_alone(tmp_path):
    path = tmp_path / "e.h5"
    data_set(0).save(f"{path}:out:0")
    journal = Path(f"{path}{SUFFIX}")
    journal.symlink_to(tmp_path / "elsewhere")
    data_set(1).save(f"{path}:out:0")
    assert loaded(f"{path}:out:0") == data_set(1).export_raw()
    assert journal.is_symlink() and sorted(os.listdir(tmp_path)) == ["e.h5", "e.h5" + SUFFIX]


def test_a_save_to_a_link_to_nothing_is_refused_as_h5py_refuses_it(tmp_path):
    path = tmp_path / "e.h5"
    path.symlink_to(tmp_path / "nowhere.h5")

    def save():
        try:
            data_set(0).save(f"{path}:out:0")
        except OSError as error:
            return [type(error).__name__, error.errno]
        return "saved"
    assert in_child(save) == ["FileExistsError", errno.EEXIST]
    assert os.listdir(tmp_path) == ["e.h5"]


# ---------------------------------------------------------------- files HDF5 refuses to a second writer

# Appends to the dataset "grown" of the file sys.argv[1] as a SWMR writer, once before it
# says it is ready, then until told on its input to stop (or killed), and closes the file.
WRITER = """
import select, sys
import h5py
h5 = h5py.File(sys.argv[1], "a", libver="latest")
h5.swmr_mode = True
grown = h5["grown"]

def append(n):
    grown.resize((grown.shape[0] + 10,))
    grown[-10:] = n
    grown.flush()
append(0)
print("ready", flush=True)
n = 1
while not select.select([sys.stdin], [], [], 0)[0]:
    append(n)
    n += 1
h5.close()
print("closed", flush=True)
"""


@pytest.fixture
def swmr_file(tmp_path):
    path = tmp_path / "swmr.h5"
    with h5py.File(path, "w", libver="latest") as h5:
        h5.create_dataset("grown", shape=(0,), maxshape=(None,), dtype="f8", chunks=(100,))
        h5.create_group("out").create_dataset("0", data=np.frombuffer(data_set(0).export_raw(), dtype=np.uint8))
    return path


def test_a_save_into_a_file_a_live_swmr_writer_holds_is_refused(swmr_file):
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(swmr_file)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        with pytest.raises(OSError, match=f"^Cannot open {swmr_file}.$") as refused:
            data_set(1).save(f"{swmr_file}:out:new")
        assert "already open for write" in str(refused.value.__cause__)
        writer.stdin.write("stop\n")
        writer.stdin.flush()
        assert writer.stdout.readline().strip() == "closed"
    finally:
        writer.kill()
        writer.wait()
    with h5py.File(swmr_file, "r") as h5:
        assert sorted(h5["out"]) == ["0"] and h5["grown"].shape[0] > 0
    assert sorted(p.name for p in swmr_file.parent.iterdir()) == ["swmr.h5"]


def test_a_save_into_a_file_whose_swmr_writer_was_killed_is_refused_and_changes_nothing(swmr_file):
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(swmr_file)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert writer.stdout.readline().strip() == "ready"
    writer.kill()
    writer.wait()
    before = swmr_file.read_bytes()
    with pytest.raises(OSError, match=f"^Cannot open {swmr_file}.$") as refused:
        data_set(1).save(f"{swmr_file}:out:0")
    assert "already open for write" in str(refused.value.__cause__)
    assert swmr_file.read_bytes() == before


# ---------------------------------------------------------------- an "out" in another file

def test_an_out_linked_relatively_into_another_file_is_refused_wherever_the_script_runs(plate, tmp_path,
                                                                                         monkeypatch):
    with h5py.File(tmp_path / "other.h5", "w") as h5:
        h5.create_group("results").create_dataset("k", data=np.frombuffer(plate.export_raw(), dtype=np.uint8))
    with h5py.File(tmp_path / "e.h5", "w") as h5:
        h5["out"] = h5py.ExternalLink("other.h5", "/results")
    files = {name: (tmp_path / name).read_bytes() for name in ("e.h5", "other.h5")}
    monkeypatch.chdir("/")
    assert loaded(f"{tmp_path}/e.h5:out:k") == plate.export_raw()
    for key in ("k", "new"):
        with pytest.raises(ValueError, match="'out' lies in another file, through an external link"):
            plate.save(f"{tmp_path}/e.h5:out:{key}")
    assert {name: (tmp_path / name).read_bytes() for name in files} == files


def test_an_out_linked_to_nothing_gives_the_error_of_h5py_for_loads_and_saves(plate, tmp_path):
    path = tmp_path / "e.h5"
    with h5py.File(path, "w") as h5:
        h5["out"] = h5py.SoftLink("/nowhere")
    before = path.read_bytes()
    for attempt in (plate.load, plate.save):
        with pytest.raises(AttributeError):  # h5py's get gives None for it
            attempt(f"{path}:out:k")
    assert path.read_bytes() == before and sorted(os.listdir(tmp_path)) == ["e.h5"]
