"""Loading a series of data sets one after another, each the example's synthetic plate
(two stereo areas, about 36.6 kB an entry or file):
- the first 300 loads of a ZelDataSetReader over an HDF5 file of 500 entries and of 5,000
  entries, and over a directory of 500 and of 5,000 .out files, beside a bare loop of
  ZelDataSet().load over the same names: a load should cost the same whatever the source
  lists (ratio 5,000/500 of the times near 1);
- a ZelDataSetIO iterated over an HDF5 file of 20,000 entries: the whole series and each
  block of 5,000 (alike when the time grows linearly), beside plain h5py loops over the
  entries (one open file, reading the bytes, then also decoding them with
  ZelDataSet.load_from_data; the file opened for each entry) and the bare load loop.
Repeats are interleaved and the best of each is printed (IO/row: the ZelDataSetIO's
total over the row's), with the core count and the process's peak resident memory.
"""
import itertools
import os
import shutil
import tempfile
import time

import h5py
import numpy as np

from zelpyx.zelpy.zelpy import ZelDataSet, ZelDataSetIO, ZelDataSetReader

from helpers import load_encoder, peak_rss_bytes, seconds

FIRST = 300
SIZES = (500, 5000)
SERIES = 20_000
BLOCK = 5000
ROUNDS = 3


def plate():
    data_set = ZelDataSet()
    data_set.load_from_data(load_encoder().synthetic_image(), "plate.out")
    return data_set


def key(k):
    return f"{k:05d}"  # sorted as numbered


def write_hdf5(path, count, data_set):
    """The first entry saved by the module, the others its bytes written by h5py."""
    data_set.save(f"{path}:out:{key(0)}")
    image = np.frombuffer(data_set.export_raw(), np.uint8)
    with h5py.File(path, "a") as h5:
        out = h5["out"]
        for k in range(1, count):
            out.create_dataset(key(k), data=image)
    return [f"{path}:out:{key(k)}" for k in range(count)]


def write_directory(directory, count, data_set):
    """The first file saved by the module, the others copies of it."""
    os.mkdir(directory)
    names = [os.path.join(directory, f"step-{key(k)}_0.out") for k in range(count)]
    data_set.save(names[0])
    for name in names[1:]:
        shutil.copyfile(names[0], name)
    return names


def reader_first_loads(source):
    reader = ZelDataSetReader(source)
    return seconds(lambda: [None for _ in itertools.islice(reader, FIRST)])


def bare_loads(names):
    for name in names:
        ZelDataSet().load(name)


def block_times(loads):
    """Seconds of each block of BLOCK items that the iterable loads yields."""
    times, start = [], time.perf_counter()
    for count, _ in enumerate(loads, 1):
        if count % BLOCK == 0:
            now = time.perf_counter()
            times.append(now - start)
            start = now
    return times


def h5py_one_file(path, keys, decode=False):
    with h5py.File(path, "r") as h5:
        out = h5["out"]
        for name in keys:
            image = out[name][()].tobytes()
            if decode:
                ZelDataSet().load_from_data(image, name)
            yield


def h5py_file_per_entry(path, keys):
    for name in keys:
        with h5py.File(path, "r") as h5:
            h5["out"][name][()]
        yield


def bare_load_series(names):
    for name in names:
        ZelDataSet().load(name)
        yield


def first_loads(folder, data_set):
    sources = {}
    for count in SIZES:
        h5 = os.path.join(folder, f"first-{count}.h5")
        sources["HDF5", count] = (h5, write_hdf5(h5, count, data_set))
        directory = os.path.join(folder, f"first-{count}")
        sources["directory", count] = (directory, write_directory(directory, count, data_set))
    listing = {case: float("inf") for case in sources}
    reader = dict(listing)
    bare = dict(listing)
    for _ in range(ROUNDS):  # interleaved, so that all see the same machine
        for case, (source, names) in sources.items():
            listing[case] = min(listing[case], seconds(lambda: ZelDataSetReader(source)))
            reader[case] = min(reader[case], reader_first_loads(source))
            bare[case] = min(bare[case], seconds(lambda: bare_loads(names[:FIRST])))
    print(f"First {FIRST} loads of a ZelDataSetReader (listing not included), best of {ROUNDS}:")
    print(f"{'source':>10} {'listed':>7} {'list ms':>8} {'reader ms':>10} {'bare load ms':>13} {'reader/bare':>12}")
    for (kind, count) in sources:
        case = (kind, count)
        print(f"{kind:>10} {count:7d} {listing[case] * 1e3:8.1f} {reader[case] * 1e3:10.1f} "
              f"{bare[case] * 1e3:13.1f} {reader[case] / bare[case]:12.2f}")
    for kind in ("HDF5", "directory"):
        small, large = (kind, SIZES[0]), (kind, SIZES[1])
        print(f"{kind}: ratio {SIZES[1]}/{SIZES[0]} of the first {FIRST} loads: reader "
              f"{reader[large] / reader[small]:.2f}, bare {bare[large] / bare[small]:.2f} (target <= 1.5)")


def whole_series(folder, data_set):
    path = os.path.join(folder, "series.h5")
    names = write_hdf5(path, SERIES, data_set)
    keys = [key(k) for k in range(SERIES)]
    print(f"\nHDF5 series of {SERIES} entries of {data_set.export_raw().__len__() / 1e3:.1f} kB, "
          f"file {os.path.getsize(path) / 1e6:.0f} MB; seconds, best of {ROUNDS}:")
    ways = {
        "ZelDataSetIO iterated": lambda: block_times(ZelDataSetIO(path)),
        "bare ZelDataSet().load loop": lambda: block_times(bare_load_series(names)),
        "h5py, one open file, bytes": lambda: block_times(h5py_one_file(path, keys)),
        "h5py, one open file, bytes + load_from_data": lambda: block_times(h5py_one_file(path, keys, True)),
        "h5py, file opened per entry, bytes": lambda: block_times(h5py_file_per_entry(path, keys)),
    }
    totals = {way: float("inf") for way in ways}
    blocks = {way: [float("inf")] * (SERIES // BLOCK) for way in ways}
    for _ in range(ROUNDS):
        for way, run in ways.items():
            times = run()
            totals[way] = min(totals[way], sum(times))
            blocks[way] = [min(best, now) for best, now in zip(blocks[way], times)]
    reader = totals["ZelDataSetIO iterated"]
    header = "".join(f"{f'block {n + 1}':>9}" for n in range(SERIES // BLOCK))
    print(f"{'':45}{'total':>8}{header}{'last/first':>11}{'IO/row':>9}")
    for way in ways:
        row = "".join(f"{seconds:9.2f}" for seconds in blocks[way])
        print(f"{way:45}{totals[way]:8.2f}{row}{blocks[way][-1] / blocks[way][0]:11.2f}"
              f"{reader / totals[way]:9.2f}")


def main():
    data_set = plate()
    with tempfile.TemporaryDirectory() as folder:
        first_loads(folder, data_set)
        whole_series(folder, data_set)
    print(f"\ncores: {os.cpu_count()}, peak resident memory: "
          f"{peak_rss_bytes() / 2**20:.0f} MB")


if __name__ == "__main__":
    main()
