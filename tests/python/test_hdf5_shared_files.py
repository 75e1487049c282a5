"""HDF5 entries in files that h5py and other programs make and change: a module save
leaves the file byte for byte as h5py's same change through a Python file object leaves
it, in every kind of file, and module saves between h5py's changes keep it so. Saves and
their twins run in the kill tests' runner, whose clock is stopped: HDF5 stamps some
objects with the time."""
import os
import random
from functools import partial

import h5py
import numpy as np
import pytest

import hdf5_differential as differential
from test_hdf5_kills import by_netcdf4, repacked_in_pages

CONFIGURATIONS = differential.CONFIGURATIONS
# The saves made in each file, each into a copy of it: (key, size of the image).
NEW_AND_OVER = [("new", 5_000), ("4", 5_000), ("4", 1_000)]


def made_by_h5py(path, options=None, out="plain", count=9, members=None, size=3_000):
    """A file made by h5py with options, its "out" made as differential.GROUPS says (None:
    none) holding count entries "0", "1", ... of about size bytes written by h5py, then
    the members that members ({name: make(out)}) make."""
    with h5py.File(path, "w", **(options or {})) as h5:
        if out is None:
            return
        group = differential.make_group(h5, "out", out)
        for n in range(count):
            group.create_dataset(str(n), data=np.frombuffer(differential.image_of(n, size), dtype=np.uint8))
        for make in (members or {}).values():
            make(group)


def netcdf4_with_h5py_entries(path):
    """A file made by netCDF4 (a variable "temperature" with its dimension "t" in "out",
    entries "0" to "2" by the module), entries "3" to "8" added by h5py."""
    by_netcdf4(path)
    with h5py.File(path, "a") as h5:
        for n in range(3, 9):
            h5["out"].create_dataset(str(n), data=np.frombuffer(differential.image_of(n, 3_000), dtype=np.uint8))


def out_a_soft_link(path):
    made_by_h5py(path)
    with h5py.File(path, "a") as h5:
        h5.move("out", "kept")
        h5["out"] = h5py.SoftLink("/kept")


OTHER_MEMBERS = {
    "chunked": lambda out: out.create_dataset("chunked", data=np.arange(9_000, dtype=np.uint8), chunks=(1024,),
                                              compression="gzip"),
    "group": lambda out: out.create_group("group").create_dataset("in", data=[1, 2]),
    "named twice": lambda out: out.__setitem__("named twice", out["2"]),
    "soft": lambda out: out.__setitem__("soft", h5py.SoftLink("/out/1")),
    "external": lambda out: out.__setitem__("external", h5py.ExternalLink("other.h5", "/x")),
    "datatype": lambda out: out.__setitem__("datatype", np.dtype("f8")),
}


def _cases():
    """name: (make the file at a path (None: no file), the saves made into it)."""
    cases = {}
    for name, libver in differential.LIBVERS.items():
        options = dict(libver=libver) if libver else {}
        for count in (9, 20):
            cases[f"{name}, out tracks link order, {count} entries"] = (
                partial(made_by_h5py, options=options, out="track_order", count=count), NEW_AND_OVER)
        cases[f"{name}, out stamped with times by HDF5's defaults"] = (
            partial(made_by_h5py, options=options, out="stamped"), NEW_AND_OVER)
        cases[f"{name}, no out yet"] = (partial(made_by_h5py, options=options, out=None), [("new", 5_000)])
        cases[f"{name}, over members of other kinds"] = (
            partial(made_by_h5py, options=options, count=6, members=OTHER_MEMBERS),
            [("new", 5_000), ("3", 5_000), *((member, 5_000) for member in OTHER_MEMBERS)])
    cases["no file yet"] = (None, [("new", 5_000)])
    cases["out a soft link to another group"] = (out_a_soft_link, NEW_AND_OVER)
    cases["over an entry of 2 MB, by one as large"] = (partial(made_by_h5py, count=3, size=2_000_000),
                                                        [("1", 2_000_000)])
    cases["made by netCDF4"] = (netcdf4_with_h5py_entries, [*NEW_AND_OVER, ("1", 5_000), ("temperature", 5_000),
                                                            ("t", 5_000)])
    cases["repacked into pages by h5repack"] = (repacked_in_pages, NEW_AND_OVER)
    return cases


CASES = _cases()


