"""Saves over an HDF5 entry: an exception, a Ctrl-C or a killed process in the middle of a
save leaves the entry loadable, threads take turns on one file, and keys that cannot name
an entry are refused before the file is touched."""
import contextlib
import errno
import fcntl
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import h5py
import numpy as np
import pytest

from zelpyx.zelpy._hdf5_entries import locks as hdf5_locks, turns as hdf5_turns
from zelpyx.zelpy.zelpy import ZelDataSet, ZelDataSetReader

import file_system_mounts as file_systems

EXAMPLES = str(Path(__file__).resolve().parents[2] / "examples")


@pytest.fixture
def variant(encoder, loader):
    """A function: the data set of one planar area (x, y, sigma) whose values start at n;
    rows x columns x 12 bytes."""
    def make(n, rows=50, columns=60):
        values = n + np.arange(rows * columns, dtype=np.float32)
        return loader(encoder.encode_data_set([encoder.encode_area(rows, columns, [
            ("x", "x", encoder.PIXEL_COORDINATE, values),
            ("y", "y", encoder.PIXEL_COORDINATE, values + 1),
            ("sigma", "sigma", encoder.CORRELATION, values)])]))
    return make


def loaded(name):
    data_set = ZelDataSet()
    data_set.load(name)
    return data_set.export_raw()


def unopenable(path):
    """What h5py reports when it cannot open the file at path; None when it can."""
    try:
        h5py.File(path, "r").close()
    except Exception as error:
        return str(error)
    return None


def members(path):
    with h5py.File(path, "r") as h5:
        return sorted(h5["out"].keys())


def open_files():
    return h5py.h5f.get_obj_count(h5py.h5f.OBJ_ALL, h5py.h5f.OBJ_FILE)


# ---------------------------------------------------------------- room

@pytest.mark.parametrize("made_by", ["the first save", "h5py"])
def test_saves_over_an_entry_keep_the_file_size(variant, tmp_path, made_by):
    path = str(tmp_path / "e.h5")
    if made_by == "h5py":
        h5py.File(path, "w").close()
    data_sets = [variant(n) for n in range(3)]
    data_sets[0].save(path + ":out:k")
    bound = os.path.getsize(path) + 2 * len(data_sets[0].export_raw())
    sizes = []
    for n in range(1, 201):
        data_sets[n % 3].save(path + ":out:k")
        sizes.append(os.path.getsize(path))
    assert max(sizes) <= bound, f"grew to {max(sizes)} bytes at save {sizes.index(max(sizes)) + 1}"
    assert loaded(path + ":out:k") == data_sets[200 % 3].export_raw()
    with h5py.File(path, "r") as h5:
        assert list(h5.keys()) == ["out"] and list(h5["out"].keys()) == ["k"]


def test_an_entry_growing_at_each_save_keeps_one_room(encoder, loader, tmp_path):
    path = str(tmp_path / "e.h5")
    def grown(n):
        return loader(encoder.encode_data_set([encoder.stretched_plate(20, 30)], reference_image="r" * 2 * n))
    grown(0).save(path + ":out:k")
    bound = os.path.getsize(path) + 2 * len(grown(300).export_raw())
    for n in range(1, 301):
        grown(n).save(path + ":out:k")
    assert os.path.getsize(path) <= bound
    assert loaded(path + ":out:k") == grown(300).export_raw()


def test_a_series_saved_over_grows_by_one_entry_at_most(variant, tmp_path):
    path = str(tmp_path / "series.h5")
    steps = [variant(n, 20, 30) for n in range(40)]
    for n, data_set in enumerate(steps):
        data_set.save(f"{path}:out:{n}")
    bound = os.path.getsize(path) + 2 * len(steps[0].export_raw())
    for _ in range(3):
        for n, data_set in enumerate(reversed(steps)):
            data_set.save(f"{path}:out:{n}")
    assert os.path.getsize(path) <= bound
    assert [loaded(f"{path}:out:{n}") for n in range(40)] == [data_set.export_raw() for data_set in reversed(steps)]


# ---------------------------------------------------------------- exceptions within a save

# h5py's calls within a save over an entry, each made to raise in its turn.
H5PY_CALLS = [(h5py.h5f, "open"), (h5py.h5o, "open"), (h5py.h5d, "create")]


