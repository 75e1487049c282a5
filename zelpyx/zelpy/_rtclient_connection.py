"""What RTClient does with its connection: connecting, the listener that hands the frames
to the handlers, the requests, and disconnecting.

Each function that needs the extension module's names (ModuleNames) takes them first:
the modules and classes it uses are looked up there when it runs.
"""
import os
import threading

from zelpyx.zelpy import _rtclient_listeners as listeners, _rtclient_protocol as protocol

NOT_CONNECTED = "Real time client is not connected."

# The private methods of the client, as the class stores them.
_LISTEN = "_RTClient__listen"
_PROCESS_DATA = "_RTClient__process_data"
_CLEANUP = "_RTClient__cleanup"


def initialize(names, client, ip, port):
    client.ip = ip
    client.port = port
    client.handlers = {}
    client.running = False
    client.socket = None
    client.thread = None
    # Guards running, socket and thread between the script's threads and the listener.
    client._lock = names.threading.Lock()
    # The stop flag of the current connection's listener.
    client._stop = None


def clean_up(client, connection):
    """Ends the connection the listener served; the client's state too where it still
    holds that connection."""
    with client._lock:
        if client.socket is connection:
            client.running = False
            client.socket = None
    connection.close()


def listen(names, client, connection, stop):
    """The listener: hands each frame of the connection to the client's handlers until the
    connection ends or stop is set."""
    data_set_i = 0

    def dispatch(payload, message_type):
        nonlocal data_set_i
        data_set_i = getattr(client, _PROCESS_DATA)(payload, message_type, data_set_i)

    def analog_wanted():
        # Looked at as each frame begins: a handler registered meanwhile takes the next.
        return names.RTClientMessageType.ANALOG_DATA in client.handlers

    try:
        protocol.receive_frames(connection, stop, dispatch, analog_wanted)
    finally:
        getattr(client, _CLEANUP)(connection)
    # A listener that raises stays listed, so that the exit waits for its report.
    listeners.remove(names.threading.current_thread())


def data_set_name(data_set_i):
    """The file name of the data_set_i-th data set of a connection."""
    return f"data_{data_set_i:05d}_0.out"


def process_message(names, client, message, message_type, data_set_i, data_set):
    """Hands a frame to its handler: data_set, decoded from a data-set frame (None for
    the others), or the text of an analog-data frame. The count of data sets after it."""
    message_types = names.RTClientMessageType
    if message_type == protocol.DATA_SET:
        handlers = client.handlers
        if message_types.DATA in handlers:
            handlers[message_types.DATA](data_set_i, data_set)
        return data_set_i + 1
    if message_type == protocol.ANALOG_DATA:
        handlers = client.handlers
        if message_types.ANALOG_DATA in handlers:
            handlers[message_types.ANALOG_DATA](data_set_i, str(message, "utf-8", "replace"))
        return data_set_i
    if message_type == protocol.SERVER_ERROR:
        raise Exception("Error from server: {}".format(str(message, "utf-8", "replace")))
    raise Exception("Unknown message type, exiting.")


def connect(names, client):
    """Connects to the server and starts the listener; nothing where connected already."""
    socket, threading = names.socket, names.threading
    with client._lock:
        if client.running:
            return
    connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        connection.connect((client.ip, client.port))
        protocol.prepare(connection)
    except BaseException:
        connection.close()
        raise
    with client._lock:
        if client.running:
            # Another thread connected meanwhile.
            connection.close()
            return
        stop = threading.Event()
        listener = threading.Thread(target=getattr(client, _LISTEN), args=(connection, stop), daemon=True)
        # Listed before the client holds the connection: a process forked at any moment
        # finds every connection it inherits.
        listeners.add(listener, client)
        client.socket = connection
        client.running = True
        client.thread = listener
        client._stop = stop
        try:
            listener.start()
        except BaseException:
            listeners.remove(listener)
            raise


def disconnect(names, client):
    """Ends the connection and waits for its listener to end."""
    socket, threading = names.socket, names.threading
    with client._lock:
        connection, listener, stop = client.socket, client.thread, client._stop
        client.running = False
        client.socket = None
        client.thread = None
        client._stop = None
        if stop is not None:
            stop.set()
        if connection is not None:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # the peer closed the connection already
    # A handler that disconnects runs on the listener, which closes its socket as it ends.
    if listener is None or listener is threading.current_thread():
        return
    listener.join()
    if connection is not None:
        connection.close()


def _leave_inherited_connections():
    """In a forked child: the connections of its parent's clients stay the parent's. Each
    such client is here as after its listener ended: not connected, its copy of the socket
    closed and never shut down, so that nothing the child does ends its parent's stream."""
    forking = threading.current_thread()
    for client in listeners.forget_all():
        # The lock may have been held by a thread that the child does not have.
        client._lock = threading.Lock()
        if client.thread is forking and client._stop is not None:
            # Forked in a handler: the child's copy of the listener ends as it returns.
            client._stop.set()
        client.running = False
        connection, client.socket, client._stop = client.socket, None, None
        if connection is not None:
            connection.close()


os.register_at_fork(after_in_child=_leave_inherited_connections)


def send(client, command):
    """Sends a one-byte command; ConnectionError where the client is not connected."""
    with client._lock:
        connection = client.socket
        if connection is None or not client.running:
            raise ConnectionError(NOT_CONNECTED)
        try:
            connection.send(command)
        except OSError as error:
            raise ConnectionError(f"Real time client could not send its request: {error}")


def client_repr(client):
    # Reads the attributes without the lock: a repr never waits for another thread.
    state = "connected" if getattr(client, "running", False) else "not connected"
    return f"<{type(client).__name__} {getattr(client, 'ip', None)!r} port {getattr(client, 'port', None)}: {state}>"
