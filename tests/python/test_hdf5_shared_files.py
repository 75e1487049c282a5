"""HDF5 entries in files that other programs change too: module saves interleaved with
plain h5py changes leave the file as the same steps through h5py alone leave it, and
both go on adding keys."""
import importlib.util
import random
from pathlib import Path

import h5py
import numpy as np
import pytest


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


differential = _load("hdf5_differential", Path(__file__).resolve().parent / "hdf5_differential.py")


def group(at, track_order=False):
    return lambda h5: h5.require_group(str(Path(at).parent)).create_group(at, track_order=track_order)


def attribute(at):
    return lambda h5: h5[at].attrs.create("note", np.arange(7))


def delete(at):
    def change(h5):
        del h5[at]
    return change


def chunked(at):
    return lambda h5: h5.create_dataset(at, data=np.arange(5000, dtype=np.uint8), chunks=(1024,), compression="gzip")


def saves(*keys, size=20_000):
    return [("save", key, size) for key in keys]


def sizes(count, seed=0):
    """count entry sizes of 2 to 140 KB, drawn with seed."""
    draw = random.Random(seed)
    return [draw.randrange(2_000, 140_000) for _ in range(count)]


# (h5py.File options, /out made by h5py with track_order (None: not made), steps): a step
# is ("save", key, size) for a module save (h5py's create_dataset in the twin) or an h5py
# change made in both files.
SEQUENCES = {
    "track_order groups in a default file, one saved over": (
        {}, None, [group("/out/s15", True), *saves("s0", "s1", "s2", "s3", "s4", "s5"), group("/out/é", True),
                   *saves("s6", "s7", "s15")]),
    "a group and a chunked dataset saved over in a /out of 9 links in the newest format": (
        dict(libver="latest"), True,
        [group("/out/g"), chunked("/out/c"),
         *[("save", key, size) for key, size in zip([*(f"s{n}" for n in range(9)), "g", "c"], sizes(11))]]),
    "free space kept, h5py's groups deleted between saves": (
        dict(libver="latest", fs_strategy="fsm", fs_persist=True, userblock_size=512), None,
        [*[("save", key, size) for key, size in zip(["_", "s1"], sizes(2, 1))], group("/out/s2"),
         *[("save", key, size) for key, size in zip(["s3", "s4"], sizes(2, 2))], delete("/out/s2"), delete("/out/s1"),
         ("save", "s4", 50_000)]),
    "paged, a track_order /out of 46 new keys": (
        dict(fs_strategy="page", libver=("v108", "v110")), True,
        [("save", f"{name}{n}", size) for n, name, size in zip(range(46), ["s", "é", "step ", "ключ", "_", "x"] * 8,
                                                                  sizes(46))]),
}


class Scripted(differential.Run):
    """A run of given steps rather than random ones."""

    def __init__(self, folder, options, out_track_order):
        super().__init__(folder, options, 0)
        for path in (self.module, self.twin):
            with h5py.File(path, "a") as h5:
                if "out" in h5:
                    del h5["out"]
                if out_track_order is not None:
                    h5.create_group("out", track_order=out_track_order)

    def play(self, step):
        if isinstance(step, tuple):
            self.serial += 1
            self._save(step[1], differential._image(self.serial, step[2]))
            return
        self.change(step)
        with h5py.File(self.twin, "r") as h5:
            self.model = {key: image for key, image in self.model.items() if f"out/{key}" in h5}


@pytest.mark.parametrize("options, out_track_order, steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_saves_between_h5py_changes_leave_the_file_as_h5py_alone(tmp_path, options, out_track_order, steps):
    run = Scripted(tmp_path, options, out_track_order)
    for step in steps:
        run.play(step)
        run.check()
    run.check_both_take_a_new_key()


@pytest.mark.parametrize("configuration", differential.CONFIGURATIONS.keys())
def test_random_saves_and_h5py_changes_keep_the_file_as_h5py_alone(configuration):
    options = differential.CONFIGURATIONS[configuration]
    for seed in range(3):
        result = differential.run_seed(options, seed, 40)
        assert result is None, f"seed {seed}: {result[0]}; steps {result[1]}"


# Random runs that broke the module's file: (configuration, seed, steps).
RANDOM_RUNS = [("earliest, fsm persist", 1, 40), ("latest, fsm persist, user block", 0, 40), ("earliest, page", 0, 40)]


@pytest.mark.parametrize("configuration, seed, steps", RANDOM_RUNS, ids=[f"{c}, seed {s}" for c, s, _ in RANDOM_RUNS])
def test_random_runs_that_broke_files(configuration, seed, steps):
    result = differential.run_seed(differential.CONFIGURATIONS[configuration], seed, steps)
    assert result is None, f"{result[0]}; steps {result[1]}"
