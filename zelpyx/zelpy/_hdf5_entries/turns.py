"""One thread, and one call in a thread, at a time on HDF5 entries; Ctrl-C held back while
a file changes."""
import _signal  # signal's own functions, without its wrappers' conversions
import os
import threading
import time


class Turns:
    """HDF5 entries are read and written by one thread at a time (h5py lets others run
    between its calls: they would see a group half changed), and one call at a time in a
    thread (one from a signal handler within another is refused). A forked child starts
    with no turn taken, without the descriptors (and locks) its parent's calls held."""

    lock = threading.RLock()
    state = threading.local()
    changing = set()  # the descriptors of files being read or changed
    changing_lock = threading.RLock()  # held while one is opened or closed, and over a fork

    def __enter__(self):
        turns = type(self)
        turns.lock.acquire()
        if getattr(turns.state, "busy", False):
            turns.lock.release()
            raise RuntimeError("An HDF5 entry is being read or written by this thread already; a load or "
                               "save started within it (from a signal handler) is refused.")
        turns.state.busy = True
        return self

    def __exit__(self, *exception):
        turns = type(self)
        turns.state.busy = False
        turns.lock.release()
        return False

    @classmethod
    def open(cls, path, flags, mode=0o666, dir_fd=None):
        with cls.changing_lock:
            descriptor = os.open(path, flags | os.O_CLOEXEC, mode, dir_fd=dir_fd)
            cls.changing.add(descriptor)
            return descriptor

    @classmethod
    def close(cls, descriptor):
        with cls.changing_lock:
            cls.changing.discard(descriptor)
            os.close(descriptor)

    @classmethod
    def pause(cls, seconds):
        """Sleeps with this thread's turn left to the others meanwhile: a file that another
        process holds keeps no other file of this process waiting."""
        cls.lock.release()
        try:
            time.sleep(seconds)
        finally:
            cls.lock.acquire()

    @classmethod
    def reset_in_child(cls):
        for descriptor in cls.changing:
            os.close(descriptor)
        cls.lock, cls.state, cls.changing = threading.RLock(), threading.local(), set()
        cls.changing_lock = threading.RLock()


class HeldInterrupt:
    """Holds back Ctrl-C while an HDF5 file is changed, then hands it to the installed
    handler: a Python one, in the main thread (SIG_DFL ends the process, as a crash does)."""

    def __enter__(self):
        self.previous = self.received = None
        if threading.current_thread() is threading.main_thread():
            handler = _signal.getsignal(_signal.SIGINT)
            if callable(handler):
                _signal.signal(_signal.SIGINT, self._hold)
                self.previous = handler
        return self

    def _hold(self, signum, frame):
        self.received = (signum, frame)

    def __exit__(self, *exception):
        if self.previous is not None:
            _signal.signal(_signal.SIGINT, self.previous)
            if self.received is not None:
                self.previous(*self.received)
        return False


os.register_at_fork(before=lambda: Turns.changing_lock.acquire(),
                    after_in_parent=lambda: Turns.changing_lock.release(),
                    after_in_child=Turns.reset_in_child)
