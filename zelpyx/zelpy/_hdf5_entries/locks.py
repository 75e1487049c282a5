"""HDF5's lock on a file (flock), taken as HDF5 takes it, and who holds it where a load or
save cannot."""
import enum
import errno
import fcntl
import os
import time

import h5py
from h5py._objects import phil as _h5py_lock

from zelpyx.zelpy._hdf5_entries.turns import Turns

# How long, in seconds, a load or save waits for a file that another process holds.
LOCK_WAIT = 60.0


class FileLocking(enum.Enum):
    """How HDF5 locks files, by HDF5_USE_FILE_LOCKING: not at all (FALSE or 0), strictly
    (TRUE or 1: a file system without locks refuses the file), else as far as the file
    system can (it does not)."""
    NONE = "none"
    STRICT = "strict"
    BEST_EFFORT = "best effort"

    @classmethod
    def from_environment(cls):
        setting = os.environ.get("HDF5_USE_FILE_LOCKING")
        return cls.NONE if setting in ("FALSE", "0") else cls.STRICT if setting in ("TRUE", "1") else cls.BEST_EFFORT


# Read once, as HDF5 reads it once, when h5py (imported above) first called it.
FILE_LOCKING = FileLocking.from_environment()


def open_error(path, cause):
    """OSError "Cannot open <path>." with the errno of the failure, if it has one."""
    error = OSError(f"Cannot open {path}.")
    error.errno = getattr(cause, "errno", None)
    return error


def same_file(first, second):
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


def holder_in_this_process(descriptor):
    """The h5py file of this process open on the file of descriptor, from HDF5's list of
    its open files; None where there is none. HDF5 is asked about its files only where this
    process has the file open through a descriptor of its own: a file whose close failed
    stays in HDF5's list without one, and asking HDF5 about it crashes the process."""
    with _h5py_lock:
        if not h5py.h5f.get_obj_count(h5py.h5f.OBJ_ALL, h5py.h5f.OBJ_FILE):
            return None  # HDF5 holds no file open (its count asks nothing of each file)
    status = os.fstat(descriptor)
    if not _open_elsewhere_here(descriptor, status):
        return None
    with _h5py_lock:
        files = h5py.h5f.get_obj_ids(types=h5py.h5f.OBJ_FILE)
    for file_id in files:
        try:
            other = os.fstat(file_id.get_vfd_handle())
        except Exception:
            try:
                other = os.stat(file_id.name)
            except Exception:
                continue
        if same_file(status, other):
            return file_id
    return None


def _open_elsewhere_here(descriptor, status):
    """Whether this process has the file open through a descriptor that no load or save of
    the module opened (HDF5 keeps one for each file it holds open); True where the
    process's descriptors cannot be listed."""
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return True
    ours = Turns.changing
    for name in names:
        other = int(name)
        if other == descriptor or other in ours:
            continue
        try:
            if same_file(status, os.fstat(other)):
                return True
        except OSError:
            continue  # closed meanwhile (the listing's own)
    return False


def _open_kind(file_id):
    return "open for writing" if file_id.get_intent() == h5py.h5f.ACC_RDWR else "open for reading"


def flock_holders(descriptor):
    """Who holds a flock lock on the file of descriptor, as /proc/locks tells: (pid, "writing"
    or "reading") each; empty where it does not tell."""
    status = os.fstat(descriptor)
    wanted = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    try:
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        lines = []
    holders = []
    for line in lines:
        fields = line.split()  # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters hold "->"
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted:
            holders.append((fields[4], "writing" if fields[3] == "WRITE" else "reading"))
    return holders


def _other_holder(descriptor):
    """Who holds the file locked: "another process (pid <pid>) holds it open for writing"
    (or reading); without the pid and use where /proc/locks does not tell."""
    for pid, use in flock_holders(descriptor):
        if pid != str(os.getpid()):
            return f"another process (pid {pid}) holds it open for {use}"
    return "another process holds it open"


def _held_by_this_process(descriptor, path, exclusive):
    """OSError (EBUSY) where this process holds a lock on the file of descriptor, which it
    would otherwise wait for in vain (HDF5's, of an h5py.File that its list of open files
    does not name); None where it does not."""
    if all(pid != str(os.getpid()) for pid, _ in flock_holders(descriptor)):
        return None
    error = OSError(f"{'Cannot save into' if exclusive else 'Cannot open'} {path}: this process holds a lock on it "
                    "(an h5py.File, or one whose close failed); close it first.")
    error.errno = errno.EBUSY
    return error


def lock(descriptor, path, exclusive):
    """Takes HDF5's lock on the file of descriptor, waiting up to LOCK_WAIT seconds
    while another process holds it, with the turn left to other threads (Ctrl-C ends the
    wait). Returns the h5py file of this process that holds it, where one does, without
    taking the lock; else None."""
    setting = FILE_LOCKING
    if setting is FileLocking.NONE:
        return None
    operation = (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB
    pause = 0.001
    deadline = None
    while True:
        try:
            fcntl.flock(descriptor, operation)
            return None
        except BlockingIOError:
            pass
        except OSError as error:
            if error.errno == errno.ENOSYS and setting is FileLocking.BEST_EFFORT:
                return None  # a file system without locks, where HDF5 reads and writes as well
            raise open_error(path, error)
        now = time.monotonic()
        if deadline is None:
            holder = holder_in_this_process(descriptor)
            if holder is not None:
                return holder
            own = _held_by_this_process(descriptor, path, exclusive)
            if own is not None:
                raise own
            deadline = now + LOCK_WAIT
        if now >= deadline:
            error = BlockingIOError(f"Cannot open {path}: {_other_holder(descriptor)} through HDF5 (an h5py.File, "
                                    f"or a load or save), past the {LOCK_WAIT:g} s a load or save waits for it.")
            error.errno = errno.EAGAIN
            raise error
        Turns.pause(min(pause, deadline - now))
        pause = min(2 * pause, 0.005)


def held_here(path, holder):
    error = OSError(f"Cannot save into {path}: an h5py.File of this process holds it ({_open_kind(holder)}); close "
                    f"it first, or write the entry through it.")
    error.errno = errno.EBUSY
    return error
