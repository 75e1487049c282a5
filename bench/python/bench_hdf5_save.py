"""ZelDataSet.save of a data set of about 36 MB (one area of 1000 x 1000 points, 9 float32
variables) as an HDF5 entry "file.h5:out:k", medians of interleaved rounds:
- as a new entry, in a file that does not hold the key yet;
- over the entry (deleted and written again, the changes held back and written in order);
beside the plain ways of writing the same bytes with h5py: create_dataset in a fresh key of
a file kept open, and delete + create_dataset of the key in one opening of the file. Also
export_raw alone, the encoding that every save starts with, the sizes the files end at, how
far one save raises the peak resident memory, and the peak of the run.
"""
import os
import resource
import statistics
import tempfile
import time

import h5py
import numpy as np

from zelpyx.zelpy.zelpy import ZelDataSet

from helpers import load_encoder

ROWS = COLUMNS = 1000
NAMES = ["x", "y", "X", "Y", "Z", "U", "V", "W", "sigma"]
ROUNDS = 15


def data_set_image(encoder):
    rng = np.random.default_rng(1)
    variables = [(name, name, encoder.CORRELATION if name == "sigma" else encoder.PIXEL_COORDINATE,
                  rng.random(ROWS * COLUMNS, dtype=np.float32)) for name in NAMES]
    return encoder.encode_data_set([encoder.encode_area(ROWS, COLUMNS, variables)])


def seconds(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def status_bytes(field):
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) << 10 for line in lines if line.startswith(field + ":"))


def peak_rise_mb(action):
    """How far the peak resident memory rises above the current one during action; None
    where the peak cannot be reset."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        return None
    start = status_bytes("VmRSS")
    action()
    return (status_bytes("VmHWM") - start) / 1e6


def main():
    data_set = ZelDataSet()
    data_set.load_from_data(data_set_image(load_encoder()), "bench.out")
    image = data_set.export_raw()
    data = np.frombuffer(image, dtype=np.uint8)
    with tempfile.TemporaryDirectory() as folder:
        fresh, saved_over, plain = (os.path.join(folder, name) for name in ("fresh.h5", "over.h5", "plain.h5"))
        data_set.save(saved_over + ":out:k")
        with h5py.File(plain, "w") as h5:
            h5.create_group("out").create_dataset("k", data=data)
        kept_open = h5py.File(os.path.join(folder, "open.h5"), "w")
        group = kept_open.create_group("out")

        def new_entry():
            data_set.save(fresh + ":out:k")

        def create_in_open_file():
            group.create_dataset("k", data=data)
            kept_open.flush()

        def delete_and_create():
            with h5py.File(plain, "r+") as h5:
                del h5["out"]["k"]
                h5["out"].create_dataset("k", data=data)

        cases = {
            "export_raw alone": data_set.export_raw,
            "(a) save, new entry": new_entry,
            "(b) save over the entry": lambda: data_set.save(saved_over + ":out:k"),
            "h5py create_dataset, fresh key, open file": create_in_open_file,
            "h5py open, delete + create_dataset, close": delete_and_create,
        }
        times = {name: [] for name in cases}
        for _ in range(ROUNDS):  # interleaved, so that every case sees the same machine
            for name, action in cases.items():
                times[name].append(seconds(action))
                if action is new_entry:
                    os.remove(fresh)
                elif action is create_in_open_file:
                    del group["k"]
        kept_open.close()
        run_peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # before the resets below
        rises = {name: peak_rise_mb(cases[name]) for name in (
            "(b) save over the entry", "h5py open, delete + create_dataset, close")}
        sizes = {name: os.path.getsize(path) for name, path in (
            ("saved over", saved_over), ("plain delete + create", plain))}

    medians = {name: statistics.median(values) * 1e3 for name, values in times.items()}
    print(f"cores: {os.cpu_count()} ({len(os.sched_getaffinity(0))} usable), data set of {len(image) / 1e6:.1f} MB, {ROUNDS} interleaved rounds")
    for name, values in times.items():
        print(f"  {name:<43} median {medians[name]:8.1f} ms   best {min(values) * 1e3:8.1f} ms")
    new = medians["(a) save, new entry"]
    print(f"  (b)/(a) {medians['(b) save over the entry'] / new:.2f}   "
          f"(a)/plain create_dataset {new / medians['h5py create_dataset, fresh key, open file']:.2f}")
    print(f"  file sizes after {ROUNDS + 1} saves of the entry: " + ", ".join(f"{name} {size / 1e6:.1f} MB" for name, size in sizes.items()))
    for name, rise in rises.items():
        print(f"  peak memory rise, one {name}: " + ("n/a" if rise is None else f"{rise:.0f} MB"))
    print(f"  peak resident memory of the rounds: {run_peak / 1024:.0f} MB")


if __name__ == "__main__":
    main()