@pytest.mark.parametrize("owner, method", H5PY_CALLS, ids=[f"{owner.__name__}.{method}" for owner, method in H5PY_CALLS])
@pytest.mark.parametrize("when", ["before", "after"])
def test_an_exception_within_a_save_leaves_the_file_as_it_was(variant, tmp_path, monkeypatch, owner, method, when):
    path = tmp_path / "e.h5"
    old, new = variant(0), variant(7)
    old.save(f"{path}:out:k")
    before = path.read_bytes()
    real = getattr(owner, method)

    def failing(self, *args, **kwargs):
        if when == "after":
            real(self, *args, **kwargs)
        raise KeyboardInterrupt
    monkeypatch.setattr(owner, method, failing)
    with pytest.raises(KeyboardInterrupt):
        new.save(f"{path}:out:k")
    monkeypatch.undo()
    assert open_files() == 0
    assert path.read_bytes() == before
    new.save(f"{path}:out:k")
    assert loaded(f"{path}:out:k") == new.export_raw() and members(path) == ["k"]


def test_a_failed_first_save_leaves_no_file(plate, tmp_path, monkeypatch):
    monkeypatch.setattr(h5py.h5d, "create", lambda *args, **kwargs: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        plate.save(f"{tmp_path}/new.h5:out:k")
    assert list(tmp_path.iterdir()) == []


@pytest.fixture
def no_unnamed_files(monkeypatch):
    """os.open refusing O_TMPFILE, as file systems without unnamed files do."""
    real = os.open

    def refusing(path, flags, *args, **kwargs):
        if flags & os.O_TMPFILE == os.O_TMPFILE:
            raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))
        return real(path, flags, *args, **kwargs)
    monkeypatch.setattr(os, "open", refusing)


@pytest.mark.parametrize("meanwhile", ["nothing", "replaced by another"])
def test_a_failed_first_save_made_under_its_name_removes_its_own_file_only(plate, tmp_path, monkeypatch,
                                                                           no_unnamed_files, meanwhile):
    path = tmp_path / "new.h5"

    def failing(*args, **kwargs):
        if meanwhile != "nothing":
            (tmp_path / "other").write_bytes(b"someone else's")
            os.replace(tmp_path / "other", path)
        raise ZeroDivisionError
    monkeypatch.setattr(h5py.h5d, "create", failing)
    with pytest.raises(ZeroDivisionError):
        plate.save(f"{path}:out:k")
    assert [p.read_bytes() for p in tmp_path.iterdir()] == ([] if meanwhile == "nothing" else [b"someone else's"])


def test_a_first_save_made_under_its_name_holds_it_locked_while_it_writes(plate, tmp_path, monkeypatch,
                                                                          no_unnamed_files):
    path = tmp_path / "new.h5"
    real, seen = h5py.h5d.create, []

    def create(*args, **kwargs):
        with open(path, "rb") as other:
            try:
                fcntl.flock(other, fcntl.LOCK_SH | fcntl.LOCK_NB)
                seen.append("unlocked")
            except BlockingIOError:
                seen.append("locked")
        return real(*args, **kwargs)
    monkeypatch.setattr(h5py.h5d, "create", create)
    plate.save(f"{path}:out:k")
    assert seen == ["locked"]
    monkeypatch.undo()
    assert loaded(f"{path}:out:k") == plate.export_raw()


# ---------------------------------------------------------------- signals within a save

# The three data sets that the children below save: data_sets.
_LOOP_DATA_SETS = f"""
import sys
sys.path.insert(0, {EXAMPLES!r})
import make_synthetic
from zelpyx.zelpy.zelpy import ZelDataSet
data_sets = []
for k in range(3):
    data_set = ZelDataSet()
    data_set.load_from_data(make_synthetic.encode_data_set(
        [make_synthetic.stretched_plate(40, 50, strain=0.001 * (k + 1))]), "x")
    data_sets.append(data_set)
"""

# Saves the three data sets in turn as the entry sys.argv[1] until Ctrl-C ends it, with
# the handler of an interactive run (a background job of a shell without job control
# starts with SIGINT ignored). Told on stdin that the signal was sent, it handles it at
# once, or holds it until the save under way ends: a third save begun afterwards that
# ends means the signal was lost, which it reports with exit status 3.
_SAVE_IN_A_LOOP = _LOOP_DATA_SETS + """
import select, signal
signal.signal(signal.SIGINT, signal.default_int_handler)
data_sets[0].save(sys.argv[1])
print("ready", flush=True)
n = saves_since_told = 0
while True:
    if saves_since_told or select.select([sys.stdin], [], [], 0)[0]:
        saves_since_told += 1
    n += 1
    data_sets[n % 3].save(sys.argv[1])
    if saves_since_told == 3:
        sys.exit(print("Saved 3 times after the signal", file=sys.stderr) or 3)
"""


# Children that start no BLAS threads start faster.
ONE_THREAD = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


