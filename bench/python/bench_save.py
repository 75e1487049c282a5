"""ZelDataSet.save of a data set of about 1 MB over an existing file, medians of many saves:
- against a plain write of the same bytes over a file (open "wb", write);
- while another process holds 18,000 flock locks (on a file of its own), against none;
- into a file of two names, whose content is copied into it, against the plain write;
- saves 30 ms apart, as an interactive user saves, against saves back to back, beside the
  same for plain writes and for the plain way of replacing a file whole (write a temporary
  file beside it, rename it over the file).

Run with the paths of other interpreters whose environments hold other builds of the module
(`bench_save.py /other/.venv/bin/python ...`), it measures each build in turn, round after
round, and prints the medians of every build's rounds.
"""
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile

from helpers import load_encoder, median_ms

LOCKS = 18_000
SAVES = 200
LOCKED_SAVES = 60
PAUSE = 0.030
ROUNDS = 5


def data_set_image():
    """A data set of one area of 128 x 1000 points, x and y: about 1 MB."""
    encoder = load_encoder()
    values = encoder.np.arange(128 * 1000, dtype=encoder.np.float32)
    variables = [("x", "x [pixel]", encoder.PIXEL_COORDINATE, values),
                 ("y", "y [pixel]", encoder.PIXEL_COORDINATE, values + 1)]
    return encoder.encode_data_set([encoder.encode_area(128, 1000, variables)])


@contextlib.contextmanager
def flock_locks_held(folder, count):
    """Another process holding a flock lock on each of count files of its own."""
    script = f"""
import fcntl, os, resource, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
folder = os.path.join({str(folder)!r}, "held")
os.mkdir(folder)
for index in range({count}):
    fcntl.flock(os.open(os.path.join(folder, str(index)), os.O_RDWR | os.O_CREAT, 0o600), fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""
    holder = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "held":
            raise RuntimeError(f"could not hold {count} flock locks")
        yield
    finally:
        holder.stdin.close()
        holder.wait()


def measure():
    """The figures of the module that this interpreter imports, as a dict of milliseconds."""
    from zelpyx.zelpy.zelpy import ZelDataSet
    image = data_set_image()
    data_set = ZelDataSet()
    data_set.load_from_data(image, "bench.out")
    with tempfile.TemporaryDirectory() as folder:
        path, plain = os.path.join(folder, "set.out"), os.path.join(folder, "plain.out")
        linked = os.path.join(folder, "linked.out")

        def save():
            data_set.save(path)

        def copy_into():
            data_set.save(linked)

        def plain_write():
            with open(plain, "wb") as file:
                file.write(image)

        def write_and_rename():
            with open(plain + ".tmp", "wb") as file:
                file.write(image)
            os.rename(plain + ".tmp", plain)
        save()
        plain_write()
        copy_into()
        os.link(linked, linked + ".second")
        figures = {"bytes": os.path.getsize(path), "plain write": median_ms(plain_write, SAVES),
                   "save": median_ms(save, SAVES), "copy into a file of two names": median_ms(copy_into, SAVES),
                   "plain write, 30 ms apart": median_ms(plain_write, SAVES // 2, PAUSE),
                   "save, 30 ms apart": median_ms(save, SAVES // 2, PAUSE),
                   "write + rename": median_ms(write_and_rename, SAVES),
                   "write + rename, 30 ms apart": median_ms(write_and_rename, SAVES // 2, PAUSE)}
        # The saves without the locks before and after those with them, as one median.
        unlocked = median_ms(save, LOCKED_SAVES // 2)
        with flock_locks_held(folder, LOCKS):
            figures[f"save, {LOCKS} locks held"] = median_ms(save, LOCKED_SAVES)
        figures["save, none held"] = (unlocked + median_ms(save, LOCKED_SAVES // 2)) / 2
    return figures


def ratios(figures):
    return {"save / plain write": figures["save"] / figures["plain write"],
            "copy into / plain write": figures["copy into a file of two names"] / figures["plain write"],
            f"{LOCKS} locks held / none": figures[f"save, {LOCKS} locks held"] / figures["save, none held"],
            "30 ms apart / back to back": figures["save, 30 ms apart"] / figures["save"],
            "plain, 30 ms apart / back to back": figures["plain write, 30 ms apart"] / figures["plain write"],
            "rename, 30 ms apart / back to back": figures["write + rename, 30 ms apart"] / figures["write + rename"]}


def report(name, rounds):
    print(f"== {name}")
    for key in rounds[0]:
        if key != "bytes":
            print(f"  {key:<34} {statistics.median(r[key] for r in rounds):8.2f} ms")
    for key in ratios(rounds[0]):
        values = [ratios(r)[key] for r in rounds]
        print(f"  {key:<34} {statistics.median(values):8.2f}x  (rounds {min(values):.2f} to {max(values):.2f})")


def main():
    if sys.argv[1:] == ["--measure"]:
        print(json.dumps(measure()))
        return
    interpreters = [sys.executable, *sys.argv[1:]]
    rounds = {interpreter: [] for interpreter in interpreters}
    print(f"cores: {os.cpu_count()}, {ROUNDS if sys.argv[1:] else 1} round(s) of each build in turn")
    for _ in range(ROUNDS if sys.argv[1:] else 1):
        for interpreter in interpreters:
            result = subprocess.run([interpreter, __file__, "--measure"], check=True, capture_output=True, text=True)
            rounds[interpreter].append(json.loads(result.stdout))
    print(f"data set of {rounds[sys.executable][0]['bytes'] / 1e6:.2f} MB")
    for interpreter in interpreters:
        report(interpreter, rounds[interpreter])


if __name__ == "__main__":
    main()
