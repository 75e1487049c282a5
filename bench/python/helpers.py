"""What the benchmark scripts share: the repository's root, its helper modules, and the
timing and peak-memory measures that put each figure beside its plain counterpart."""
import importlib.util
import resource
import statistics
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def load_module(name, path):
    """The Python file at path, loaded as a module called name."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_encoder():
    """examples/make_synthetic.py, which encodes data-set file images byte for byte."""
    return load_module("make_synthetic", ROOT / "examples" / "make_synthetic.py")


def seconds(action):
    """The wall time of one run of action()."""
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


def best_seconds(action, repeat=5, number=1):
    """The time of one call of action(): the best of repeat runs of number calls each."""
    return min(timeit.repeat(action, number=number, repeat=repeat)) / number


def best_ms(action, repeat=5, number=1):
    """best_seconds in milliseconds."""
    return best_seconds(action, repeat, number) * 1e3


def median_ms(action, count, pause=0.0):
    """The median wall time of count runs of action(), each after a pause of pause seconds."""
    times = []
    for _ in range(count):
        if pause:
            time.sleep(pause)
        times.append(seconds(action))
    return statistics.median(times) * 1e3


def status_bytes(field):
    """A size field of /proc/self/status ("VmRSS", "VmHWM", ...) in bytes."""
    with open("/proc/self/status") as lines:
        return next(int(line.split()[1]) << 10 for line in lines if line.startswith(field + ":"))


def peak_rise(action):
    """How far the peak resident memory rises above the current one during action (bytes);
    None where the peak cannot be reset."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        return None
    start = status_bytes("VmRSS")
    action()
    return status_bytes("VmHWM") - start


def peak_rss_bytes():
    """The process's peak resident memory so far (bytes)."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
