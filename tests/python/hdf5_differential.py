"""A seeded random tester of HDF5 entries beside other programs' changes.

Each run makes two files alike: module saves ("file.h5:out:key") go into one, the same
entries written by plain h5py (open "a", del, create_dataset) into its twin, and h5py
changes of every other kind (groups with and without track_order, chunked and
compressed datasets, attributes, deletes, soft and hard links) go into both. After
every step both files must hold the same objects, attributes and bytes, the entries
those of a model, and at the end both must take a new key.

    python hdf5_differential.py [seeds] [steps]   # every configuration, figures per one
"""
import os
import random
import sys
import tempfile
import time
from pathlib import Path

import h5py
import numpy as np

from zelpyx.zelpy.zelpy import ZelDataSet

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import make_synthetic as synthetic  # noqa: E402

# h5py.File options of each kind of file: format bounds, file-space strategy and whether
# free space is kept in the file, and a user block. HDF5 2.0 loops forever closing a
# paged file that keeps its free space once an entry grows (h5py alone too): left out.
LIBVERS = {"earliest": None, "latest": "latest", "v108-v110": ("v108", "v110")}
SPACES = {"default": {}, "fsm": dict(fs_strategy="fsm"), "fsm persist": dict(fs_strategy="fsm", fs_persist=True),
          "page": dict(fs_strategy="page"), "aggregate": dict(fs_strategy="aggregate"),
          "none": dict(fs_strategy="none")}
BLOCKS = {"": {}, ", user block": dict(userblock_size=512)}
# HDF5 refuses a user block smaller than a paged file's page.
CONFIGURATIONS = {f"{libver}, {space}{block}": dict(libver=LIBVERS[libver], **SPACES[space], **BLOCKS[block])
                  for libver in LIBVERS for space in SPACES for block in BLOCKS if not (space == "page" and block)}

KEYS = [f"s{n}" for n in range(24)] + ["_", "é", "ключ", "k 1"]


class Divergence(AssertionError):
    pass


