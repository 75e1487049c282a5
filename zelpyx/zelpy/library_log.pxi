# The reasons of failed library calls: the records that the library's logger writes on
# the calling thread during a call become the cause of the exception that reports the
# failure, a RuntimeError holding them one a line.
from zelpyx.zelpy.logging cimport ThreadLogCapture


cdef class _LibraryLog:
    """A with block that takes the records the library logs on this thread meanwhile.

        cdef _LibraryLog log = _LibraryLog()
        with log:
            done = library_call()
        if not done:
            raise log.cause_of(ValueError("..."))
    """
    cdef unique_ptr[ThreadLogCapture] capture
    cdef readonly list messages

    def __cinit__(self):
        self.messages = []

    def __enter__(self):
        self.capture.reset(new ThreadLogCapture())
        return self

    def __exit__(self, *exception):
        cdef ThreadLogCapture* capture = self.capture.get()
        if capture == NULL:
            return False
        self.messages = [message.decode("utf-8", "backslashreplace") for message in capture.messages()]
        if capture.dropped():
            self.messages.append(f"(and {capture.dropped()} more records)")
        self.capture.reset()
        return False

    cdef object cause_of(self, object error):
        """error, caused by a RuntimeError of the records' messages when there are any."""
        if self.messages:
            error.__cause__ = RuntimeError("\n".join(self.messages))
            error.__suppress_context__ = True
        return error