def check_saves_as_h5py(runner, folder, make, saves):
    """Makes each save of saves into a copy of the file make makes, and h5py's twin
    change into another: the two files must be byte for byte alike."""
    base = folder / "base.h5"
    if make is not None:
        make(base)
    failures = []
    for n, (key, size) in enumerate(saves):
        image = folder / f"image {n}"
        image.write_bytes(differential.image_of(1_000 + n, size))
        module, twin = folder / str(n) / "module" / "e.h5", folder / str(n) / "twin" / "e.h5"
        for path in (module, twin):
            path.parent.mkdir(parents=True)
            if make is not None:
                path.write_bytes(base.read_bytes())
        code, changes = runner.run("save", f"{module}:out:{key}", image, 0, os.path.realpath(module))
        assert code == 0, f"the module's save of {key} ended with {code}: {changes}"
        code, failure = runner.run("twin", twin, key, image)
        assert code == 0, f"h5py's save of {key} ended with {code}: {failure}"
        difference = differential.first_difference(module.read_bytes(), twin.read_bytes())
        left = sorted(set(os.listdir(module.parent)) - {"e.h5"})
        if difference or left:
            failures.append(f"the save of {key!r} ({size} bytes): {difference or 'alike'}, left beside the file {left}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("count", [9, 20])
@pytest.mark.parametrize("configuration", CONFIGURATIONS)
def test_a_save_leaves_the_bytes_h5py_leaves(kill_runner, tmp_path, configuration, count):
    check_saves_as_h5py(kill_runner, tmp_path, partial(made_by_h5py, options=CONFIGURATIONS[configuration], count=count),
                        NEW_AND_OVER)


@pytest.mark.parametrize("make, saves", CASES.values(), ids=CASES.keys())
def test_a_save_leaves_the_bytes_h5py_leaves_in_files_of_other_kinds(kill_runner, tmp_path, make, saves):
    check_saves_as_h5py(kill_runner, tmp_path, make, saves)


def saves(*keys, size=20_000, kind="save"):
    return [[kind, "out", key, size] for key in keys]


def sizes(count, seed=0):
    """count entry sizes of 2 to 140 KB, drawn with seed."""
    draw = random.Random(seed)
    return [draw.randrange(2_000, 140_000) for _ in range(count)]


# (configuration, how "out" is made at first (None: not made), steps: hdf5_differential's)
SEQUENCES = {
    "track_order groups in a default file, one saved over": (
        "earliest, default", None,
        [["group", "out", "s15", "track_order"], *saves("s0", "s1", "s2", "s3", "s4", "s5"),
         ["group", "out", "é", "track_order"], *saves("s6", "s7", "s15")]),
    "a group and a chunked dataset saved over in an out of 9 links in the newest format": (
        "latest, default", "track_order",
        [["group", "out", "g", "plain"], ["chunked", "out", "c", True],
         *(["save", "out", key, size] for key, size in zip([*(f"s{n}" for n in range(9)), "g", "c"], sizes(11)))]),
    "free space kept, h5py's groups deleted between saves": (
        "latest, fsm persist, user block", None,
        [*saves("_", "s1"), ["group", "out", "s2", "plain"], *saves("s3", "s4"), ["delete", "out", "s2", None],
         ["delete", "out", "s1", None], *saves("s4", size=50_000)]),
    "paged, a track_order out of 46 new keys": (
        "v108-v110, page", "track_order",
        [["save", "out", f"{name}{n}", size]
         for n, name, size in zip(range(46), ["s", "é", "step ", "ключ", "_", "x"] * 8, sizes(46))]),
    "entries h5py wrote saved over in a stamped out, free space kept": (
        "latest, fsm persist", "stamped",
        [*saves(*(f"s{n}" for n in range(12)), kind="h5py save"), *saves("s3", "s5", size=60_000),
         ["delete", "out", "s4", None], *saves("s4", "s6", size=2_000)]),
}


@pytest.mark.parametrize("configuration, out, steps", SEQUENCES.values(), ids=SEQUENCES.keys())
def test_saves_between_h5py_changes_leave_the_file_as_h5py_alone(kill_runner, configuration, out, steps):
    code, result = kill_runner.run("steps", configuration, out, steps)
    assert code == 0 and result is None, result


@pytest.mark.parametrize("configuration", CONFIGURATIONS)
def test_random_saves_and_h5py_changes_keep_the_file_as_h5py_alone(kill_runner, configuration):
    for seed in range(3):
        code, result = kill_runner.run("differential", configuration, seed, 40)
        assert code == 0 and result is None, f"seed {seed}: {result}"
