"""The turns of a project: one method at a time, re-entrant within a thread, a fresh lock
for a copy, and a lock that another thread held found free in a forked child."""
import copy
import pickle
import threading

from zelpyx.zelpy._project_turns import Turns, one_at_a_time, turns_of


class Project:
    @one_at_a_time
    def outer(self, value):
        """Outer's docstring."""
        return self.inner(value) + 1

    @one_at_a_time
    def inner(self, value):
        return value * 2


def test_a_method_runs_in_its_turn_and_may_call_another():
    project = Project()
    assert project.outer(3) == 7
    assert Project.outer.__name__ == "outer" and Project.outer.__doc__ == "Outer's docstring."
    assert Project.outer.__wrapped__(project, 1) == 3
    assert turns_of(project) is turns_of(project)
    assert turns_of(project) is not turns_of(Project())


def test_another_thread_waits_for_the_turn():
    project = Project()
    entered, release, order = threading.Event(), threading.Event(), []

    @one_at_a_time
    def holding(self):
        entered.set()
        release.wait()
        order.append("holder")

    @one_at_a_time
    def waiting(self):
        order.append("waiter")
    holder = threading.Thread(target=holding, args=(project,))
    holder.start()
    entered.wait()
    waiter = threading.Thread(target=waiting, args=(project,))
    waiter.start()
    release.set()
    holder.join()
    waiter.join()
    assert order == ["holder", "waiter"]


def test_copies_get_a_free_lock_of_their_own():
    turns = Turns()
    with turns:
        for copied in (copy.deepcopy(turns), pickle.loads(pickle.dumps(turns))):
            assert type(copied) is Turns and copied._lock is not turns._lock
            assert copied._lock.acquire(blocking=False)
            copied._lock.release()


def test_a_fork_frees_the_lock_of_another_thread_only():
    held_elsewhere, held_here = Turns(), Turns()
    entered, release = threading.Event(), threading.Event()

    def hold():
        # The lock itself: in a child, the thread that held it does not exist to release it.
        with held_elsewhere._lock:
            entered.set()
            release.wait()
    holder = threading.Thread(target=hold)
    holder.start()
    entered.wait()
    try:
        with held_here:
            lock_here = held_here._lock
            for turns in (held_elsewhere, held_here):
                turns._free_in_child()
            assert held_here._lock is lock_here
            assert held_elsewhere._lock.acquire(blocking=False)
            held_elsewhere._lock.release()
    finally:
        release.set()
        holder.join()
