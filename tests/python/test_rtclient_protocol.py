"""The real-time protocol's reading of frames, over socket pairs and scripted
connections, and the listeners stopped at exit: no server, no library call."""
import errno
import socket
import struct
import threading

import pytest

from zelpyx.zelpy import _rtclient_listeners, _rtclient_protocol as protocol

WAIT = 20.0


def frame(message_type, payload=b""):
    return struct.pack("=II", message_type, len(payload)) + payload


class Script:
    """A connection whose recv_into hands out the given byte strings one per call, then
    raises the given error (None: the peer's close, an empty read); a socket timeout in
    the list is raised in its turn."""

    def __init__(self, pieces, end=None):
        self.pieces = list(pieces)
        self.end = end

    def recv_into(self, view):
        if not self.pieces:
            if self.end is not None:
                raise self.end
            return 0
        piece = self.pieces.pop(0)
        if isinstance(piece, BaseException):
            raise piece
        taken, rest = piece[:len(view)], piece[len(view):]
        view[:len(taken)] = taken
        if rest:
            self.pieces.insert(0, rest)
        return len(taken)


def receive(pieces, analog_wanted=True, end=None, stop=None):
    """The (type, payload) dispatched from pieces, and what ended the reading."""
    dispatched = []
    protocol.receive_frames(Script(pieces, end), stop or threading.Event(),
                            lambda payload, message_type: dispatched.append((message_type, bytes(payload))),
                            lambda: analog_wanted)
    return dispatched


def one_byte_pieces(data):
    return [data[i:i + 1] for i in range(len(data))]


STREAM = frame(3, b"image") + frame(6, b"{}") + frame(0, b"") + frame(6, b"")


@pytest.mark.parametrize("pieces", [
    [STREAM],
    one_byte_pieces(STREAM),
    [STREAM[:3], STREAM[3:8], STREAM[8:13], STREAM[13:]],  # a header in two reads, the payload in a third
    [STREAM[:5], socket.timeout("timed out"), STREAM[5:]],  # nothing came for a while
], ids=["one read", "byte by byte", "split header", "timeout"])
def test_frames_are_dispatched_in_order_however_they_are_split(pieces):
    assert receive(pieces) == [(3, b"image"), (6, b"{}"), (0, b""), (6, b"")]


@pytest.mark.parametrize("stream, analog_wanted, dispatched", [
    (frame(6, b"\xff") + frame(3, b"x"), False, [(3, b"x")]),    # analog data nobody wants
    (frame(9, b"abc") + frame(3, b"x"), True, [(9, b""), (3, b"x")]),  # an unknown type, payload dropped
    (frame(3, b"whole") + frame(3, b"cut short")[:12], True, [(3, b"whole")]),  # a frame cut by the close
    (frame(5, b"abc")[:10], True, []),                          # an unknown type cut by the close
])
def test_frames_the_dispatch_does_not_read(stream, analog_wanted, dispatched):
    assert receive([stream], analog_wanted) == dispatched


@pytest.mark.parametrize("length", [2**31, 2**32 - 1])
def test_a_frame_beyond_2_gib_is_refused_before_its_payload(length):
    with pytest.raises(ValueError, match=f"^Frame of {length} bytes received; at most 2147483647 bytes"):
        receive([struct.pack("=II", 3, length)])


@pytest.mark.parametrize("error, quiet", [
    (TimeoutError(errno.ETIMEDOUT, "Connection timed out"), True),  # keepalive gave up
    (OSError(errno.EHOSTUNREACH, "No route to host"), True),
    (OSError(errno.ENETUNREACH, "Network is unreachable"), True),
    (ConnectionResetError(errno.ECONNRESET, "Connection reset by peer"), False),
])
def test_a_vanished_server_ends_the_reading_quietly_a_reset_does_not(error, quiet):
    pieces = [frame(6, b"a"), frame(6, b"b")[:4]]
    if quiet:
        assert receive(pieces, end=error) == [(6, b"a")]
    else:
        with pytest.raises(type(error)):
            receive(pieces, end=error)