@pytest.fixture
def loop_contents(encoder, loader):
    """The images that _SAVE_IN_A_LOOP saves."""
    return {loader(encoder.encode_data_set([encoder.stretched_plate(40, 50, strain=0.001 * (k + 1))])).export_raw()
            for k in range(3)}


# How long a child may run after the signal before it counts as hung: a guard against a
# deadlock, far beyond what any load of the machine takes.
_HANG = 300


def interrupted_children(tmp_path, trials):
    """Runs _SAVE_IN_A_LOOP in a child per trial, four at a time, sends it SIGINT 0.02 to
    0.2 s after it is ready (a delay drawn from the trial's number), then tells it so, and
    waits for it to end. Returns (trial, path, delay, return code, stderr) per trial."""
    def trial(number):
        path = str(tmp_path / f"{number}.h5")
        delay = random.Random(number).uniform(0.02, 0.2)
        child = subprocess.Popen([sys.executable, "-c", _SAVE_IN_A_LOOP, path + ":out:k"], env=ONE_THREAD,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if child.stdout.readline().strip() == "ready":
            time.sleep(delay)
            child.send_signal(signal.SIGINT)
            with contextlib.suppress(BrokenPipeError):
                child.stdin.write("sent\n")
                child.stdin.flush()
        try:
            error, code = child.communicate(timeout=_HANG)[1], child.returncode
        except subprocess.TimeoutExpired:
            child.kill()
            error, code = child.communicate()[1], f"hung: still running {_HANG} s after the signal"
        return number, path, delay, code, error
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(trial, range(trials)))


def test_ctrl_c_at_any_moment_of_a_save_leaves_the_entry(tmp_path, loop_contents):
    failures = []
    for number, path, delay, code, error in interrupted_children(tmp_path, 50):
        where = f"trial {number} ({delay:.3f} s)"
        # The held Ctrl-C ends the child as an uncaught KeyboardInterrupt does, never lost in a clean-up.
        if code != -signal.SIGINT or not error.rstrip().endswith("KeyboardInterrupt") or "Exception ignored" in error:
            failures.append(f"{where}: ended with {code}: {error[-600:]}")
            continue
        try:
            if loaded(path + ":out:k") not in loop_contents:
                failures.append(f"{where}: the entry holds no content that was saved")
            if members(path) != ["k"]:
                failures.append(f"{where}: the group holds {members(path)}")
        except Exception as problem:
            failures.append(f"{where}: {problem!r}; h5py: {unopenable(path)}")
    assert not failures, "\n".join(failures)


def entry_state(name, contents):
    """What the entry name loads as: the name of the content in contents it holds, or
    "refused" where the load raises; a content that is none of them fails the test."""
    try:
        image = loaded(name)
    except (OSError, ValueError):
        return "refused"
    assert image in contents.values(), "a mix of contents loads"
    return next(label for label, content in contents.items() if content == image)


# ---------------------------------------------------------------- threads

def test_threads_save_and_load_their_own_keys_while_another_lists(variant, tmp_path):
    path = str(tmp_path / "threads.h5")
    variant(-1).save(path + ":out:first")
    names = {f"{path}:out:{key}" for key in ["first", *map(str, range(8))]}
    failures, done = [], threading.Event()

    def save_and_load(index):
        try:
            for n in range(20):
                data_set = variant(1000 * index + n, 20, 30)
                data_set.save(f"{path}:out:{index}")
                if loaded(f"{path}:out:{index}") != data_set.export_raw():
                    failures.append(f"thread {index}, save {n}: another content loaded")
        except Exception as error:
            failures.append(f"thread {index}: {error!r}")

    def list_entries():
        try:
            while not done.is_set():
                listed = set(ZelDataSetReader(path).get_dataset_list())
                if not listed <= names:
                    failures.append(f"listed {sorted(listed - names)}")
        except Exception as error:
            failures.append(f"listing: {error!r}")

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        lister = threading.Thread(target=list_entries)
        savers = [threading.Thread(target=save_and_load, args=(index,)) for index in range(8)]
        lister.start()
        for saver in savers:
            saver.start()
        for saver in savers:
            saver.join()
        done.set()
        lister.join()
    finally:
        sys.setswitchinterval(switch)
    assert not failures, "\n".join(failures[:20])
    assert members(path) == sorted(["first", *map(str, range(8))])


# ---------------------------------------------------------------- refused keys

@pytest.mark.parametrize("key", ["a/b", "/abs", "", ".", "\udc80x"], ids=["slash", "absolute", "empty", "dot", "no UTF-8"])
def test_keys_that_cannot_name_an_entry_are_refused_before_the_file_is_touched(plate, tmp_path, key):
    missing, existing = tmp_path / "missing.h5", tmp_path / "existing.h5"
    plate.save(f"{existing}:out:k")
    before = existing.read_bytes()
    for path in (missing, existing):
        with pytest.raises(ValueError, match=f"^The key '{re.escape(key)}' cannot name an HDF5 entry"):
            plate.save(f"{path}:out:{key}")
    assert not missing.exists()
    assert existing.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing.h5"]


