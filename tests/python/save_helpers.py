"""What the save tests share: the writers' fixture, users and folders they may reach, work
in forked children (as another user, Ctrl-C at the moment a save waits), locks and leases
held by another process, and child interpreters in namespaces of their own."""
import contextlib
import encodings.cp437  # noqa: F401  children running as other users may not read the interpreter's files
import fcntl
import functools
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

import save_writers as writers

HERE = Path(__file__).resolve().parent
# The folders a child interpreter imports save_writers and the example's encoder from.
IMPORT_PATHS = [str(HERE), str(HERE.parents[1] / "examples")]

ALL = list(writers.WRITERS)
OWNER, GROUP, SAVER = 4321, 4322, 1234
CHILD_SECONDS = 60

is_root = os.geteuid() == 0
needs_root = pytest.mark.skipif(not is_root, reason="needs root")


@pytest.fixture(params=ALL)
def writer(request):
    return writers.WRITERS[request.param]()


def read(path):
    return Path(path).read_bytes()


def snapshot(path):
    """The contents, inode, owner, group, mode and link count of the file at path."""
    status = os.stat(path)
    return read(path), status.st_ino, status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode), status.st_nlink


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.fixture
def reachable():
    """A folder that every user may reach (pytest's own folders are root's alone); its
    content is removed whatever modes it was given."""
    top = Path(tempfile.mkdtemp())
    os.chmod(top, 0o755)
    yield top
    for folder, _, _ in os.walk(top):
        os.chmod(folder, 0o700)
    shutil.rmtree(top)


def make_folder(path, owner=None, mode=0o755):
    path.mkdir()
    if owner is not None:
        os.chown(path, owner, owner)
    os.chmod(path, mode)
    return path


def make_file(writer, path, owner=None, group=None, mode=0o644):
    writer.make(path)
    if owner is not None:
        os.chown(path, owner, owner if group is None else group)
    os.chmod(path, mode)  # after chown, which clears set-ID bits
    return path


def report_from_child(report_end, parent_ends, user, groups, work):
    """The body of a forked child: closes the descriptors parent_ends, ends within
    CHILD_SECONDS, becomes user (with the supplementary groups) where one is given, runs
    work() and writes {"result": ...} or {"error": ...} as JSON to report_end; never returns."""
    report = {"error": "no result"}
    try:
        for end in parent_ends:
            os.close(end)
        signal.alarm(CHILD_SECONDS)
        if user is not None:
            os.setgroups(list(groups))
            os.setgid(user)
            os.setuid(user)
        report = {"result": work()}
    except BaseException as error:
        report = {"error": f"{type(error).__name__}: {error}"}
    finally:
        try:
            os.write(report_end, json.dumps(report).encode())
        finally:
            os._exit(0)


def in_child(action, *arguments, user=None, groups=()):
    """What action(*arguments) returns (JSON) when run in a forked child, as user (user and
    group, with the supplementary groups) where one is given; fails with the child's
    exception. The child ends within CHILD_SECONDS."""
    reader, writer_end = os.pipe()
    child = os.fork()
    if child == 0:
        report_from_child(writer_end, (reader,), user, groups, lambda: action(*arguments))
    os.close(writer_end)
    with open(reader, "rb") as pipe:
        data = pipe.read()
    status = os.waitpid(child, 0)[1]
    report = json.loads(data) if data else {"error": f"the child ended with status {status}"}
    assert "error" not in report, report["error"]
    return report["result"]


def status_and_acl(path):
    """The owner, group and mode, and the extended attribute that holds the access ACL."""
    status = os.stat(path)
    with contextlib.suppress(OSError):
        return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode), os.getxattr(path, "system.posix_acl_access")
    return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode), None


@pytest.fixture
def append_only(tmp_path):
    """A folder that takes new names but never loses one (chattr +a); skips where refused."""
    folder = make_folder(tmp_path / "log")
    if not shutil.which("chattr") or subprocess.run(["chattr", "+a", folder], capture_output=True).returncode:
        pytest.skip("no append-only folders here")
    try:
        yield folder
    finally:
        subprocess.run(["chattr", "-a", folder], check=True)


# ---------------------------------------------------------------------------------------
# Locks and leases held by another process.

