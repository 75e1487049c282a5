"""A seeded random tester of HDF5 entries beside other programs' changes.

Each run makes two files alike: module saves ("file.h5:out:key") go into one, and into
its twin the change h5py makes of the same entry through a Python file object (opened
"a", the member deleted, create_dataset); h5py changes of every other kind (entries
written by h5py, groups with and without track_order or stamped with times as HDF5's
defaults stamp them, chunked and compressed datasets, attributes, deletes, soft and hard
links) go into both. After every step both files must be byte for byte alike and hold
the same objects, the entries those of a model, and at the end both must take a new key.
HDF5 stamps some objects with the time: runs go in a process whose clock is stopped
(hdf5_kills' runner, as main does).

    python hdf5_differential.py [seeds] [steps] [workers] [first seed]   # every configuration
"""
import os
import random
import sys
import tempfile
import threading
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
# Half the runs draw from many more keys, so that groups grow past their first index nodes.
MORE_KEYS = KEYS + [f"k{n}" for n in range(100)]
# How a group is made: by h5py, by h5py tracking its links' order, or by HDF5's
# defaults (as programs in C make it), which stamp it with the time in the newer format.
GROUPS = ["plain", "track_order", "stamped"]


class Divergence(AssertionError):
    pass


def image_of(n, size):
    """The module's image of a data set of about size bytes, its values from n."""
    points = max(1, size // 12)
    values = n + np.arange(points, dtype=np.float32)
    data_set = ZelDataSet()
    data_set.load_from_data(synthetic.encode_data_set([synthetic.encode_area(1, points, [
        ("x", "x", synthetic.PIXEL_COORDINATE, values), ("y", "y", synthetic.PIXEL_COORDINATE, values + 1),
        ("sigma", "sigma", synthetic.CORRELATION, values)])]), "x")
    return data_set.export_raw()


def make_group(parent, name, how):
    """The group name made in parent as GROUPS' how says."""
    if how == "stamped":
        h5py.h5g.create(parent.id, name.encode()).close()
        return parent[name]
    return parent.create_group(name, track_order=how == "track_order")


def twin_save(path, key, image):
    """The change a module save of image as the entry key makes, made by h5py into the
    file at path through a Python file object."""
    with open(path, "r+b" if os.path.exists(path) else "w+b") as raw, h5py.File(raw, "a") as h5:
        group = h5.require_group("out")
        if key in group:
            del group[key]
        group.create_dataset(key, data=np.frombuffer(image, dtype=np.uint8))


def module_save(path, key, image):
    data_set = ZelDataSet()
    data_set.load_from_data(image, "x")
    data_set.save(f"{path}:out:{key}")


def first_difference(one, other):
    """Where two files' bytes first differ, told for a message; None where they do not."""
    if one == other:
        return None
    common = min(len(one), len(other))
    at = next((n for n in range(common) if one[n] != other[n]), common)
    return f"their bytes differ from offset {at} on (lengths {len(one)} and {len(other)})"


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


# ---------------------------------------------------------------- steps

# A step is [kind, where ("out" or "/"), key, value]: "save" (a module save, h5py's change
# through a file object in the twin; value: the image's size), and h5py changes made in
# both files: "h5py save" (create_dataset of an image; its size), "group" (made as GROUPS
# says), "chunked" (compressed or not), "attribute" (of value items), "delete", "soft",
# "hard" (a link to the group's first other member).
KINDS = {"save": 8, "h5py save": 3, "group": 2, "chunked": 2, "attribute": 1, "delete": 2, "soft": 1, "hard": 1}


def draw_step(rng, keys):
    kind = rng.choices(list(KINDS), list(KINDS.values()))[0]
    key = rng.choice(keys)
    if kind in ("save", "h5py save"):
        return [kind, "out", key, rng.randrange(2_000, 140_000)]
    where = "out" if rng.random() < 0.85 else "/"
    value = {"group": rng.choice(GROUPS), "chunked": rng.random() < 0.5, "attribute": rng.randrange(50)}
    return [kind, where, key, value.get(kind)]


def draw_out(rng):
    """How the runs' files hold "out" at first: as GROUPS says, or not at all (None)."""
    return rng.choice([None, None, None, *GROUPS])


class Run:
    """One run in one configuration: the module's file, its twin and the model."""

    def __init__(self, folder, options, out):
        self.module, self.twin = str(Path(folder) / "module.h5"), str(Path(folder) / "twin.h5")
        self.model = {}  # key: the image of the entry
        self.serial = 0
        for path in (self.module, self.twin):
            with h5py.File(path, "w", **{k: v for k, v in options.items() if v is not None}) as h5:
                if out is not None:
                    make_group(h5, "out", out)

    def play(self, step):
        kind, where, key, value = step
        if kind == "save":
            self._save(key, self._image(value))
            return
        image = self._image(value) if kind == "h5py save" else None

        def change(h5):
            group = h5.require_group("out") if where == "out" else h5
            if key in group and kind in ("h5py save", "group", "chunked", "soft", "hard"):
                del group[key]
            if kind == "h5py save":
                group.create_dataset(key, data=np.frombuffer(image, dtype=np.uint8))
            elif kind == "group":
                make_group(group, key, value).attrs["n"] = 1
            elif kind == "chunked":
                group.create_dataset(key, data=np.arange(3000, dtype=np.uint8), chunks=(512,),
                                     compression="gzip" if value else None)
            elif kind == "attribute":
                group.attrs[key] = np.arange(value, dtype=np.int32)
            elif kind == "delete":
                if key in group:
                    del group[key]
            elif kind == "soft":
                group[key] = h5py.SoftLink("/out")
            elif kind == "hard":
                others = [name for name in group if name != key]
                if others:
                    group[key] = group[sorted(others)[0]]
        made = self.change(change)
        if where == "out" and kind != "attribute":
            self.model.pop(key, None)
            if made and image is not None:
                self.model[key] = image

    def _image(self, size):
        self.serial += 1
        return image_of(self.serial, size)

    def change(self, change):
        """Makes the h5py change in both files, which must fail alike or not at all;
        whether it was made."""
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
        return outcomes[0] is None

    def _save(self, key, image):
        outcomes = []
        for save, path in ((module_save, self.module), (twin_save, self.twin)):
            try:
                save(path, key, image)
                outcomes.append(None)
            except Exception as error:
                outcomes.append(type(error).__name__)
        if outcomes[0] != outcomes[1]:
            raise Divergence(f"the module's save gave {outcomes[0]}, h5py's {outcomes[1]}")
        if outcomes[0] is None:
            self.model[key] = image

    # ---------------------------------------------------------------- checks

    def check(self):
        """The files alike byte for byte, the module's whole readable, its entries the
        model's; files that differ are told apart by their objects first."""
        difference = first_difference(Path(self.module).read_bytes(), Path(self.twin).read_bytes())
        try:
            module = snapshot(self.module)
            twin = snapshot(self.twin) if difference else module
        except Exception as error:
            raise Divergence(f"a file does not read: {error!r}") from None
        if module != twin:
            differing = sorted(set(module) ^ set(twin)) or [at for at in module if module[at] != twin[at]]
            raise Divergence(f"the files differ at {differing[:5]}")
        if difference:
            raise Divergence(f"the files hold the same objects, but {difference}")
        with h5py.File(self.module, "r") as h5:
            for key, image in self.model.items():
                if h5.get(f"out/{key}")[()].tobytes() != image:
                    raise Divergence(f"the entry {key} is not the one saved")

    def check_both_take_a_new_key(self):
        for path in (self.module, self.twin):
            try:
                with h5py.File(path, "a") as h5:
                    h5.require_group("out").create_dataset("probe by h5py", data=np.zeros(100, np.uint8))
                module_save(path, "probe by the module", image_of(0, 2_000))
            except Exception as error:
                raise Divergence(f"{Path(path).name} takes no new key: {error!r}") from None
        self.check()


def run_steps(configuration, out, steps):
    """Plays steps in files of configuration holding "out" as out says, checking after
    each; None, or the divergence and the steps played up to it."""
    with tempfile.TemporaryDirectory() as folder:
        run = Run(folder, CONFIGURATIONS[configuration], out)
        played = []
        try:
            for step in steps:
                played.append(step)
                run.play(step)
                run.check()
            run.check_both_take_a_new_key()
        except Divergence as divergence:
            return str(divergence), played
    return None


def run_seed(configuration, seed, count):
    """Runs count random steps drawn with seed (run_steps)."""
    rng = random.Random(seed)
    out = draw_out(rng)
    keys = rng.choice([KEYS, MORE_KEYS])
    result = run_steps(configuration, out, [draw_step(rng, keys) for _ in range(count)])
    return None if result is None else [*result, out]


# ---------------------------------------------------------------- long runs

def main(seeds=10, steps=200, workers=4, first=0):
    """Runs seeds random runs (seeds first, first + 1, ...) of steps in every
    configuration, spread over workers runners (processes whose clock is stopped); the
    number of runs that diverged."""
    import hdf5_kills as kills
    with tempfile.TemporaryDirectory() as folder:
        library = kills.build_kill_library(folder)
        runners = [kills.Runner(library) for _ in range(workers)]
        try:
            return _run_everywhere(runners, range(first, first + seeds), steps)
        finally:
            for runner in runners:
                runner.close()


def _run_everywhere(runners, seeds, steps):
    jobs = [(name, seed) for name in CONFIGURATIONS for seed in seeds]
    waiting = {name: len(seeds) for name in CONFIGURATIONS}
    found = {name: 0 for name in CONFIGURATIONS}
    lock = threading.Lock()
    started = time.perf_counter()

    def work(runner):
        while True:
            with lock:
                if not jobs:
                    return
                name, seed = jobs.pop(0)
            code, result = runner.run("differential", name, seed, steps)
            with lock:
                if code or result is not None:
                    found[name] += 1
                    told = result if code else f"{result[0]} after {len(result[1])} steps, the last {result[1][-3:]}"
                    print(f"  {name}, seed {seed}: {f'ended with {code}: ' if code else ''}{told}", flush=True)
                waiting[name] -= 1
                if not waiting[name]:
                    print(f"{name}: {len(seeds)} seeds x {steps} steps, {found[name]} diverged "
                          f"({time.perf_counter() - started:.0f} s)", flush=True)
    threads = [threading.Thread(target=work, args=(runner,)) for runner in runners]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    total = sum(found.values())
    print(f"all: {len(seeds) * len(CONFIGURATIONS)} seeds x {steps} steps, {total} diverged")
    return total


if __name__ == "__main__":
    sys.exit(1 if main(*map(int, sys.argv[1:5])) else 0)
