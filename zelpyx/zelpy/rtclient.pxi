# The client of a correlation application's real-time server: the class that scripts use,
# and the decoding of data-set frames. The protocol and the reading of frames are in
# _rtclient_protocol.py; the listeners stopped at exit in _rtclient_listeners.py.
from zelpyx.zelpy import _rtclient_listeners, _rtclient_protocol

cdef str _NOT_CONNECTED = "Real time client is not connected."


class RTClientMessageType(Enum):
    DATA = 0
    ANALOG_DATA = 1


cdef object _decode_data_set(object image, str name):
    """A new ZelDataSet decoded from a data-set file image held by any buffer."""
    cdef const unsigned char[::1] view = image
    cdef ZelDataSet data_set = ZelDataSet()
    data_set._decode(<const char*>&view[0] if view.shape[0] else NULL, view.shape[0], name)
    return data_set


cdef _send_command(object client, bytes command):
    with client._lock:
        connection = client.socket
        if connection is None or not client.running:
            raise ConnectionError(_NOT_CONNECTED)
        try:
            connection.send(command)
        except OSError as error:
            raise ConnectionError(f"Real time client could not send its request: {error}")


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
        self.ip = ip
        self.port = port
        self.handlers = {}
        self.running = False
        self.socket = None
        self.thread = None
        # Guards running, socket and thread between the script's threads and the listener.
        self._lock = threading.Lock()
        # The stop flag of the current connection's listener.
        self._stop = None

    def __cleanup(self, connection):
        with self._lock:
            if self.socket is connection:
                self.running = False
                self.socket = None
        connection.close()

    def __enter__(self):
        return self

    def __exit__(self, type, value, traceback):
        self.disconnect()

    def __listen(self, connection, stop):
        data_set_i = 0

        def dispatch(payload, message_type):
            nonlocal data_set_i
            data_set_i = self.__process_data(payload, message_type, data_set_i)

        def analog_wanted():
            # Looked at as each frame begins: a handler registered meanwhile takes the next.
            return RTClientMessageType.ANALOG_DATA in self.handlers

        try:
            _rtclient_protocol.receive_frames(connection, stop, dispatch, analog_wanted)
        finally:
            self.__cleanup(connection)
            _rtclient_listeners.remove(threading.current_thread())

    def __process_data(self, message: bytes | str, message_type: int, data_set_i: int) -> int:
        protocol = _rtclient_protocol
        if message_type == protocol.DATA_SET:
            data_set = _decode_data_set(message, f"data_{data_set_i:05d}_0.out")
            handlers = self.handlers
            if RTClientMessageType.DATA in handlers:
                handlers[RTClientMessageType.DATA](data_set_i, data_set)
            return data_set_i + 1
        if message_type == protocol.ANALOG_DATA:
            handlers = self.handlers
            if RTClientMessageType.ANALOG_DATA in handlers:
                handlers[RTClientMessageType.ANALOG_DATA](data_set_i, str(message, "utf-8", "replace"))
            return data_set_i
        if message_type == protocol.SERVER_ERROR:
            raise Exception("Error from server: {}".format(str(message, "utf-8", "replace")))
        raise Exception("Unknown message type, exiting.")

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
        with self._lock:
            if self.running:
                return
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            connection.connect((self.ip, self.port))
            _rtclient_protocol.prepare(connection)
        except BaseException:
            connection.close()
            raise
        with self._lock:
            if self.running:
                # Another thread connected meanwhile.
                connection.close()
                return
            stop = threading.Event()
            listener = threading.Thread(target=self.__listen, args=(connection, stop), daemon=True)
            self.socket = connection
            self.running = True
            self.thread = listener
            self._stop = stop
            _rtclient_listeners.add(listener, self)
            try:
                listener.start()
            except BaseException:
                _rtclient_listeners.remove(listener)
                raise

    def disconnect(self) -> None:
        """Disconnects from the server."""
        with self._lock:
            connection, listener, stop = self.socket, self.thread, self._stop
            self.running = False
            self.socket = None
            self.thread = None
            self._stop = None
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

    def request_start_data_streaming(self) -> None:
        """Request start streaming ZelDataSet files."""
        _send_command(self, _rtclient_protocol.START_STREAMING)

    def request_stop_data_streaming(self) -> None:
        """Request stop streaming ZelDataSet files."""
        _send_command(self, _rtclient_protocol.STOP_STREAMING)

    def request_analog_data_while_streaming(self) -> None:
        """Request streaming analog data (in JSON format) along with data files."""
        _send_command(self, _rtclient_protocol.ANALOG_WITH_STREAMING)

    def __repr__(self):
        # Reads the attributes without the lock: a repr never waits for another thread.
        state = "connected" if getattr(self, "running", False) else "not connected"
        return f"<{type(self).__name__} {getattr(self, 'ip', None)!r} port {getattr(self, 'port', None)}: {state}>"