LOCKS = {
    "flock, exclusive": (fcntl.flock, fcntl.LOCK_EX),
    "flock, shared": (fcntl.flock, fcntl.LOCK_SH),
    "fcntl, write": (fcntl.lockf, fcntl.LOCK_EX),
}


@contextlib.contextmanager
def child(work):
    """work(go, done) in a forked child for the body, which gets (the write end of go, the
    read end of done): go and done are pipes from and to this process. The child ends within
    CHILD_SECONDS, and with the body."""
    go, go_end = os.pipe()
    done_end, done = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(go_end)
            os.close(done_end)
            signal.alarm(CHILD_SECONDS)
            work(go, done)
        finally:
            os._exit(0)
    os.close(go)
    os.close(done)
    try:
        yield go_end, done_end
    finally:
        os.close(go_end)
        os.close(done_end)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


@contextlib.contextmanager
def locked_by_another_process(path, lock):
    """Another process holding lock (function, operation) on the file at path."""
    function, operation = lock

    def hold(go, done):
        function(os.open(path, os.O_RDWR), operation)
        os.write(done, b"locked")
        os.read(go, 1)
    with child(hold) as (_, done):
        assert os.read(done, 16) == b"locked"
        yield


@contextlib.contextmanager
def leased_by_another_process(path, original, lets_go=True, kind=fcntl.F_RDLCK):
    """Another process holding a lease of kind (a read lease, or F_WRLCK: a write lease, which
    every open breaks) on the file at path. Told to let go (SIGIO), it reports whether the
    file still holds original, then lets go unless lets_go is false. Yields report(seconds):
    that report, waited for that long (b"" before it came)."""
    ready, ready_end = os.pipe()
    report, report_end = os.pipe()
    done, done_end = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            for end in (ready, report, done_end):
                os.close(end)
            signal.alarm(CHILD_SECONDS)
            descriptor = os.open(path, os.O_RDONLY)

            def told(*_):
                unchanged = os.pread(descriptor, len(original) + 1, 0) == original
                os.write(report_end, b"old contents" if unchanged else b"changed")
                if lets_go:
                    fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_UNLCK)
            signal.signal(signal.SIGIO, told)
            fcntl.fcntl(descriptor, fcntl.F_SETLEASE, kind)
            os.write(ready_end, b"leased")
            os.read(done, 1)
        finally:
            os._exit(0)
    for end in (ready_end, report_end, done):
        os.close(end)
    try:
        assert os.read(ready, 16) == b"leased"
        yield lambda seconds: os.read(report, 100) if select.select([report], [], [], seconds)[0] else b""
    finally:
        for end in (ready, report, done_end):
            os.close(end)
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)


# ---------------------------------------------------------------------------------------
# Saves stopped by Ctrl-C.

def waiting_in(child):
    """The kernel function where child sleeps; "" where that is not shown."""
    try:
        text = Path(f"/proc/{child}/wchan").read_text()
    except OSError:
        return ""
    return "" if text == "0" else text