def _image(n, size):
    points = max(1, size // 12)
    values = n + np.arange(points, dtype=np.float32)
    return synthetic.encode_data_set([synthetic.encode_area(1, points, [
        ("x", "x", synthetic.PIXEL_COORDINATE, values), ("y", "y", synthetic.PIXEL_COORDINATE, values + 1),
        ("sigma", "sigma", synthetic.CORRELATION, values)])])


def snapshot(path):
    """Every object reachable from the root of the file at path, by path: links (soft
    ones by their target), groups and datasets with their attributes, datasets' bytes."""
    found = {}
    with h5py.File(path, "r") as h5:
        seen = set()

        def walk(group, prefix):
            found[prefix or "/"] = ("group", _attributes(group))
            for name in sorted(group.keys()):
                link = group.get(name, getlink=True)
                at = f"{prefix}/{name}"
                if isinstance(link, h5py.SoftLink):
                    found[at] = ("soft", link.path)
                    continue
                member = group[name]
                address = h5py.h5o.get_info(member.id).addr
                if address in seen:
                    found[at] = ("again",)
                    continue
                seen.add(address)
                if isinstance(member, h5py.Group):
                    walk(member, at)
                else:
                    found[at] = ("dataset", member.dtype.str, member.shape, member.chunks, member.compression,
                                 _attributes(member), member[()].tobytes())
        walk(h5, "")
    return found


def _attributes(item):
    return sorted((name, np.asarray(value).tobytes()) for name, value in item.attrs.items())


class Run:
    """One seed in one configuration: the module's file, its twin and the model."""

    def __init__(self, folder, options, seed):
        self.rng = random.Random(seed)
        self.module, self.twin = str(Path(folder) / "module.h5"), str(Path(folder) / "twin.h5")
        self.model = {}  # key: the image of the entry
        self.log = []
        for path in (self.module, self.twin):
            with h5py.File(path, "w", **{k: v for k, v in options.items() if v is not None}) as h5:
                if self.rng.random() < 0.5:
                    h5.create_group("out", track_order=self.rng.random() < 0.5)
        self.serial = 0

    # ---------------------------------------------------------------- steps

    def step(self):
        rng = self.rng
        kind = rng.choices(["save", "group", "chunked", "attribute", "delete", "soft", "hard"],
                           [8, 2, 2, 1, 2, 1, 1])[0]
        key = rng.choice(KEYS)
        if kind == "save":
            self.serial += 1
            image = _image(self.serial, rng.randrange(2_000, 140_000))
            self.log.append(("save", key, len(image)))
            self._save(key, image)
            return
        self.log.append((kind, key))
        track = rng.random() < 0.5
        where = "out" if rng.random() < 0.85 else "/"
        length = rng.randrange(1_000) % 50

        def change(h5):
            group = h5.require_group("out") if where == "out" else h5
            if key in group and kind in ("group", "chunked", "soft", "hard"):
                del group[key]
            if kind == "group":
                made = group.create_group(key, track_order=track)
                made.attrs["n"] = 1
            elif kind == "chunked":
                group.create_dataset(key, data=np.arange(3000, dtype=np.uint8), chunks=(512,),
                                     compression="gzip" if track else None)
            elif kind == "attribute":
                group.attrs[key] = np.arange(length, dtype=np.int32)
            elif kind == "delete":
                if key in group:
                    del group[key]
            elif kind == "soft":
                group[key] = h5py.SoftLink("/out")
            elif kind == "hard":
                others = [name for name in group if name != key]
                if others:
                    group[key] = group[sorted(others)[0]]
        self.change(change)
        self._forget(where, key, kind)

    def change(self, change):
        """Makes the h5py change in both files, which must fail alike or not at all."""
        outcomes = []
        for path in (self.module, self.twin):
            try:
                with h5py.File(path, "a") as h5:
                    change(h5)
                outcomes.append(None)
            except Exception as error:
                outcomes.append(repr(error))
        if outcomes[0] != outcomes[1]:
            raise Divergence(f"h5py's change of the module's file gave {outcomes[0]}, of the twin {outcomes[1]}")

    def _forget(self, where, key, kind):
        if where == "out" and kind in ("group", "chunked", "delete", "soft", "hard"):
            self.model.pop(key, None)

    def _save(self, key, image):
        data_set = ZelDataSet()
        data_set.load_from_data(image, "x")
        image = data_set.export_raw()  # the module's own encoding of it
        outcomes = []
        try:
            data_set.save(f"{self.module}:out:{key}")
            outcomes.append(None)
        except Exception as error:
            outcomes.append(type(error).__name__)
        try:
            with h5py.File(self.twin, "a") as h5:
                group = h5.require_group("out")
                if key in group:
                    del group[key]
                group.create_dataset(key, data=np.frombuffer(image, dtype=np.uint8))
            outcomes.append(None)
        except Exception as error:
            outcomes.append(type(error).__name__)
        if outcomes[0] != outcomes[1]:
            raise Divergence(f"the module's save gave {outcomes[0]}, h5py's {outcomes[1]}")
        if outcomes[0] is None:
            self.model[key] = image

    # ---------------------------------------------------------------- checks

    def check(self):
        try:
            module, twin = snapshot(self.module), snapshot(self.twin)
        except Exception as error:
            raise Divergence(f"a file does not read: {error!r}") from None
        if module != twin:
            differing = sorted(set(module) ^ set(twin)) or [at for at in module if module[at] != twin[at]]
            raise Divergence(f"the files differ at {differing[:5]}")
        with h5py.File(self.module, "r") as h5:
            for key, image in self.model.items():
                if h5.get(f"out/{key}")[()].tobytes() != image:
                    raise Divergence(f"the entry {key} is not the one saved")

    def check_both_take_a_new_key(self):
        for path in (self.module, self.twin):
            try:
                with h5py.File(path, "a") as h5:
                    h5.require_group("out").create_dataset("probe by h5py", data=np.zeros(100, np.uint8))
                data_set = ZelDataSet()
                data_set.load_from_data(_image(0, 2_000), "x")
                data_set.save(f"{path}:out:probe by the module")
            except Exception as error:
                raise Divergence(f"{Path(path).name} takes no new key: {error!r}") from None
        self.check()


def run_seed(options, seed, steps):
    """Runs steps random steps; None, or the Divergence and the steps up to it."""
    with tempfile.TemporaryDirectory() as folder:
        run = Run(folder, options, seed)
        try:
            for _ in range(steps):
                run.step()
                run.check()
            run.check_both_take_a_new_key()
        except Divergence as divergence:
            return divergence, run.log
    return None


def main(seeds=10, steps=200):
    total = diverged = 0
    for name, options in CONFIGURATIONS.items():
        started, found = time.perf_counter(), 0
        for seed in range(seeds):
            result = run_seed(options, seed, steps)
            if result is not None:
                found += 1
                print(f"  seed {seed}: {result[0]} after {result[1][-3:]}", flush=True)
        total += seeds
        diverged += found
        print(f"{name}: {seeds} seeds x {steps} steps, {found} diverged ({time.perf_counter() - started:.1f} s)",
              flush=True)
    print(f"all: {total} seeds x {steps} steps, {diverged} diverged")
    return diverged


if __name__ == "__main__":
    sys.exit(1 if main(*map(int, sys.argv[1:3])) else 0)
