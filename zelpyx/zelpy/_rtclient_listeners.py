"""The listener threads of RTClient that still run, stopped as the interpreter begins to
exit: while their handlers load, compute or save, and before the interpreter leaves its
daemon threads behind."""
import atexit
import os
import threading

# Each running listener with its client. A forked child has none: its parent's
# connections are not its own to end.
_running = {}
os.register_at_fork(after_in_child=_running.clear)


def add(listener, client):
    """Records a listener about to start; client.disconnect() stops it."""
    _running[listener] = client


def remove(listener):
    """Forgets a listener that ends (or did not start)."""
    _running.pop(listener, None)


def stop_all():
    """Disconnects every client whose listener still runs, as leaving a with block does:
    the handler that runs returns first, then the listener ends."""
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
