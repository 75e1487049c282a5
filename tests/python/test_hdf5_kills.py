"""Saves of HDF5 entries killed before each of their changes, journal writes included, in
files of every kind h5py and other programs make: the module's next load lays back what
the save changed, and the file is then the one before the save (or after it), which h5py
lists, to which both h5py and the module add keys, and which the next save writes."""
import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pytest

import hdf5_kills as kills
from hdf5_differential import image_of, module_save


def made_by_h5py(path, count, size=3_000, file_options=None, out_options=None, by_module=False):
    """A file made by h5py with file_options, its group "out" (made with out_options)
    holding count entries "0", "1", ... of about size bytes, written by h5py's
    create_dataset (by the module's saves where by_module says so)."""
    with h5py.File(path, "w", **(file_options or {})) as h5:
        group = h5.create_group("out", **(out_options or {}))
        if not by_module:
            for n in range(count):
                group.create_dataset(str(n), data=np.frombuffer(image_of(n, size), dtype=np.uint8))
    for n in range(count if by_module else 0):
        module_save(path, str(n), image_of(n, size))


def with_member(make_member):
    """A maker of a file of 6 entries by h5py whose member "odd" make_member(group) makes."""
    def make(path):
        made_by_h5py(path, 6)
        with h5py.File(path, "a") as h5:
            make_member(h5["out"])
    return make


def by_netcdf4(path):
    """A file made by netCDF4: a group "out" holding a variable with its dimension, and 3
    entries saved by the module."""
    script = ("import netCDF4, sys\n"
              "with netCDF4.Dataset(sys.argv[1], 'w', format='NETCDF4') as ds:\n"
              "    out = ds.createGroup('out')\n"
              "    out.createDimension('t', 5)\n"
              "    out.createVariable('temperature', 'f4', ('t',))[:] = [1, 2, 3, 4, 5]\n"
              "    out.setncattr('title', 'made by netCDF4')\n")
    made = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True)
    if made.returncode:
        pytest.skip(f"netCDF4 does not make a file: {made.stderr.strip().splitlines()[-1:]}")
    for n in range(3):
        module_save(path, str(n), image_of(n, 3_000))


def repacked_in_pages(path):
    """A file of 12 entries by h5py, repacked by h5repack into paged aggregation."""
    if shutil.which("h5repack") is None:
        pytest.skip("no h5repack (Debian's hdf5-tools)")
    source = f"{path}.source.h5"
    made_by_h5py(source, 12)
    subprocess.run(["h5repack", "-S", "PAGE", "-G", "4096", source, str(path)], check=True, capture_output=True)
    os.unlink(source)


LATEST = dict(libver="latest")
# name: (make the base file at a path, the key saved, the new image's size, whether a kill
# may leave the old entry refused: its old content is too large to journal).
CASES = {
    "older format, 40 entries by the module: a new key": (lambda p: made_by_h5py(p, 40, by_module=True), "new", 3_000),
    "older format, 40 entries by the module: over an entry, larger": (
        lambda p: made_by_h5py(p, 40, by_module=True), "7", 9_000),
    "older format: over an entry, smaller": (lambda p: made_by_h5py(p, 10), "4", 1_000),
    "older format: a new key of 200 KB, written past the old end at once": (lambda p: made_by_h5py(p, 10), "new",
                                                                            200_000),
    "latest, 9 entries by h5py: over an entry": (lambda p: made_by_h5py(p, 9, file_options=LATEST), "3", 3_000),
    "latest, 20 entries by h5py: over an entry": (lambda p: made_by_h5py(p, 20, file_options=LATEST), "11", 4_000),
    "latest, 20 entries by h5py: a new key": (lambda p: made_by_h5py(p, 20, file_options=LATEST), "new", 3_000),
    "latest, 8 entries: the ninth link moves the links to a heap": (
        lambda p: made_by_h5py(p, 8, file_options=LATEST), "new", 3_000),
    "v108-v110, 12 entries by h5py: over an entry": (
        lambda p: made_by_h5py(p, 12, file_options=dict(libver=("v108", "v110"))), "5", 3_000),
    "free space kept in the file: over an entry": (
        lambda p: made_by_h5py(p, 12, file_options=dict(fs_strategy="fsm", fs_persist=True)), "5", 5_000),
    "free space kept, latest: a new key": (
        lambda p: made_by_h5py(p, 12, file_options=dict(fs_strategy="fsm", fs_persist=True, **LATEST)), "new", 3_000),
    "paged: over an entry": (lambda p: made_by_h5py(p, 12, file_options=dict(fs_strategy="page")), "5", 5_000),
    "aggregate: over an entry": (lambda p: made_by_h5py(p, 12, file_options=dict(fs_strategy="aggregate")), "5", 3_000),
    "no free-space management: over an entry": (
        lambda p: made_by_h5py(p, 12, file_options=dict(fs_strategy="none")), "5", 3_000),
    "a user block: over an entry": (lambda p: made_by_h5py(p, 12, file_options=dict(userblock_size=512)), "5", 3_000),
    "out tracks link order, 12 entries: a new key": (
        lambda p: made_by_h5py(p, 12, out_options=dict(track_order=True)), "new", 3_000),
    "out tracks link order: over an entry": (
        lambda p: made_by_h5py(p, 12, out_options=dict(track_order=True)), "5", 3_000),
    "over a chunked, compressed member": (
        with_member(lambda out: out.create_dataset("odd", data=np.arange(9_000, dtype=np.uint8), chunks=(1024,),
                                                   compression="gzip")), "odd", 3_000),
    "over a group": (with_member(lambda out: out.create_group("odd").create_dataset("in", data=[1, 2])), "odd", 3_000),
    "over a member that another link names too": (with_member(lambda out: out.__setitem__("odd", out["2"])), "odd", 3_000),
    "over a soft link": (with_member(lambda out: out.__setitem__("odd", h5py.SoftLink("/out/1"))), "odd", 3_000),
    "over a 2 MB member of floats, the new entry in its room": (
        with_member(lambda out: out.create_dataset("odd", data=np.arange(250_000, dtype=np.float64))), "odd",
        2_000_000),
    "made by netCDF4: a new key": (by_netcdf4, "new", 3_000),
    "made by netCDF4: over an entry": (by_netcdf4, "1", 3_000),
    "repacked into pages by h5repack: over an entry": (repacked_in_pages, "5", 3_000),
}


