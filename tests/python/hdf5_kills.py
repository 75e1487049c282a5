"""Saves of HDF5 entries killed before each of their changes, and what the next access
finds: a library preloaded into a runner process kills it before its n-th change (write,
cut, room taken) to the files whose path begins with a given text (a save's journal
beside the file included), with the clock stopped so that HDF5 dates alike; the runner
forks a child for each job, so that a kill ends the child alone. Under the same clock it
also runs h5py's twin of a save and the differential tester's runs (hdf5_differential)."""
import hashlib
import json
import os
import shutil
import subprocess
import sys

KILL_LIBRARY = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static char target[PATH_MAX];
static long fatal = -1, changes = 0;
static time_t frozen = 0;

/* Once called, the clock reads the given second (HDF5 dates objects in the file). */
void freeze_time(long at) { frozen = at; }
time_t time(time_t *t) {
    static time_t (*real)(time_t *);
    if (!real) real = dlsym(RTLD_NEXT, "time");
    if (!frozen) return real(t);
    if (t) *t = frozen;
    return frozen;
}
int gettimeofday(struct timeval *tv, void *tz) {
    static int (*real)(struct timeval *, void *);
    if (!real) real = dlsym(RTLD_NEXT, "gettimeofday");
    int done = real(tv, tz);
    if (frozen && tv) { tv->tv_sec = frozen; tv->tv_usec = 0; }
    return done;
}
int clock_gettime(clockid_t clock, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real) real = dlsym(RTLD_NEXT, "clock_gettime");
    int done = real(clock, ts);
    if (frozen && ts && clock == CLOCK_REALTIME) { ts->tv_sec = frozen; ts->tv_nsec = 0; }
    return done;
}

void kill_before_change(const char *path, long n) { snprintf(target, sizeof target, "%s", path); fatal = n; changes = 0; }
long changes_made(void) { return changes; }

static void change(int fd) {
    char link[64], name[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, name, sizeof name - 1);
    if (!target[0] || length < 0) return;
    name[length] = 0;
    if (strncmp(name, target, strlen(target)) == 0 && ++changes == fatal) kill(getpid(), SIGKILL);
}

#define PASS(result, name, params, args) \
    result name params { static result (*real) params; if (!real) real = dlsym(RTLD_NEXT, #name); change(fd); return real args; }
PASS(ssize_t, pwrite64, (int fd, const void *b, size_t n, off_t o), (fd, b, n, o))
PASS(ssize_t, pwrite, (int fd, const void *b, size_t n, off_t o), (fd, b, n, o))
PASS(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n))
PASS(ssize_t, writev, (int fd, const struct iovec *v, int n), (fd, v, n))
PASS(ssize_t, pwritev, (int fd, const struct iovec *v, int n, off_t o), (fd, v, n, o))
PASS(ssize_t, pwritev64, (int fd, const struct iovec *v, int n, off_t o), (fd, v, n, o))
PASS(int, ftruncate64, (int fd, off_t n), (fd, n))
PASS(int, ftruncate, (int fd, off_t n), (fd, n))
PASS(int, posix_fallocate64, (int fd, off_t o, off_t n), (fd, o, n))
PASS(int, posix_fallocate, (int fd, off_t o, off_t n), (fd, o, n))
"""


def build_kill_library(folder):
    """The path of KILL_LIBRARY built as a shared library in folder; None without a C compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        return None
    source, library = os.path.join(folder, "kill.c"), os.path.join(folder, "kill.so")
    with open(source, "w") as file:
        file.write(KILL_LIBRARY)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True, capture_output=True,
                   timeout=120)
    return library