# ---------------------------------------------------------------- what a save leaves alone

def snapshot(path):
    """Every link of the HDF5 file at path below its root, by path: a soft or external
    link's target, a group's mark, or a dataset's type, shape and bytes."""
    found = {}

    def walk(group, prefix):
        for name in group:
            link = group.get(name, getlink=True)
            if isinstance(link, (h5py.SoftLink, h5py.ExternalLink)):
                found[prefix + name] = repr((type(link).__name__, getattr(link, "filename", None), link.path))
                continue
            member = group[name]
            if isinstance(member, h5py.Group):
                found[prefix + name] = "group"
                walk(member, prefix + name + "/")
            else:
                found[prefix + name] = (str(member.dtype), member.shape, member[()].tobytes())
    with h5py.File(path, "r") as h5:
        walk(h5, "/")
    return found


def spare_group(h5):
    spare = h5.create_group("out.spare")
    spare["room"] = np.arange(5, dtype=np.int64)
    spare["mine"] = np.arange(3, dtype=np.float32)


def spare_link_to_out(h5):
    h5["out.spare"] = h5py.SoftLink("/out")
    h5["out/room"] = np.arange(7, dtype=np.uint8)


# Members of the user's beside the entry "a" that saves over it leave as they are.
USER_MEMBERS = {
    "an entry a.saving-0": lambda h5: h5["out"].create_dataset("a.saving-0", data=np.arange(9, dtype=np.uint8)),
    "a group out.spare holding room and mine": spare_group,
    "out.spare a link to /out, which holds room": spare_link_to_out,
    "a dataset out.spare": lambda h5: h5.create_dataset("out.spare", data=np.arange(5, dtype=np.int64)),
}


@pytest.mark.parametrize("make", USER_MEMBERS.values(), ids=USER_MEMBERS.keys())
def test_saves_over_an_entry_leave_the_users_members(variant, tmp_path, make):
    path = tmp_path / "e.h5"
    contents = [variant(n) for n in range(3)]
    contents[0].save(f"{path}:out:a")
    with h5py.File(path, "a") as h5:
        make(h5)
    before = snapshot(path)
    bound = os.path.getsize(path) + 2 * len(contents[0].export_raw())
    for n in range(1, 101):
        contents[n % 3].save(f"{path}:out:a")
    after = snapshot(path)
    assert after.pop("/out/a")[2] == contents[100 % 3].export_raw()
    before.pop("/out/a")
    assert after == before
    assert os.path.getsize(path) <= bound


def test_saves_through_an_external_out_are_refused_before_a_file_is_touched(plate, variant, tmp_path):
    other, path = tmp_path / "other.h5", tmp_path / "e.h5"
    with h5py.File(other, "w") as h5:
        h5.create_group("results").create_dataset("k", data=np.frombuffer(plate.export_raw(), dtype=np.uint8))
    with h5py.File(path, "w") as h5:
        h5["out"] = h5py.ExternalLink(str(other), "/results")
    assert loaded(f"{path}:out:k") == plate.export_raw()  # loads follow the link
    files = {file: file.read_bytes() for file in (other, path)}
    for n in range(5):
        with pytest.raises(ValueError, match="'out' lies in another file, through an external link"):
            variant(n).save(f"{path}:out:{'k' if n % 2 else 'new'}")
    assert {file: file.read_bytes() for file in (other, path)} == files
    assert sorted(tmp_path.iterdir()) == [path, other]
    assert open_files() == 0


# ---------------------------------------------------------------- random kills of large saves

# Saves two data sets of about 40 MB in turn as the entry sys.argv[1] until killed.
_SAVE_LARGE_IN_A_LOOP = """
import sys
sys.path.insert(0, sys.argv[2])
import numpy as np
import make_synthetic
from zelpyx.zelpy.zelpy import ZelDataSet
data_sets = []
for k in range(2):
    data_set = ZelDataSet()
    data_set.load_from_data(make_synthetic.encode_data_set([make_synthetic.encode_area(1000, 1000, [
        (name, name, make_synthetic.PIXEL_COORDINATE, np.full(1000 * 1000, k + n, dtype=np.float32))
        for n, name in enumerate("xyXYZUVWa")])]), "x")
    data_sets.append(data_set)
data_sets[1].save(sys.argv[1])
print("ready", flush=True)
n = 0
while True:
    data_sets[n % 2].save(sys.argv[1])
    n += 1
"""


