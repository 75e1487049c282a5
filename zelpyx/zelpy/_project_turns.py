"""Turns: the methods of one ProjectFile run one at a time. lxml lets other threads run
while it serialises or searches a tree, and a method changing the tree meanwhile would
free nodes under it."""
import os
import threading
from functools import wraps
from weakref import WeakSet

from zelpyx.zelpy._own_objects import own_object


class Turns:
    """A project's re-entrant lock. A deep copy of the project gets a lock of its own, and
    a process forked while another thread held it finds it free."""

    def __init__(self):
        self._lock = threading.RLock()
        _all_turns.add(self)

    def __enter__(self):
        self._lock.acquire()

    def __exit__(self, *exception):
        self._lock.release()

    def __deepcopy__(self, memo):
        return Turns()

    def __reduce__(self):
        return (Turns, ())

    def _free_in_child(self):
        # A method that another thread was running is cut short in the child. The forking
        # thread's own call goes on and releases the lock it holds.
        if not self._lock._is_owned():
            self._lock = threading.RLock()


_all_turns = WeakSet()


def _free_turns_in_child():
    for turns in list(_all_turns):
        turns._free_in_child()


os.register_at_fork(after_in_child=_free_turns_in_child)


def turns_of(project):
    return own_object(project, "_ProjectFile__turns", Turns)


def one_at_a_time(method):
    """The method, run while holding its project's turn."""
    @wraps(method)
    def taking_turns(self, *args, **kwargs):
        with turns_of(self):
            return method(self, *args, **kwargs)
    return taking_turns
