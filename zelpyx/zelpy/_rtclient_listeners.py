"""The listener threads of RTClient that still run, stopped as the interpreter begins to
exit: while their handlers load, compute or save, and before the interpreter leaves its
daemon threads behind."""
import atexit
import threading

# Each listener with its client, from its start until it ends. One that ends with an
# exception stays until the next add() or the exit: the exit waits for its report, which
# the threading module prints after the listener's target has returned.
_running = {}


def add(listener, client):
    """Records a listener about to start; client.disconnect() stops it. Forgets the
    listeners that have ended, their reports made."""
    for ended in [known for known in _running if known.ident is not None and not known.is_alive()]:
        _running.pop(ended, None)
    _running[listener] = client


def remove(listener):
    """Forgets a listener that ends (or did not start)."""
    _running.pop(listener, None)


def forget_all():
    """Forgets every listener; the clients they served. In a forked child, which has none
    of its parent's threads."""
    clients = list(_running.values())
    _running.clear()
    return clients


def stop_all():
    """Disconnects every client whose listener still runs, as leaving a with block does:
    the handler that runs returns first, then the listener ends. Waits for the reports
    of the listeners that an exception ended."""
    while _running:
        for listener, client in list(_running.items()):
            client.disconnect()
            listener.join()
            remove(listener)


try:
    # Called before the interpreter's exit waits for its threads, ahead of atexit.
    threading._register_atexit(stop_all)
except AttributeError:
    atexit.register(stop_all)