def large_contents(encoder, loader):
    return {f"content {k}": loader(encoder.encode_data_set([encoder.encode_area(1000, 1000, [
        (name, name, encoder.PIXEL_COORDINATE, np.full(1000 * 1000, k + n, dtype=np.float32))
        for n, name in enumerate("xyXYZUVWa")])])).export_raw() for k in range(2)}


def test_random_kills_of_saves_over_a_large_entry_never_leave_a_mix(encoder, loader, variant, tmp_path):
    contents = large_contents(encoder, loader)
    states = []
    for trial in range(6):
        path = tmp_path / f"{trial}.h5"
        with subprocess.Popen([sys.executable, "-c", _SAVE_LARGE_IN_A_LOOP, f"{path}:out:k", EXAMPLES],
                              env=ONE_THREAD, stdout=subprocess.PIPE, text=True) as child:
            try:
                assert child.stdout.readline().strip() == "ready"
                time.sleep(random.Random(trial).uniform(0.05, 1.0))
            finally:
                child.kill()
        states.append(entry_state(f"{path}:out:k", contents))
        variant(0).save(f"{path}:out:k")
        assert loaded(f"{path}:out:k") == variant(0).export_raw() and members(path) == ["k"]
        path.unlink()
    assert len(states) == 6


# ---------------------------------------------------------------- forks and signal handlers

def test_a_child_forked_while_a_thread_saves_loads_and_saves(variant, tmp_path):
    large, small = variant(0, 500, 600), variant(1)
    small.save(f"{tmp_path}/child.h5:out:k")
    stop, failures = threading.Event(), []

    def save_in_a_loop():
        while not stop.is_set():
            large.save(f"{tmp_path}/parent.h5:out:k")
    saver = threading.Thread(target=save_in_a_loop)
    saver.start()
    try:
        for attempt in range(3):
            time.sleep(0.05)
            child = os.fork()
            if child == 0:
                code = 1
                try:
                    data_set = ZelDataSet()
                    data_set.load(f"{tmp_path}/child.h5:out:k")
                    data_set.save(f"{tmp_path}/child.h5:out:k{attempt}")
                    code = 0
                finally:
                    os._exit(code)
            deadline = time.monotonic() + 30
            while (status := os.waitpid(child, os.WNOHANG)) == (0, 0) and time.monotonic() < deadline:
                time.sleep(0.01)
            if status == (0, 0):
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                failures.append(f"fork {attempt}: the child still waits after 30 s")
            elif os.waitstatus_to_exitcode(status[1]) != 0:
                failures.append(f"fork {attempt}: the child failed")
    finally:
        stop.set()
        saver.join()
    assert not failures
    assert [loaded(f"{tmp_path}/child.h5:out:k{n}") for n in range(3)] == [small.export_raw()] * 3
    assert loaded(f"{tmp_path}/parent.h5:out:k") == large.export_raw()


def test_a_save_from_a_signal_handler_within_a_save_is_refused_before_the_file_is_touched(variant, tmp_path,
                                                                                          monkeypatch):
    name = f"{tmp_path}/e.h5:out:k"
    old, outer, inner = variant(0), variant(1), variant(2)
    old.save(name)
    refusals = []

    def save_too(signum, frame):
        try:
            inner.save(name)
        except RuntimeError as error:
            refusals.append(str(error))
    previous = signal.signal(signal.SIGUSR1, save_too)
    real = h5py.h5d.create

    def signalled(*args, **kwargs):
        os.kill(os.getpid(), signal.SIGUSR1)  # its handler runs within the save
        return real(*args, **kwargs)
    monkeypatch.setattr(h5py.h5d, "create", signalled)
    try:
        outer.save(name)
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert refusals == ["An HDF5 entry is being read or written by this thread already; a load or save started "
                        "within it (from a signal handler) is refused."]
    assert loaded(name) == outer.export_raw()
    monkeypatch.undo()
    inner.save(name)
    assert loaded(name) == inner.export_raw()


# ---------------------------------------------------------------- a full disk

@pytest.mark.parametrize("key", ["k", "new"], ids=["over the entry", "a new key"])
def test_a_save_without_room_leaves_the_file_as_it_was(variant, tmp_path, key):
    with file_systems.tmpfs(tmp_path / "small", "1m") as small:
        path = small / "e.h5"
        variant(0).save(f"{path}:out:k")
        before = path.read_bytes()
        with pytest.raises(OSError) as raised:
            variant(1, 400, 500).save(f"{path}:out:{key}")
        assert raised.value.errno == errno.ENOSPC and raised.value.filename == str(path)
        assert str(path) in str(raised.value)
        assert path.read_bytes() == before
        assert loaded(f"{path}:out:k") == variant(0).export_raw()
        assert sorted(small.iterdir()) == [path]


