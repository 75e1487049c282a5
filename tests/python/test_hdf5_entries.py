"""Saves over an HDF5 entry: an exception, a Ctrl-C or a killed process in the middle of a
save leaves the entry loadable, threads take turns on one file, and keys that cannot name
an entry are refused before the file is touched."""
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import h5py
import numpy as np
import pytest

from zelpyx.zelpy.zelpy import ZelDataSet, ZelDataSetReader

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
        assert sorted(h5.keys()) == ["out", "out.spare"] and list(h5["out"].keys()) == ["k"]
        assert h5["out.spare/room"][()].tobytes() == data_sets[199 % 3].export_raw()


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

# (method, which call, raised before or after it, what the entry then holds), for a save
# over an entry in a file that holds a spare.
SWAP_FAULTS = [
    ("__delitem__", 1, "after", "old"),  # the spare deleted
    ("create_dataset", 1, "after", "old"),  # the new bytes written beside the entry
    ("flush", 1, "after", "old"),  # ... and flushed
    ("move", 1, "before", "new"),  # the old entry not yet the spare
    ("move", 1, "after", "new"),  # the old entry made the spare
    ("move", 2, "before", "new"),  # the new bytes not moved yet
    ("move", 2, "after", "new"),  # moved into place
]


def interrupt_once(monkeypatch, method, call, when):
    """Makes the call-th call of h5py's method raise KeyboardInterrupt, before or after it
    does its work."""
    owner = h5py.File if method == "flush" else h5py.Group
    real = getattr(owner, method)
    calls = []

    def injected(self, *args, **kwargs):
        calls.append(args)
        if len(calls) == call and when == "before":
            raise KeyboardInterrupt
        result = real(self, *args, **kwargs)
        if len(calls) == call and when == "after":
            raise KeyboardInterrupt
        return result
    monkeypatch.setattr(owner, method, injected)


@pytest.mark.parametrize("method, call, when, expected", SWAP_FAULTS,
                         ids=[f"{row[0]}{row[1]}-{row[2]}" for row in SWAP_FAULTS])
def test_an_exception_within_a_save_leaves_the_entry(variant, tmp_path, monkeypatch, method, call, when, expected):
    path = str(tmp_path / "e.h5")
    old, new = variant(0), variant(7)
    old.save(path + ":out:k")
    old.save(path + ":out:k")  # the first save over the entry makes the spare
    interrupt_once(monkeypatch, method, call, when)
    with pytest.raises(KeyboardInterrupt):
        new.save(path + ":out:k")
    monkeypatch.undo()
    assert open_files() == 0
    assert loaded(path + ":out:k") == {"old": old, "new": new}[expected].export_raw()
    assert members(path) == ["k"]
    old.save(path + ":out:k")
    assert loaded(path + ":out:k") == old.export_raw() and members(path) == ["k"]


# ---------------------------------------------------------------- signals within a save

# Saves three data sets in turn as the entry sys.argv[1] until a signal ends it.
_SAVE_IN_A_LOOP = """
import sys
sys.path.insert(0, sys.argv[2])
import make_synthetic
from zelpyx.zelpy.zelpy import ZelDataSet
data_sets = []
for k in range(3):
    data_set = ZelDataSet()
    data_set.load_from_data(make_synthetic.encode_data_set(
        [make_synthetic.stretched_plate(40, 50, strain=0.001 * (k + 1))]), "x")
    data_sets.append(data_set)
data_sets[0].save(sys.argv[1])
print("ready", flush=True)
n = 0
while True:
    n += 1
    data_sets[n % 3].save(sys.argv[1])
"""


# Children that start no BLAS threads start faster.
ONE_THREAD = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


@pytest.fixture
def loop_contents(encoder, loader):
    """The images that _SAVE_IN_A_LOOP saves."""
    return {loader(encoder.encode_data_set([encoder.stretched_plate(40, 50, strain=0.001 * (k + 1))])).export_raw()
            for k in range(3)}


def interrupted_children(tmp_path, trials):
    """Runs _SAVE_IN_A_LOOP in a child per trial, four at a time, and sends it SIGINT 0.02
    to 0.2 s after it is ready (a delay drawn from the trial's number). Returns (trial,
    path, delay, return code, stderr) per trial."""
    def trial(number):
        path = str(tmp_path / f"{number}.h5")
        delay = random.Random(number).uniform(0.02, 0.2)
        child = subprocess.Popen([sys.executable, "-c", _SAVE_IN_A_LOOP, path + ":out:k", EXAMPLES], env=ONE_THREAD,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            if child.stdout.readline().strip() == "ready":
                time.sleep(delay)
                child.send_signal(signal.SIGINT)
            error = child.communicate(timeout=10)[1]
            code = child.returncode
        except subprocess.TimeoutExpired:
            child.kill()
            error, code = child.communicate()[1], "still running 10 s after the signal"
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


# Saves sys.argv[3] over the entry sys.argv[1] and stops for good right after h5py's
# method sys.argv[4] returns, once it has said so.
_STOP_AFTER = """
import sys, time
sys.path.insert(0, sys.argv[2])
import h5py
import make_synthetic
from zelpyx.zelpy.zelpy import ZelDataSet
owner = h5py.File if sys.argv[4] in ("flush", "close") else h5py.Group
real = getattr(owner, sys.argv[4])
def stopping(self, *args, **kwargs):
    result = real(self, *args, **kwargs)
    print("stopped", flush=True)
    time.sleep(60)
    return result
setattr(owner, sys.argv[4], stopping)
data_set = ZelDataSet()
data_set.load_from_data(bytes.fromhex(sys.argv[3]), "x")
data_set.save(sys.argv[1])
"""


# h5py's method after whose first call the process saving over an entry (in a file that
# holds a spare) is killed, and what the entry then holds.
KILLED_AFTER = [("__delitem__", "old"), ("create_dataset", "old"), ("flush", "old"), ("move", "old"),
                ("close", "new")]


@pytest.mark.parametrize("method, expected", KILLED_AFTER, ids=[row[0] for row in KILLED_AFTER])
def test_a_save_killed_after_any_step_leaves_the_entry(variant, tmp_path, method, expected):
    path = str(tmp_path / "e.h5")
    old, new = variant(0), variant(7)
    old.save(path + ":out:k")
    old.save(path + ":out:k")  # the first save over the entry makes the spare
    child = subprocess.Popen([sys.executable, "-c", _STOP_AFTER, path + ":out:k", EXAMPLES, new.export_raw().hex(),
                              method], env=ONE_THREAD, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "stopped"
    finally:
        child.kill()
        child.wait()
    assert loaded(path + ":out:k") == {"old": old, "new": new}[expected].export_raw()
    # A kill can leave the new bytes beside the entry, under the temporary name, until the
    # next save over the entry.
    assert set(members(path)) <= {"k", "k.saving-0"}
    old.save(path + ":out:k")
    assert loaded(path + ":out:k") == old.export_raw() and members(path) == ["k"]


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
