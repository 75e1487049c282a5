"""ZelDataSet.save of an HDF5 entry "file.h5:out:k" (one area, 9 float32 variables) of
about 36 KB, 36 MB, 200 MB and 1 GB, as a new entry and over an entry of the same size,
beside the plain way of writing the same bytes: export_raw, then h5py opens the file
("a"), deletes the entry (over one) and writes it with create_dataset. Images under 1 MB
are saved in batches of 50 into one file (new keys, or 50 times over one key), larger ones
one at a time into a fresh copy of the file. Medians of rounds interleaved in one run, per
save, and the median of each round's ratio (a shared machine's speed drifts between rounds,
not within one); then how far one save, and export_raw alone, raise the peak resident
memory above the loaded data set, as a share of the image's size.

    python bench_hdf5_save.py [--entries N] [sizes in MB ...]   # default: 0.036 36 200 (1000 alone: ~4 GB)

With --entries N, the file holds N - 1 other entries of 36 KB beside the one saved
(default: one other).
"""
import os
import shutil
import statistics
import sys
import tempfile

import h5py
import numpy as np

from zelpyx.zelpy.zelpy import ZelDataSet

from helpers import load_encoder, peak_rise, seconds

NAMES = ["x", "y", "X", "Y", "Z", "U", "V", "W", "sigma"]


def data_set_of(encoder, megabytes):
    points = max(1, int(megabytes * 1e6 / (4 * len(NAMES))))
    columns = min(points, 1000)
    rows = max(1, points // columns)
    rng = np.random.default_rng(1)
    variables = [(name, name, encoder.CORRELATION if name == "sigma" else encoder.PIXEL_COORDINATE,
                  rng.random(rows * columns, dtype=np.float32)) for name in NAMES]
    data_set = ZelDataSet()
    data_set.load_from_data(encoder.encode_data_set([encoder.encode_area(rows, columns, variables)]), "bench.out")
    return data_set


def plain_save(path, key, data_set):
    """export_raw, then h5py writes the bytes as a save does: open, delete, create."""
    data = np.frombuffer(data_set.export_raw(), dtype=np.uint8)
    with h5py.File(path, "a") as h5:
        if "out/" + key in h5:
            del h5["out/" + key]
        h5.create_dataset("out/" + key, data=data)


def other_entries(folder, other, count):
    """The path of a file of count entries of other's image, written by h5py."""
    path = os.path.join(folder, "others.h5")
    data = np.frombuffer(other.export_raw(), dtype=np.uint8)
    with h5py.File(path, "w") as h5:
        group = h5.create_group("out")
        for n in range(count):
            group.create_dataset(f"other {n}", data=data)
    return path


def cases(folder, data_set, other, entries, batch):
    """{name: (prepare, action)}: prepare makes the file the action starts from; the action
    makes batch saves (new keys, or over the key "k")."""
    path = os.path.join(folder, "bench.h5")
    template = other_entries(folder, other, entries - 1)
    new_keys = [f"k{n}" for n in range(batch)] if batch > 1 else ["k"]

    def with_other_entry():
        if os.path.exists(path):
            os.remove(path)
        shutil.copyfile(template, path)
        os.sync()  # the room of the file removed given back, so no case pays for another's

    def with_the_entry():
        with_other_entry()
        data_set.save(path + ":out:k")
        os.sync()

    def saves(save, keys):
        return lambda: [save(key) for key in keys]
    module = lambda key: data_set.save(path + ":out:" + key)
    plain = lambda key: plain_save(path, key, data_set)
    return {
        "new entry: save": (with_other_entry, saves(module, new_keys)),
        "new entry: export_raw + h5py": (with_other_entry, saves(plain, new_keys)),
        "over the entry: save": (with_the_entry, saves(module, ["k"] * batch)),
        "over the entry: export_raw + h5py": (with_the_entry, saves(plain, ["k"] * batch)),
    }


def measure(encoder, megabytes, entries):
    data_set, other = data_set_of(encoder, megabytes), data_set_of(encoder, 0.036)
    size = len(data_set.export_raw())
    batch = 50 if megabytes < 1 else 1
    rounds = 31 if megabytes < 1 else 9 if megabytes < 100 else 7
    with tempfile.TemporaryDirectory() as folder:
        table = cases(folder, data_set, other, entries, batch)
        times = {name: [] for name in table}
        order = list(table)
        for round in range(rounds):  # interleaved, so that every case sees the same machine
            for name in order[round % len(order):] + order[:round % len(order)]:
                prepare, action = table[name]
                prepare()
                times[name].append(seconds(action) / batch)
        rises = {}
        single = cases(folder, data_set, other, entries, 1)
        for name in ("new entry: save", "over the entry: save"):
            prepare, action = single[name]
            prepare()
            rises[name] = peak_rise(action)
        rises["export_raw alone"] = peak_rise(data_set.export_raw)
    medians = {name: statistics.median(values) for name, values in times.items()}
    print(f"image of {size / 1e6:.3f} MB in a file of {entries} entries, {rounds} interleaved rounds"
          f"{f' of {batch} saves' if batch > 1 else ''}:")
    for kind in ("new entry", "over the entry"):
        saves, plains = times[f"{kind}: save"], times[f"{kind}: export_raw + h5py"]
        ratio = statistics.median(save / plain for save, plain in zip(saves, plains))
        print(f"  {kind:<15} save {medians[f'{kind}: save'] * 1e3:9.2f} ms   export_raw + h5py "
              f"{medians[f'{kind}: export_raw + h5py'] * 1e3:9.2f} ms   ratio {ratio:.2f}")
    for name, rise in rises.items():
        shown = "n/a" if rise is None else f"{rise / 1e6:.1f} MB = {rise / size:.2f} x the image"
        print(f"  peak memory rise, {name}: {shown}")


def main():
    arguments = sys.argv[1:]
    entries = 2
    if arguments[:1] == ["--entries"]:
        entries, arguments = int(arguments[1]), arguments[2:]
    sizes = [float(size) for size in arguments] or [0.036, 36, 200]
    print(f"cores: {os.cpu_count()} ({len(os.sched_getaffinity(0))} usable); h5py {h5py.version.version}, "
          f"HDF5 {h5py.version.hdf5_version}")
    encoder = load_encoder()
    for megabytes in sizes:
        measure(encoder, megabytes, entries)


if __name__ == "__main__":
    main()