# Runs jobs, one JSON line each on its input, each in a child forked for it; answers each
# with a JSON line of the child's exit code and what it printed.
#   {"save": [name, image file, change, watched]}: saves the image as the entry name,
#   killed before its change-th change to the files whose path begins with watched (0:
#   never); prints the changes it made.
#   {"check": [path, key, following image file]}: what a killed save left, in the order
#   a user meets it: the module's next load of the entry (which lays back a journal),
#   the file's bytes then, h5py's listing of "out" and its other members, then new keys
#   added by h5py and by the module, and the image following saved over the entry.
#   {"twin": [path, key, image file]}: h5py's change of the same save, through a Python
#   file object (hdf5_differential's twin_save).
#   {"differential": [configuration, seed, steps]}, {"steps": [configuration, out, steps]}:
#   hdf5_differential's run_seed and run_steps.
RUNNER = """
import ctypes, io, json, os, sys
import h5py
import numpy as np
from zelpyx.zelpy.zelpy import ZelDataSet
from hdf5_differential import run_seed, run_steps, twin_save
from hdf5_kills import digest, load_state
library = ctypes.CDLL(os.environ["LD_PRELOAD"])
library.freeze_time(1_700_000_000)

def data_set_of(image_file):
    data_set = ZelDataSet()
    data_set.load_from_data(open(image_file, "rb").read(), "x")
    return data_set

def save(name, image_file, change, watched):
    data_set = data_set_of(image_file)
    library.kill_before_change(watched.encode(), change)
    data_set.save(name)
    return library.changes_made()

def attempt(problems, what, action):
    try:
        return action()
    except Exception as error:
        problems.append(f"{what}: {error!r}")

def check(path, key, following):
    problems = []
    state = load_state(f"{path}:out:{key}")
    file_digest = digest(open(path, "rb").read())
    def listing():
        with h5py.File(path, "r") as h5:
            return {name: digest(h5["out"][name][()].tobytes()) for name in h5["out"] if name != key}
    others = attempt(problems, "h5py lists", listing)
    def add_by_h5py():
        with h5py.File(path, "a") as h5:
            h5["out"].create_dataset("new by h5py", data=np.arange(1000, dtype=np.uint8))
    attempt(problems, "h5py adds a key", add_by_h5py)
    attempt(problems, "the module adds a key", lambda: data_set_of(following).save(f"{path}:out:new by the module"))
    attempt(problems, "the module saves over the entry", lambda: data_set_of(following).save(f"{path}:out:{key}"))
    def read_back():
        with h5py.File(path, "r") as h5:
            if h5["out"][key][()].tobytes() != data_set_of(following).export_raw():
                problems.append("the entry saved last reads back changed")
    attempt(problems, "h5py reads the entry", read_back)
    left = sorted(set(os.listdir(os.path.dirname(path))) - {os.path.basename(path)})
    return {"state": state, "file": file_digest, "others": others, "problems": problems, "left": left}

for line in sys.stdin:
    (kind, arguments), = json.loads(line).items()
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(reading)
        code = 1
        try:
            result = {"save": save, "check": check, "differential": run_seed, "steps": run_steps,
                      "twin": lambda path, key, image_file: twin_save(path, key, open(image_file, "rb").read()),
                      }[kind](*arguments)
            os.write(writing, json.dumps(result).encode())
            code = 0
        except BaseException as error:
            os.write(writing, json.dumps(repr(error)).encode())
        finally:
            os._exit(code)
    os.close(writing)
    with io.FileIO(reading) as answer:
        printed = answer.read().decode()
    status = os.waitpid(child, 0)[1]
    print(json.dumps([os.waitstatus_to_exitcode(status), printed]), flush=True)
"""

# Children that start no BLAS threads start faster.
ONE_THREAD = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


class Runner:
    """A process running RUNNER with the kill library preloaded; run(kind, *arguments) gives
    (exit code, what the job printed)."""

    def __init__(self, library):
        here = os.path.dirname(os.path.abspath(__file__))
        self.process = subprocess.Popen([sys.executable, "-c", RUNNER],
                                        env=dict(ONE_THREAD, LD_PRELOAD=library, PYTHONPATH=here),
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, kind, *arguments):
        self.process.stdin.write(json.dumps({kind: [os.fspath(a) if isinstance(a, os.PathLike) else a
                                                     for a in arguments]}) + "\n")
        self.process.stdin.flush()
        code, printed = json.loads(self.process.stdout.readline())
        return code, json.loads(printed) if printed else None

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def load_state(name):
    """What the module's load of the entry name gives: the digest of the image it loads,
    "missing", "refused" (an image that decodes as no data set), or the error of a
    member that is no image."""
    from zelpyx.zelpy.zelpy import ZelDataSet
    data_set = ZelDataSet()
    try:
        data_set.load(name)
    except ValueError as error:
        return "missing" if "does not contain" in str(error) else "refused"
    except Exception as error:
        return f"not loaded: {error!r}"
    return digest(data_set.export_raw())


def kill_table(runner, folder, base, key, image, following):
    """Saves image as the entry key of the file base killed before each of its changes in
    turn, each in a copy of the file in a folder of its own, and checks each copy
    (RUNNER's check). Rows (change, check); the last, change 0, a save not killed; the
    row of change -1 the probe's, which counts the changes."""
    image_file, following_file = folder / "image", folder / "following"
    image_file.write_bytes(image)
    following_file.write_bytes(following)

    def point(change):
        place = folder / f"kill {change}"
        place.mkdir()
        path = place / "e.h5"
        shutil.copy(base, path)
        code, changes = runner.run("save", f"{path}:out:{key}", image_file, change, os.path.realpath(path))
        assert code in (0, -9), changes
        if change == -1:
            shutil.rmtree(place)
            return changes
        code, checked = runner.run("check", path, key, following_file)
        shutil.rmtree(place)
        assert code == 0, f"the check after a kill before change {change} ended with {code}: {checked}"
        return change, checked
    count = point(-1)
    return [point(change) for change in [*range(1, count + 1), 0]]