# ---------------------------------------------------------------- other processes, h5py files

# Saves the entry sys.argv[1] (or, with "load" as sys.argv[2], loads it) sys.argv[3]
# times, cycling through the data sets of _LOOP_DATA_SETS; prints the failures and the
# loads that gave a content that was never saved.
_TAKE_TURNS = _LOOP_DATA_SETS + """
name, action, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
saved = {data_set.export_raw() for data_set in data_sets}
failures, strangers = [], 0
for n in range(count):
    try:
        if action == "save":
            data_sets[n % 3].save(name)
        else:
            data_set = ZelDataSet()
            data_set.load(name)
            strangers += data_set.export_raw() not in saved
    except Exception as error:
        failures.append(repr(error))
print(len(failures), strangers, failures[:3])
"""


def take_turns(*jobs):
    """Runs _TAKE_TURNS for each (name, action, count) at once; (failures, strangers,
    first failures) of each."""
    children = [subprocess.Popen([sys.executable, "-c", _TAKE_TURNS, name, action, str(count)],
                                 env=ONE_THREAD, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for name, action, count in jobs]
    outputs = []
    for child in children:
        out, error = child.communicate(timeout=300)
        assert child.returncode == 0, error
        failures, strangers, first = out.split(" ", 2)
        outputs.append((int(failures), int(strangers), first.strip()))
    return outputs


def test_two_processes_saving_into_one_file_take_turns(tmp_path, loop_contents):
    path = tmp_path / "shared.h5"  # made by whichever saves first
    outputs = take_turns((f"{path}:out:a", "save", 100), (f"{path}:out:b", "save", 100))
    assert outputs == [(0, 0, "[]")] * 2
    assert members(path) == ["a", "b"]
    assert {loaded(f"{path}:out:a"), loaded(f"{path}:out:b")} <= loop_contents


def test_a_load_waits_for_the_save_of_another_process(tmp_path, loop_contents):
    name = f"{tmp_path}/shared.h5:out:k"
    take_turns((name, "save", 1))
    outputs = take_turns((name, "save", 100), (name, "load", 300))
    assert outputs == [(0, 0, "[]")] * 2
    assert loaded(name) in loop_contents


# Opens the HDF5 file sys.argv[1] with h5py in the mode sys.argv[2], says so and holds it
# open sys.argv[3] seconds, or until its input ends.
_HOLD_OPEN = """
import select, sys
import h5py
h5 = h5py.File(sys.argv[1], sys.argv[2])
print("open", flush=True)
select.select([sys.stdin], [], [], float(sys.argv[3]))
h5.close()
"""


@contextlib.contextmanager
def held_open(path, mode, seconds):
    """Another process holding the HDF5 file at path open in mode (HDF5's lock with it)
    for seconds, until its stdin is closed, or until the body ends."""
    child = subprocess.Popen([sys.executable, "-c", _HOLD_OPEN, str(path), mode, str(seconds)],
                             env=ONE_THREAD, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "open"
        yield child
    finally:
        child.kill()
        child.wait()


def test_a_save_into_a_file_replaced_while_it_waited_goes_into_the_new_one(variant, tmp_path, monkeypatch):
    path = tmp_path / "e.h5"
    name = f"{path}:out:k"
    variant(0).save(name)
    with held_open(path, "r", 60) as holder:
        def sleep(seconds):
            if holder.poll() is None:  # the save waits: another file takes the name, and the holder lets go
                with h5py.File(tmp_path / "new.h5", "w") as h5:
                    h5["marker"] = 1
                os.replace(tmp_path / "new.h5", path)
                holder.stdin.close()
                holder.wait()
            time.sleep(seconds)
        monkeypatch.setattr(hdf5_turns, "time", types.SimpleNamespace(monotonic=time.monotonic, sleep=sleep))
        variant(1).save(name)
    with h5py.File(path, "r") as h5:
        assert sorted(h5) == ["marker", "out"]
    assert loaded(name) == variant(1).export_raw()
    assert os.listdir(tmp_path) == ["e.h5"]


def test_a_save_waits_for_an_h5py_file_that_another_process_holds(variant, tmp_path, monkeypatch):
    name = f"{tmp_path}/e.h5:out:k"
    variant(0).save(name)
    with held_open(tmp_path / "e.h5", "r", 60) as holder:
        pauses = []

        def sleep(seconds):
            if not pauses:  # the save found the file held: the holder lets go
                holder.stdin.close()
                holder.wait()
            pauses.append(seconds)
            time.sleep(seconds)
        monkeypatch.setattr(hdf5_turns, "time", types.SimpleNamespace(monotonic=time.monotonic, sleep=sleep))
        variant(1).save(name)
    assert pauses
    assert loaded(name) == variant(1).export_raw()


def test_other_threads_take_their_turns_while_a_save_waits(variant, tmp_path, monkeypatch):
    """A save waiting for a file that another process holds leaves the turn to another
    thread's save into another file, which ends within the wait."""
    name = f"{tmp_path}/e.h5:out:k"
    variant(0).save(name)
    with held_open(tmp_path / "e.h5", "r", 60) as holder:
        other = threading.Thread(target=variant(2).save, args=(f"{tmp_path}/other.h5:out:k",))
        ended_within = []

        def sleep(seconds):
            if not ended_within:
                other.start()
                other.join(60)
                ended_within.append(not other.is_alive())
                holder.stdin.close()
                holder.wait()
            time.sleep(seconds)
        monkeypatch.setattr(hdf5_turns, "time", types.SimpleNamespace(monotonic=time.monotonic, sleep=sleep))
        variant(1).save(name)
    other.join()
    assert ended_within == [True]
    assert (loaded(name), loaded(f"{tmp_path}/other.h5:out:k")) == (variant(1).export_raw(), variant(2).export_raw())


@pytest.mark.parametrize("mode, waits", [("r", ["save"]), ("a", ["save", "load"])],
                         ids=["holder reading", "holder writing"])
def test_a_holder_that_never_lets_go_is_named(variant, tmp_path, monkeypatch, mode, waits):
    monkeypatch.setattr(hdf5_locks, "LOCK_WAIT", 0.5)
    path = tmp_path / "e.h5"
    variant(0).save(f"{path}:out:k")
    with held_open(path, mode, 60) as holder:
        for action in waits:
            with pytest.raises(OSError) as raised:
                variant(1).save(f"{path}:out:k") if action == "save" else loaded(f"{path}:out:k")
            assert raised.value.errno == errno.EAGAIN
            assert str(raised.value) == (
                f"Cannot open {path}: another process (pid {holder.pid}) holds it open for "
                f"{'reading' if mode == 'r' else 'writing'} through HDF5 (an h5py.File, or a load or save), "
                "past the 0.5 s a load or save waits for it.")
        if "load" not in waits:
            assert loaded(f"{path}:out:k") == variant(0).export_raw()  # readers share
    assert loaded(f"{path}:out:k") == variant(0).export_raw()


# In a process of its own, where HDF5_USE_FILE_LOCKING is set as given: saves into the
# file sys.argv[1] (holding the entry "k" of the image sys.argv[2]) while h5py holds it
# open in the mode sys.argv[3], a new entry and one over "k"; loads "k" through the open
# file; then writes a dataset through it (mode "a") and closes it. Prints what each did.
_SAVE_BESIDE_AN_OPEN_FILE = """
import errno, json, sys
import h5py
import numpy as np
from zelpyx.zelpy.zelpy import ZelDataSet
path, image, mode = sys.argv[1], open(sys.argv[2], "rb").read(), sys.argv[3]
data_set = ZelDataSet()
data_set.load_from_data(image, "x")
outcomes = []
with h5py.File(path, mode) as h5:
    for key in ("k", "new"):
        try:
            data_set.save(f"{path}:out:{key}")
            outcomes.append("saved")
        except OSError as error:
            outcomes.append([errno.errorcode[error.errno], str(error)])
    loaded = ZelDataSet()
    loaded.load(f"{path}:out:k")
    outcomes.append(loaded.export_raw() == image)
    if mode == "a":
        h5.create_dataset("user", data=np.zeros(1_600_000, dtype=np.uint8))
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("locking", [None, "FALSE"], ids=["locking", "HDF5_USE_FILE_LOCKING=FALSE"])
@pytest.mark.parametrize("mode", ["r", "a"])
def test_a_save_into_a_file_that_an_h5py_file_of_this_process_holds_is_refused(variant, tmp_path, locking, mode):
    path, image = tmp_path / "e.h5", tmp_path / "image"
    variant(0).save(f"{path}:out:k")
    image.write_bytes(variant(0).export_raw())
    before = path.read_bytes()
    environment = dict(ONE_THREAD, **({"HDF5_USE_FILE_LOCKING": locking} if locking else {}))
    child = subprocess.run([sys.executable, "-c", _SAVE_BESIDE_AN_OPEN_FILE, str(path), str(image), mode],
                           env=environment, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    refusal = ["EBUSY", f"Cannot save into {path}: an h5py.File of this process holds it (open for "
                        f"{'reading' if mode == 'r' else 'writing'}); close it first, or write the entry through it."]
    assert json.loads(child.stdout) == [refusal, refusal, True]
    if mode == "r":
        assert path.read_bytes() == before
    assert loaded(f"{path}:out:k") == variant(0).export_raw()
    assert members(path) == ["k"]
    variant(1).save(f"{path}:out:k")
    assert loaded(f"{path}:out:k") == variant(1).export_raw()


# With HDF5_USE_FILE_LOCKING=FALSE: saves the image sys.argv[2] as the entry sys.argv[1]
# and loads it, where a wait for a lock would fail at once.
_SAVE_WITHOUT_LOCKS = """
import sys
import zelpyx.zelpy.zelpy as zelpy
from zelpyx.zelpy._hdf5_entries import locks
locks.LOCK_WAIT = 0
name, image = sys.argv[1], open(sys.argv[2], "rb").read()
data_set = zelpy.ZelDataSet()
data_set.load_from_data(image, "x")
data_set.save(name)
data_set.load(name)
assert data_set.export_raw() == image
"""


def test_file_locking_false_takes_no_lock_and_waits_for_nobody(variant, tmp_path):
    path, image = tmp_path / "e.h5", tmp_path / "image"
    variant(0).save(f"{path}:out:k")
    image.write_bytes(variant(1).export_raw())
    with held_open(path, "a", 60):
        child = subprocess.run([sys.executable, "-c", _SAVE_WITHOUT_LOCKS, f"{path}:out:k", str(image)],
                               env=dict(ONE_THREAD, HDF5_USE_FILE_LOCKING="FALSE"), capture_output=True, text=True,
                               timeout=60)
    assert child.returncode == 0, child.stderr
    assert loaded(f"{path}:out:k") == variant(1).export_raw()


# Opens the HDF5 file sys.argv[1] through h5py, writes into it past a file size limit so
# that its close fails (HDF5 keeps the file in its list, without a descriptor), then saves
# the image sys.argv[2] into it as the entry "k" and loads it back.
_SAVE_AFTER_A_FAILED_CLOSE = """
import os, resource, signal, sys
import h5py
import numpy as np
from zelpyx.zelpy.zelpy import ZelDataSet
path, image = sys.argv[1], open(sys.argv[2], "rb").read()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limits = resource.getrlimit(resource.RLIMIT_FSIZE)
h5 = h5py.File(path, "a")
resource.setrlimit(resource.RLIMIT_FSIZE, (os.path.getsize(path), limits[1]))
try:
    h5.create_dataset("user", data=np.ones(3_000_000, dtype=np.uint8))
except OSError:
    pass
try:
    h5.close()
    closed = True
except OSError:
    closed = False
assert not closed, "the close did not fail"
resource.setrlimit(resource.RLIMIT_FSIZE, limits)
assert h5py.h5f.get_obj_ids(types=h5py.h5f.OBJ_FILE)
data_set = ZelDataSet()
data_set.load_from_data(image, "x")
data_set.save(f"{path}:out:k")
data_set.load(f"{path}:out:k")
assert data_set.export_raw() == image
"""


def test_a_save_after_an_h5py_close_failed_in_this_process_writes_the_entry(variant, tmp_path):
    path, image = tmp_path / "e.h5", tmp_path / "image"
    variant(0).save(f"{path}:out:k")
    image.write_bytes(variant(1).export_raw())
    child = subprocess.run([sys.executable, "-c", _SAVE_AFTER_A_FAILED_CLOSE, str(path), str(image)],
                           env=ONE_THREAD, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr


@pytest.mark.parametrize("action", ["save", "load"])
def test_a_file_that_this_process_holds_locked_is_refused_at_once(variant, tmp_path, monkeypatch, action):
    """A lock of this process that HDF5's list of open files does not name (here one taken
    through a plain descriptor) is never waited for."""
    path = tmp_path / "e.h5"
    variant(0).save(f"{path}:out:k")
    monkeypatch.setattr(hdf5_locks, "LOCK_WAIT", 30.0)
    with open(path, "rb") as locked:
        fcntl.flock(locked, fcntl.LOCK_EX if action == "load" else fcntl.LOCK_SH)
        with pytest.raises(OSError) as raised:
            variant(1).save(f"{path}:out:k") if action == "save" else loaded(f"{path}:out:k")
    assert raised.value.errno == errno.EBUSY
    assert str(raised.value) == (f"{'Cannot save into' if action == 'save' else 'Cannot open'} {path}: this process "
                                 "holds a lock on it (an h5py.File, or one whose close failed); close it first.")
    assert loaded(f"{path}:out:k") == variant(0).export_raw()
