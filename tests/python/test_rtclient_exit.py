"""RTClient at the end of a script: Ctrl-C, or falling off the end, while handlers compute
and save into an HDF5 file, run in child processes against the fake real-time server."""
import os
import random
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import h5py
import pytest

from zelpyx.zelpy.zelpy import ZelDataSet

# The docs' series pattern: each data set's strain, saved as an entry of an HDF5 file. The
# third argument picks the ending: "ctrl-c" waits in the script's loop for the signal,
# "with" does the same inside a with block; after three saves "end" falls off the end and
# "exit" calls sys.exit(3).
_SAVING_SCRIPT = """
import os, signal, sys, time
from zelpyx.zelpy.zelpy import RTClient, RTClientMessageType, ZelDataSetWriter

# Ctrl-C raises KeyboardInterrupt, as in an interactive run (a background job's process
# starts with SIGINT ignored).
signal.signal(signal.SIGINT, signal.default_int_handler)

port, destination, ending = int(sys.argv[1]), sys.argv[2], sys.argv[3]
writer = ZelDataSetWriter(output_dest=destination)
saved = 0

def on_data(index, ds):
    global saved
    ds.compute_strain()
    writer.save(ds)
    saved += 1
    print("saved", index, flush=True)

def stream(client):
    client.register_handler(RTClientMessageType.DATA, on_data)
    client.connect()
    client.request_start_data_streaming()
    while client.running and (ending in ("ctrl-c", "with") or saved < 3):
        if saved >= 500:  # the signal never came: end before the file fills the disk
            print("no signal after 500 saves", file=sys.stderr, flush=True)
            os._exit(4)
        time.sleep(0.05)

if ending == "with":
    with RTClient("127.0.0.1", port) as client:
        stream(client)
else:
    client = RTClient("127.0.0.1", port)
    stream(client)
    if ending == "exit":
        sys.exit(3)
"""

ONE_THREAD = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
# Upper bound of a child's life after its signal, or after its start for "end".
EXIT_WAIT = 60


# The variables of the streamed plate, before its strain.
_STREAMED_VARIABLES = 9


@pytest.fixture
def streamed_frame(fake_server, encoder):
    """A data-set frame of a plate of 60 x 80 points."""
    return fake_server.frame(fake_server.DATA_SET, encoder.encode_data_set([encoder.stretched_plate(60, 80)]))


def run_script(fake_server, frame, folder, ending, trial):
    """Runs _SAVING_SCRIPT against a server that streams frame without end; for "ctrl-c"
    and "with" sends SIGINT up to 0.05 s after the second save. Returns (return code or
    "hung", stderr, HDF5 path)."""
    path = str(folder / f"{ending}-{trial}.h5")
    with fake_server.FakeServer() as server, subprocess.Popen(
            [sys.executable, "-c", _SAVING_SCRIPT, str(server.port), path, ending], env=ONE_THREAD,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        fake_server.send_in_background(server.accept(), frame, 1_000_000)
        try:
            if ending in ("ctrl-c", "with"):
                while child.stdout.readline().split() not in (["saved", "1"], []):
                    pass
                # Somewhere in a later frame's decoding, strain or save.
                time.sleep(random.Random(trial).uniform(0, 0.05))
                child.send_signal(signal.SIGINT)
            error = child.communicate(timeout=EXIT_WAIT)[1]
            return child.returncode, error, path
        except subprocess.TimeoutExpired:
            child.kill()
            return "hung", child.communicate()[1], path


def run_scripts(fake_server, frame, folder, ending, trials):
    """run_script for each trial, four at a time."""
    with ThreadPoolExecutor(4) as pool:
        return list(pool.map(lambda trial: run_script(fake_server, frame, folder, ending, trial), range(trials)))


def whole_series(path):
    """The problem with the entries of path, or None when they are 00000, 00001, ...
    (at least two) and each loads."""
    with h5py.File(path, "r") as file:
        keys = sorted(file["out"].keys())
    if len(keys) < 2 or keys != [f"{index:05d}" for index in range(len(keys))]:
        return f"entries {keys}"
    for key in keys:
        data_set = ZelDataSet()
        data_set.load(f"{path}:out:{key}")
        if data_set.data(0).num_variables() <= _STREAMED_VARIABLES:
            return f"entry {key} without strain"
    return None


@pytest.mark.parametrize("ending", ["ctrl-c", "with"])
def test_ctrl_c_while_handlers_save_ends_with_keyboard_interrupt(fake_server, streamed_frame, tmp_path, ending):
    failures = []
    for trial, (code, error, path) in enumerate(run_scripts(fake_server, streamed_frame, tmp_path, ending, 12)):
        if code != -signal.SIGINT or not error.rstrip().endswith("KeyboardInterrupt") or "Exception ignored" in error:
            failures.append(f"trial {trial}: ended with {code}: {error[-600:]}")
        elif problem := whole_series(path):
            failures.append(f"trial {trial}: {problem}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("ending, status", [("end", 0), ("exit", 3)])
def test_ending_the_script_while_handlers_save(fake_server, streamed_frame, tmp_path, ending, status):
    failures = []
    for trial, (code, error, path) in enumerate(run_scripts(fake_server, streamed_frame, tmp_path, ending, 6)):
        if code != status or error:
            failures.append(f"trial {trial}: ended with {code}: {error[-600:]}")
        elif problem := whole_series(path):
            failures.append(f"trial {trial}: {problem}")
    assert not failures, "\n".join(failures)
