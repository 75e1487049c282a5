"""The real-time server's protocol as RTClient sees it: the frames it receives and how they
are read from the connection.

The server sends frames: message type and payload length as unsigned 32-bit integers in
the machine's byte order, then the payload. The client sends one-byte commands.
"""
import ctypes
import errno
import socket
import struct

# Wire codes of the frames.
SERVER_ERROR = 0
DATA_SET = 3
ANALOG_DATA = 6

# The commands.
START_STREAMING = b"S"
STOP_STREAMING = b"P"
ANALOG_WITH_STREAMING = b"A"

_HEADER = struct.Struct("=II")

# The decoder takes images below 2 GiB; nothing longer is a frame of this protocol.
MAX_FRAME_LENGTH = 2**31 - 1

# How long a read waits for data before the listener looks at its stop flag again.
POLL_SECONDS = 0.1

# TCP keepalive: after this many seconds without a byte from the server, probes go out
# this many seconds apart, and the connection ends when the server has not answered for
# the three together (30 s), also while a request waits for the server's
# acknowledgement. An alive server's system answers the probes however long it sends
# nothing.
KEEPALIVE_SECONDS = (10, 5, 4)

# The errors of a connection whose server stopped answering the probes, or whose host
# the network no longer reaches.
_SERVER_VANISHED = (errno.ETIMEDOUT, errno.EHOSTUNREACH, errno.ENETUNREACH)

# A frame's payload is received into a buffer that starts at this size and doubles as
# bytes arrive, up to the length the header announced: memory follows what has come, not
# what a header claims.
FIRST_CAPACITY = 1 << 16
# A buffer up to this size serves the next frames too, so that a stream of large data sets
# (160 MB each is common) does not fault fresh memory in for every frame; a larger one is
# released after its frame.
KEPT_CAPACITY = 256 << 20

# Resizes a bytearray in place, its new bytes left as they are: pages are touched only as
# the socket fills them, and no zeroed temporary is made. BufferError while a view of it
# is held.
_resize = ctypes.pythonapi.PyByteArray_Resize
_resize.argtypes = (ctypes.py_object, ctypes.c_ssize_t)
_resize.restype = ctypes.c_int


def prepare(connection):
    """Readies a connected socket for the listener: keepalive probes, so that a server
    that vanished (a crashed host, a network cut) ends the connection within the sum of
    KEEPALIVE_SECONDS, and reads that wait at most POLL_SECONDS (the socket's own wait,
    unlike select, takes descriptors of any number)."""
    idle, interval, count = KEEPALIVE_SECONDS
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
    for option, value in (("TCP_KEEPIDLE", idle), ("TCP_KEEPINTVL", interval), ("TCP_KEEPCNT", count),
                          ("TCP_USER_TIMEOUT", 1000 * (idle + interval * count))):
        if hasattr(socket, option):
            connection.setsockopt(socket.IPPROTO_TCP, getattr(socket, option), value)
    connection.settimeout(POLL_SECONDS)


def read_into(connection, stop, view):
    """Fills view from the socket; False when the peer closed it or vanished, or stop is set.

    Each read waits at most the socket's timeout, so that stop is looked at while nothing
    arrives. Socket errors after stop was set end the reading quietly.
    """
    filled = 0
    size = len(view)
    while filled < size:
        if stop.is_set():
            return False
        try:
            count = connection.recv_into(view[filled:])
        except OSError as error:
            if isinstance(error, TimeoutError) and error.errno is None:
                continue  # the socket's own timeout: nothing came meanwhile
            if stop.is_set() or error.errno in _SERVER_VANISHED:
                return False
            raise
        if count == 0:
            return False
        filled += count
    return True


def _receive_payload(connection, stop, buffer, length):
    """Receives the next length bytes into the front of buffer, growing it as they come.

    False when the peer closed the connection or stop is set first.
    """
    filled = 0
    while True:
        end = min(length, len(buffer))
        with memoryview(buffer)[filled:end] as space:
            if not read_into(connection, stop, space):
                return False
        filled = end
        if filled == length:
            return True
        _resize(buffer, min(length, 2 * len(buffer)))


def _discard_payload(connection, stop, buffer, length):
    """Reads the next length bytes through buffer without keeping them; False as above."""
    while length > 0:
        step = min(length, len(buffer))
        with memoryview(buffer)[:step] as space:
            if not read_into(connection, stop, space):
                return False
        length -= step
    return True


def receive_frames(connection, stop, dispatch, analog_wanted):
    """Reads frames until the connection closes or stop is set, and calls
    dispatch(payload, message_type) for each, the payload a memoryview valid during the
    call.

    analog_wanted() tells, as each analog frame begins, whether its payload is needed;
    one not needed is read through and dropped without a dispatch. The payload of a
    frame of unknown type is dropped likewise, and the frame dispatched with an empty
    payload once its bytes have come. Payloads are received straight from the socket
    into one buffer per connection, which grows as bytes arrive.
    """
    header = bytearray(_HEADER.size)
    header_view = memoryview(header)
    buffer = bytearray(FIRST_CAPACITY)
    while read_into(connection, stop, header_view):
        message_type, length = _HEADER.unpack(header)
        if length > MAX_FRAME_LENGTH:
            raise ValueError(f"Frame of {length} bytes received; at most {MAX_FRAME_LENGTH} bytes are accepted.")
        known = message_type in (DATA_SET, SERVER_ERROR, ANALOG_DATA)
        if not known or (message_type == ANALOG_DATA and not analog_wanted()):
            if not _discard_payload(connection, stop, buffer, length):
                return
            if not known:
                dispatch(b"", message_type)
            continue
        if not _receive_payload(connection, stop, buffer, length):
            return
        with memoryview(buffer)[:length] as payload:
            dispatch(payload, message_type)
        if len(buffer) > KEPT_CAPACITY:
            buffer = bytearray(FIRST_CAPACITY)
