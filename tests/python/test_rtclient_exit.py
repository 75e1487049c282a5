"""RTClient at the end of a script: Ctrl-C, or falling off the end, while handlers compute
and save into an HDF5 file, run in child processes against the fake real-time server."""
import json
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


# A child forked while the client streams ends as the first argument says: "with" leaves
# the with block, "disconnect" disconnects first, "exit" ends the interpreter without a
# with block, "handler" forks in a handler and returns from it. The child prints what it
# sees of the client, the parent then receives one more frame and prints what it saw.
_FORKING_SCRIPT = """
import json, os, socket, struct, sys, threading, time
from zelpyx.zelpy.zelpy import RTClient, RTClientMessageType

ending, wait = sys.argv[1], float(sys.argv[2])
reports, texts, children = [], [], []
threading.excepthook = lambda args: reports.append(repr(args.exc_value))
server = socket.create_server(("127.0.0.1", 0))

def analog(text):
    return struct.pack("=II", 6, len(text)) + text

def in_child(client):
    try:
        client.request_stop_data_streaming()
        request = "sent"
    except ConnectionError as error:
        request = str(error)
    print(json.dumps({"running": client.running, "request": request}), flush=True)

def on_analog(index, text):
    texts.append(text)
    if text == "fork":
        children.append(os.fork())
        if children[-1] == 0:
            in_child(client)
            # The child ends once its copy of the listener has (os._exit: h5py's exit
            # handlers fail in a child forked from a thread).
            listener = threading.current_thread()
            threading.Thread(target=lambda: (listener.join(), os._exit(0))).start()

def wait_for(done):
    deadline = time.monotonic() + wait
    while not done() and time.monotonic() < deadline:
        time.sleep(0.01)

def exit_code(pid):
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        ended, status = os.waitpid(pid, os.WNOHANG)
        if ended:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    return "alive"

def stream(client):
    client.register_handler(RTClientMessageType.ANALOG_DATA, on_analog)
    client.connect()
    peer = server.accept()[0]
    if ending == "handler":
        peer.sendall(analog(b"fork"))
        wait_for(lambda: children)
        pid = children[0]
    else:
        pid = os.fork()
    if pid == 0:
        in_child(client)
        if ending == "disconnect":
            client.disconnect()
        return
    child = exit_code(pid)
    peer.sendall(analog(b"after"))
    wait_for(lambda: "after" in texts or not client.running)
    print(json.dumps({"child": child, "texts": texts, "running": client.running, "reports": reports}))

client = RTClient("127.0.0.1", server.getsockname()[1])
if ending == "exit":
    stream(client)
else:
    with client:
        stream(client)
"""


@pytest.mark.parametrize("ending", ["with", "disconnect", "exit", "handler"])
def test_a_forked_child_never_ends_its_parents_stream(ending):
    run = subprocess.run([sys.executable, "-c", _FORKING_SCRIPT, ending, "20"], env=ONE_THREAD,
                         capture_output=True, text=True, timeout=EXIT_WAIT)
    assert (run.returncode, run.stderr) == (0, "")
    child, parent = map(json.loads, run.stdout.splitlines())
    assert child == {"running": False, "request": "Real time client is not connected."}
    texts = ["fork", "after"] if ending == "handler" else ["after"]
    assert parent == {"child": 0, "texts": texts, "running": True, "reports": []}


# A handler raises; the script waits on running, without a with block, and falls off its
# end. With "slow" the exception hook takes its time before it prints the report.
_FAILING_HANDLER_SCRIPT = """
import socket, struct, sys, threading, time
from zelpyx.zelpy.zelpy import RTClient, RTClientMessageType

if sys.argv[1] == "slow":
    threading.excepthook = lambda args: (time.sleep(0.2), threading.__excepthook__(args))

def on_analog(index, text):
    raise RuntimeError("handler failed on " + text)

server = socket.create_server(("127.0.0.1", 0))
client = RTClient("127.0.0.1", server.getsockname()[1])
client.register_handler(RTClientMessageType.ANALOG_DATA, on_analog)
client.connect()
server.accept()[0].sendall(struct.pack("=II", 6, 2) + b"{}")
while client.running:
    time.sleep(0.001)
"""


@pytest.mark.parametrize("hook, trials", [("default", 16), ("slow", 2)])
def test_a_handlers_traceback_is_whole_when_the_script_ends(hook, trials):
    def run(_):
        return subprocess.run([sys.executable, "-c", _FAILING_HANDLER_SCRIPT, hook], env=ONE_THREAD,
                              capture_output=True, text=True, timeout=EXIT_WAIT)
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(run, range(trials)))
    cut = [run.stderr[-300:] for run in runs if run.returncode != 0 or not run.stderr.startswith(
        "Exception in thread") or not run.stderr.endswith('\nRuntimeError: handler failed on {}\n')]
    assert not cut, f"{len(cut)} of {trials} runs:\n" + "\n".join(cut)
