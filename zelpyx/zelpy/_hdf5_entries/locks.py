"""HDF5's lock on a file (flock), taken as HDF5 takes it, and who holds it where a load or save cannot."""
import contextlib
import errno
import fcntl
import os
import time

import h5py
from h5py._objects import phil as _h5py_lock

from zelpyx.zelpy._hdf5_entries.turns import Turns

# How long, in seconds, a load or save waits for a file that another process holds.
LOCK_WAIT = 60.0
# How HDF5 locks files, by HDF5_USE_FILE_LOCKING, read once as HDF5 reads it once (when h5py,
# imported above, first asked): FALSE or 0 not at all; TRUE or 1 strictly (a file system
# without locks refuses the file); else as far as the file system can.
_LOCKING_SETTING = os.environ.get("HDF5_USE_FILE_LOCKING")
NO_LOCKS, STRICT_LOCKS = _LOCKING_SETTING in ("FALSE", "0"), _LOCKING_SETTING in ("TRUE", "1")


def error_with(number, message, kind=OSError):
    """kind(message) with the errno number: an error whose text is the message alone."""
    error = kind(message)
    error.errno = number
    return error


def open_error(path, cause):
    """OSError "Cannot open <path>." with the errno of the failure, if it has one."""
    return error_with(getattr(cause, "errno", None), f"Cannot open {path}.")


def same_file(first, second):
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


def holder_in_this_process(descriptor):
    """The h5py file of this process open on the file of descriptor; None where none is.
    HDF5 is asked only where another descriptor of this process is open on the file: a file
    whose close failed stays in HDF5's list without one, and asking about it crashes."""
    with _h5py_lock:
        if not h5py.h5f.get_obj_count(h5py.h5f.OBJ_ALL, h5py.h5f.OBJ_FILE):
            return None  # HDF5 holds no file open (its count asks nothing of each file)
    status = os.fstat(descriptor)
    if not _open_elsewhere_here(descriptor, status):
        return None
    with _h5py_lock:
        files = h5py.h5f.get_obj_ids(types=h5py.h5f.OBJ_FILE)
    for file_id in files:
        with contextlib.suppress(Exception):  # closed meanwhile
            try:
                other = os.fstat(file_id.get_vfd_handle())
            except Exception:
                other = os.stat(file_id.name)  # a file HDF5 holds without a descriptor of its own
            if same_file(status, other):
                return file_id
    return None


def _open_elsewhere_here(descriptor, status):
    """Whether a descriptor no load or save opened is open on the file (HDF5 keeps one per
    file it holds); True where the process's descriptors cannot be listed."""
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return True
    ours = Turns.changing | {descriptor}
    for other in set(map(int, names)) - ours:
        with contextlib.suppress(OSError):  # closed meanwhile (the listing's own)
            if same_file(status, os.fstat(other)):
                return True
    return False


def _flock_holders(descriptor):
    """{pid: "writing" or "reading"} of the flock locks on the file of descriptor, as /proc/locks tells."""
    status = os.fstat(descriptor)
    wanted = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    try:
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        return {}
    fields = [line.split() for line in lines]  # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters hold "->"
    return {int(lock[4]): "writing" if lock[3] == "WRITE" else "reading" for lock in fields
            if len(lock) >= 6 and lock[1] == "FLOCK" and lock[5] == wanted}


def _wait_ended(descriptor, path):
    """BlockingIOError (EAGAIN) naming who holds the file past LOCK_WAIT, as /proc/locks tells."""
    holders = _flock_holders(descriptor)
    holders.pop(os.getpid(), None)
    holder = next((f"another process (pid {pid}) holds it open for {use}" for pid, use in holders.items()),
                  "another process holds it open")
    return error_with(errno.EAGAIN, f"Cannot open {path}: {holder} through HDF5 (an h5py.File, or a load or save), "
                      f"past the {LOCK_WAIT:g} s a load or save waits for it.", BlockingIOError)


def lock(descriptor, path, exclusive):
    """Takes HDF5's lock on the file of descriptor, waiting up to LOCK_WAIT seconds while
    another process holds it, the turn left to other threads; None, or the h5py file of this
    process that holds it (the lock not taken)."""
    if NO_LOCKS:
        return None
    operation = (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB
    pause, deadline = 0.001, None
    while True:
        try:
            fcntl.flock(descriptor, operation)
            return None
        except BlockingIOError:
            pass
        except OSError as error:
            if error.errno == errno.ENOSYS and not STRICT_LOCKS:
                return None  # a file system without locks, where HDF5 reads and writes as well
            raise open_error(path, error)
        now = time.monotonic()
        if deadline is None:
            holder = holder_in_this_process(descriptor)
            if holder is not None:
                return holder
            if os.getpid() in _flock_holders(descriptor):  # HDF5's, of an h5py.File its list does not name
                verb = "Cannot save into" if exclusive else "Cannot open"
                raise error_with(errno.EBUSY, f"{verb} {path}: this process holds a lock on it (an h5py.File, or one "
                                 "whose close failed); close it first.")
            deadline = now + LOCK_WAIT
        if now >= deadline:
            raise _wait_ended(descriptor, path)
        Turns.pause(min(pause, deadline - now))
        pause = min(2 * pause, 0.005)


def held_here(path, holder):
    kind = "writing" if holder.get_intent() == h5py.h5f.ACC_RDWR else "reading"
    return error_with(errno.EBUSY, f"Cannot save into {path}: an h5py.File of this process holds it (open for "
                      f"{kind}); close it first, or write the entry through it.")