def interrupt_when(save, waits, handler=signal.default_int_handler):
    """Runs save() in a child, whose SIGINT handler is handler, and sends it SIGINT once
    waits(child) holds: what the save ended with ("saved", "KeyboardInterrupt" or the
    exception) and the seconds from the signal to that report (10 at most)."""
    report, report_end = os.pipe()
    child = os.fork()
    if child == 0:
        message = "no outcome"
        try:
            os.close(report)
            signal.alarm(CHILD_SECONDS)
            signal.signal(signal.SIGINT, handler)
            try:
                save()
                message = "saved"
            except KeyboardInterrupt:
                message = "KeyboardInterrupt"
            except BaseException as error:
                message = f"{type(error).__name__}: {error}"
        finally:
            try:
                os.write(report_end, message.encode())
            finally:
                os._exit(0)
    os.close(report_end)
    try:
        deadline = time.monotonic() + 20
        while not waits(child):
            assert os.waitpid(child, os.WNOHANG) == (0, 0), "the save ended before it waited"
            assert time.monotonic() < deadline, "the save never waited"
            time.sleep(0.02)
        os.kill(child, signal.SIGINT)
        sent = time.monotonic()
        ready = select.select([report], [], [], 10)[0]
        return os.read(report, 1000).decode() if ready else "no report", time.monotonic() - sent
    finally:
        os.close(report)
        with contextlib.suppress(ProcessLookupError):
            os.kill(child, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(child, 0)


def lease_holder_lets_go_before_the_file_changes(tmp_path, writer, leased=leased_by_another_process):
    """Another process's lease (a read lease, or as leased gives it) is broken as by a plain
    write: the holder is told (SIGIO) while the file still holds the old contents, and the
    save waits for it to let go."""
    path = tmp_path / ("file" + writer.suffix)
    writer.make(path)
    with leased(path, writer.original) as report:
        writer.save(path)
        assert report(5) == b"old contents"
    assert writer.holds_save(read(path))
    assert os.listdir(tmp_path) == [path.name]


def ctrl_c_ends_a_wait_for_a_lease_holder(tmp_path, writer, leased=leased_by_another_process):
    """A save waiting for a lease holder (of a read lease, or as leased gives it) that never
    lets go ends with KeyboardInterrupt at SIGINT, long before the kernel breaks the lease;
    the file stays as it was."""
    path = tmp_path / ("file" + writer.suffix)
    writer.make(path)
    before = snapshot(path)
    with leased(path, writer.original, lets_go=False) as report:
        told, looks = False, 0

        def waits(child):
            """Asleep until the lease is broken (where wchan is hidden: ten looks after the holder was told)."""
            nonlocal told, looks
            told = told or bool(report(0))
            looks += told
            return "break_lease" in waiting_in(child) or told and not waiting_in(child) and looks > 10
        outcome, seconds = interrupt_when(functools.partial(writer.save, path), waits)
    assert (outcome, seconds < 5) == ("KeyboardInterrupt", True)
    assert snapshot(path) == before
    assert os.listdir(tmp_path) == [path.name]


# ---------------------------------------------------------------------------------------
# Child interpreters in namespaces of their own.

NAMESPACE_CHILD = textwrap.dedent("""
    import json, os, sys
    sys.path[:0] = json.loads(sys.argv[1])
    import save_writers as writers
    size = int(sys.argv[3])
    writer = writers.WRITERS[sys.argv[2]](size) if size else writers.WRITERS[sys.argv[2]]()
    results = []
    for action, path in json.loads(sys.argv[4]):
        if action == "save":
            results.append(writers.outcome_of(writer.save, path))
        elif action == "plain":
            results.append(writers.outcome_of(writers.plain_write, path))
        elif action == "make":
            results.append(writer.make(path))
        elif action == "is original":
            results.append(open(path, "rb").read() == writer.original)
        elif action == "fill":  # all but 64 KiB of the file system
            with open(path, "wb") as filler:
                filler.write(bytes(os.statvfs(path).f_bavail * os.statvfs(path).f_frsize - (64 << 10)))
            results.append(None)
        elif action == "mode":
            results.append(oct(os.stat(path).st_mode & 0o7777))
        else:
            results.append(sorted(os.listdir(path)))
    print(json.dumps(results))
""")


def in_namespaces(options, writer, actions, setup="true", size=None, watch=contextlib.nullcontext):
    """The results of actions (as in_mount_namespace of test_save_like_a_write takes them) in
    a child interpreter with writer (of size where given), started by unshare with options
    after the shell commands setup; skips where either is refused. watch(pid) is a context
    manager around the child's run (without -f, unshare, the shell and the interpreter keep
    one pid)."""
    if not shutil.which("unshare"):
        pytest.skip("unshare is not installed")
    script = f"{setup} || exit 77; exec \"$@\""
    arguments = [json.dumps(IMPORT_PATHS), writer.name, str(size or 0), json.dumps(actions)]
    with subprocess.Popen(["unshare", *options, "sh", "-c", script, "sh", sys.executable, "-c", NAMESPACE_CHILD,
                           *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child, \
            watch(child.pid):
        try:
            stdout, stderr = child.communicate(timeout=CHILD_SECONDS)
        except subprocess.TimeoutExpired:
            child.kill()
            raise
    if child.returncode == 77 or stderr.startswith("unshare:"):
        pytest.skip("the namespace or its set-up is refused here: " + stderr.strip())
    assert child.returncode == 0, stderr[-3000:]
    return json.loads(stdout)
