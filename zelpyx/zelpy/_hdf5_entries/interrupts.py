"""Ctrl-C held back while an HDF5 file is changed."""
import _signal  # signal's own functions, without its wrappers' conversions
import threading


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