def test_socket_errors_after_the_stop_are_quiet():
    stop = threading.Event()
    stop.set()
    assert receive([], end=OSError(errno.EBADF, "Bad file descriptor"), stop=stop) == []


def test_payloads_across_the_growth_of_the_buffer():
    sizes = [0, protocol.FIRST_CAPACITY - 1, protocol.FIRST_CAPACITY + 1, 5 * protocol.FIRST_CAPACITY + 3, 7]
    payloads = [bytes([size % 251]) * size for size in sizes]
    stream = b"".join(frame(6, payload) for payload in payloads)
    pieces = [stream[i:i + 40_000] for i in range(0, len(stream), 40_000)]
    assert receive(pieces) == [(6, payload) for payload in payloads]


@pytest.mark.parametrize("length", [protocol.FIRST_CAPACITY + 1, 3 * protocol.FIRST_CAPACITY + 5])
def test_payload_buffer_grows_in_place_to_the_length(length):
    payload = bytes(range(256)) * (length // 256) + bytes(length % 256)
    buffer = bytearray(protocol.FIRST_CAPACITY)
    pieces = [payload[i:i + 10_000] for i in range(0, length, 10_000)]
    assert protocol._receive_payload(Script(pieces), threading.Event(), buffer, length)
    assert len(buffer) == length and buffer == payload


def test_payload_buffer_is_not_grown_under_a_view():
    buffer = bytearray(protocol.FIRST_CAPACITY)
    with memoryview(buffer):
        with pytest.raises(BufferError):
            protocol._resize(buffer, 2 * protocol.FIRST_CAPACITY)
    assert len(buffer) == protocol.FIRST_CAPACITY


def tcp_pair():
    with socket.create_server(("127.0.0.1", 0)) as server:
        ours = socket.create_connection(server.getsockname())
        return ours, server.accept()[0]


def test_frames_over_a_socket_until_the_stop():
    ours, theirs = tcp_pair()
    with ours, theirs:
        protocol.prepare(ours)
        assert ours.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) and ours.gettimeout() == protocol.POLL_SECONDS
        stop, dispatched = threading.Event(), []

        def dispatch(payload, message_type):
            dispatched.append(bytes(payload))
            stop.set()

        reader = threading.Thread(target=protocol.receive_frames, args=(ours, stop, dispatch, lambda: True))
        reader.start()
        theirs.sendall(frame(6, b"first") + frame(6, b"second"))
        reader.join(WAIT)
        # The stop is looked at before the next frame is read, though its bytes have come.
        assert not reader.is_alive() and dispatched == [b"first"]


def test_keepalive_options_follow_the_setting(monkeypatch):
    monkeypatch.setattr(protocol, "KEEPALIVE_SECONDS", (7, 3, 2))
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
        protocol.prepare(connection)
        assert [connection.getsockopt(socket.IPPROTO_TCP, option) for option in
                (socket.TCP_KEEPIDLE, socket.TCP_KEEPINTVL, socket.TCP_KEEPCNT, socket.TCP_USER_TIMEOUT)] == [
            7, 3, 2, 13_000]


class Client:
    """Stands for an RTClient whose listener waits for its disconnect()."""

    def __init__(self):
        self.stop = threading.Event()
        self.listener = threading.Thread(target=self.stop.wait, daemon=True)
        self.disconnects = 0

    def disconnect(self):
        self.disconnects += 1
        self.stop.set()


def test_stop_all_disconnects_and_waits_for_every_listener():
    clients = [Client() for _ in range(3)]
    for client in clients:
        _rtclient_listeners.add(client.listener, client)
        client.listener.start()
    _rtclient_listeners.stop_all()
    assert [(client.disconnects, client.listener.is_alive()) for client in clients] == [(1, False)] * 3
    _rtclient_listeners.stop_all()
    assert [client.disconnects for client in clients] == [1] * 3