def labels(base, key, image):
    """{what the entry's load gives: label} for its old content (where there is one) and the
    new, and {name: digest} of the other members of "out"."""
    found = {kills.load_state(f"{base}:out:{key}"): "old", kills.digest(image): "new"}
    found.pop("missing", None)
    with h5py.File(base, "r") as h5:
        others = {name: kills.digest(h5["out"][name][()].tobytes()) for name in h5["out"] if name != key}
    return found, others


def check_kill_table(runner, tmp_path, make, key, size, may_refuse=False):
    base = tmp_path / "base.h5"
    make(base)
    image = image_of(777, size)
    contents, others = labels(base, key, image)
    rows = kills.kill_table(runner, tmp_path, base, key, image, image_of(555, 2_000))
    before, after = kills.digest(base.read_bytes()), rows[-1][1]["file"]
    allowed = {"old", "new", "missing", *(["refused"] if may_refuse else [])}
    failures = []
    for change, found in rows:
        state = contents.get(found["state"], found["state"])
        kept_file = found["file"] in (before, after) or (may_refuse and state == "refused")
        problems = found["problems"] + [f"a journal is left: {found['left']}"] * bool(found["left"])
        if state not in allowed or not kept_file or found["others"] != others or problems:
            failures.append(f"killed before change {change}: the entry {state}, the file "
                            f"{'as before or after' if kept_file else 'neither as before nor after the save'}, "
                            f"others {'kept' if found['others'] == others else 'changed'}, {problems}")
    assert rows[0][1]["file"] == before and rows[-1][1]["state"] == kills.digest(image), rows[-1]
    assert not failures, f"{len(failures)} of {len(rows)} kill points:\n" + "\n".join(failures)
    return rows


@pytest.mark.parametrize("make, key, size", CASES.values(), ids=CASES.keys())
def test_a_save_killed_before_any_change_is_laid_back_by_the_next_load(kill_runner, tmp_path, make, key, size):
    check_kill_table(kill_runner, tmp_path, make, key, size)


@pytest.mark.parametrize("size", [200_000, 2_000_000])
def test_a_save_killed_in_an_old_room_too_large_to_journal_leaves_the_entry_old_or_refused(kill_runner, tmp_path,
                                                                                           size):
    """An entry saved over by one of the same size: HDF5 writes the new content into the
    old one's room, which the journal does not copy."""
    rows = check_kill_table(kill_runner, tmp_path, lambda p: made_by_h5py(p, 3, size=size), "1", size,
                            may_refuse=True)
    states = {found["state"] for _, found in rows}
    assert len(states) == 3  # old, refused and new: kills within the room are met


def test_a_new_file_killed_before_any_change_is_left_unmade(kill_runner, tmp_path):
    probe = tmp_path / "probe"
    probe.mkdir()
    image = image_of(7, 3_000)
    (tmp_path / "image").write_bytes(image)
    code, count = kill_runner.run("save", f"{probe}/e.h5:out:k", tmp_path / "image", 0, f"{probe}/#")
    assert code == 0 and count > 3
    for change in range(1, count + 1):
        folder = tmp_path / str(change)
        folder.mkdir()
        code, _ = kill_runner.run("save", f"{folder}/e.h5:out:k", tmp_path / "image", change, f"{folder}/#")
        assert code == -9
        assert list(folder.iterdir()) == []
