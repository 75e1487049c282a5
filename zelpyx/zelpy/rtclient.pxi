# The client of a correlation application's real-time server: the class that scripts use,
# and the decoding of data-set frames. What the client does with its connection is in
# _rtclient_connection.py, the protocol and the reading of frames in _rtclient_protocol.py,
# the listeners stopped at exit in _rtclient_listeners.py.
from zelpyx.zelpy import _rtclient_connection, _rtclient_protocol


class RTClientMessageType(Enum):
    DATA = 0
    ANALOG_DATA = 1


cdef object _decode_data_set(object image, str name):
    """A new ZelDataSet decoded from a data-set file image held by any buffer."""
    cdef const unsigned char[::1] view = image
    cdef ZelDataSet data_set = ZelDataSet()
    data_set._decode(<const char*>&view[0] if view.shape[0] else NULL, view.shape[0], name)
    return data_set


class RTClient:
    """Implements a real time server client.

        This class is used to connect to a Zel-3D/Zel-2D instance working in realtime mode and forward the
        desired data to any connected handlers.
    """

    def __init__(self, ip: str = "localhost", port: int = 20020):
        """Initializes the instance from a supported source.

        Args:
            ip: IP address to connect Zel-3D/Zel-2D instance working in realtime mode.
            port: port to connect to Zel-3D/Zel-2D instance working in realtime mode.
        """
        _rtclient_connection.initialize(_names, self, ip, port)

    def __cleanup(self, connection):
        _rtclient_connection.clean_up(self, connection)

    def __enter__(self):
        return self

    def __exit__(self, type, value, traceback):
        self.disconnect()

    def __listen(self, connection, stop):
        _rtclient_connection.listen(_names, self, connection, stop)

    def __process_data(self, message: bytes | str, message_type: int, data_set_i: int) -> int:
        data_set = None
        if message_type == _rtclient_protocol.DATA_SET:
            data_set = _decode_data_set(message, _rtclient_connection.data_set_name(data_set_i))
        return _rtclient_connection.process_message(_names, self, message, message_type, data_set_i, data_set)

    def register_handler(self, message_type: RTClientMessageType, handler: Callable) -> None:
        """Register handler for different message type.

        Usage example:
            client.register_handler(RTClientMessageType.DATA,
                                    lambda data_i, cs_data_set: print(f"Received data: {data_i}"))

        Args:
            message_type: Message type to handle.
            handle: Function to handle the specified message type.
        """
        self.handlers[message_type] = handler

    def connect(self) -> None:
        """Connects to the server."""
        _rtclient_connection.connect(_names, self)

    def disconnect(self) -> None:
        """Disconnects from the server."""
        _rtclient_connection.disconnect(_names, self)

    def request_start_data_streaming(self) -> None:
        """Request start streaming ZelDataSet files."""
        _rtclient_connection.send(self, _rtclient_protocol.START_STREAMING)

    def request_stop_data_streaming(self) -> None:
        """Request stop streaming ZelDataSet files."""
        _rtclient_connection.send(self, _rtclient_protocol.STOP_STREAMING)

    def request_analog_data_while_streaming(self) -> None:
        """Request streaming analog data (in JSON format) along with data files."""
        _rtclient_connection.send(self, _rtclient_protocol.ANALOG_WITH_STREAMING)

    def __repr__(self):
        return _rtclient_connection.client_repr(self)
