"""What RTClient does with its connection (zelpyx.zelpy._rtclient_connection), on plain
clients, scripted sockets and a namespace of the test's own: no server, no library call."""
import enum
import socket
import threading
from types import SimpleNamespace

import pytest

from zelpyx.zelpy import _rtclient_connection as connection, _rtclient_protocol as protocol
from zelpyx.zelpy._module_names import ModuleNames


class MessageType(enum.Enum):
    DATA = 0
    ANALOG_DATA = 1


def module_names(**replaced):
    return ModuleNames({"socket": socket, "threading": threading, "RTClientMessageType": MessageType, **replaced})


def client(**handlers):
    made = SimpleNamespace()
    connection.initialize(module_names(), made, "127.0.0.1", 1)
    made.handlers = {MessageType[name]: handler for name, handler in handlers.items()}
    return made


@pytest.mark.parametrize("message_type, message, handled, count", [
    (protocol.DATA_SET, b"image", ("DATA", (4, "decoded")), 5),
    (protocol.ANALOG_DATA, b"{\xff}", ("ANALOG_DATA", (4, "{\ufffd}")), 4),
])
def test_frames_reach_their_handlers_with_the_count(message_type, message, handled, count):
    calls = []
    made = client(DATA=lambda *args: calls.append(("DATA", args)),
                  ANALOG_DATA=lambda *args: calls.append(("ANALOG_DATA", args)))
    assert connection.process_message(module_names(), made, message, message_type, 4, "decoded") == count
    assert calls == [handled]


def test_frames_without_handlers_still_count_data_sets():
    made = client()
    assert connection.process_message(module_names(), made, b"", protocol.DATA_SET, 0, "decoded") == 1
    assert connection.process_message(module_names(), made, b"\xff", protocol.ANALOG_DATA, 1, None) == 1


@pytest.mark.parametrize("message_type, message, text", [
    (protocol.SERVER_ERROR, b"disk full", "Error from server: disk full"),
    (protocol.SERVER_ERROR, b"", "Error from server: "),
    (7, b"", "Unknown message type, exiting."),
])
def test_server_errors_and_unknown_frames_raise(message_type, message, text):
    with pytest.raises(Exception, match=f"^{text}$"):
        connection.process_message(module_names(), client(), message, message_type, 0, None)


def test_the_handler_keys_are_the_namespace_own():
    calls = []
    made = client(DATA=lambda *args: calls.append(args))
    other = enum.Enum("Other", ["DATA", "ANALOG_DATA"], start=0)
    connection.process_message(module_names(RTClientMessageType=other), made, b"", protocol.DATA_SET, 0, None)
    assert calls == []
    with pytest.raises(NameError, match="^name 'RTClientMessageType' is not defined$"):
        connection.process_message(ModuleNames({}), made, b"", protocol.DATA_SET, 0, None)


class Socket:
    def __init__(self, error=None):
        self.sent, self.closed, self.error = [], False, error

    def send(self, data):
        if self.error:
            raise self.error
        self.sent.append(data)
        return len(data)

    def close(self):
        self.closed = True


@pytest.mark.parametrize("socket_, running", [(None, False), (None, True), (Socket(), False)],
                         ids=["idle", "running without a socket", "socket but not running"])
def test_requests_need_a_connection(socket_, running):
    made = client()
    made.socket, made.running = socket_, running
    with pytest.raises(ConnectionError, match=f"^{connection.NOT_CONNECTED}$"):
        connection.send(made, protocol.START_STREAMING)
    assert socket_ is None or socket_.sent == []


def test_a_failed_send_is_a_connection_error_with_its_context():
    made = client()
    made.socket, made.running = Socket(BrokenPipeError(32, "Broken pipe")), True
    with pytest.raises(ConnectionError, match="^Real time client could not send its request: .*Broken pipe$") as raised:
        connection.send(made, protocol.STOP_STREAMING)
    assert isinstance(raised.value.__context__, BrokenPipeError)


def test_cleanup_of_an_old_connection_leaves_the_new_one():
    made = client()
    old, new = Socket(), Socket()
    made.socket, made.running = new, True
    connection.clean_up(made, old)
    assert old.closed and made.socket is new and made.running
    connection.clean_up(made, new)
    assert new.closed and made.socket is None and not made.running


def test_disconnect_of_an_idle_client_does_nothing_twice():
    made = client()
    for _ in range(2):
        connection.disconnect(module_names(), made)
        assert (made.socket, made.thread, made.running) == (None, None, False)


def test_threading_is_the_namespace_own():
    locks = []

    def lock():
        locks.append(threading.Lock())
        return locks[-1]
    made = SimpleNamespace()
    connection.initialize(module_names(threading=SimpleNamespace(Lock=lock)), made, "host", 5)
    assert made._lock is locks[0] and (made.ip, made.port, made.handlers) == ("host", 5, {})
