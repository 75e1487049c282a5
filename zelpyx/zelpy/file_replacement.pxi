# Writing files through the library's writer (orvex::FileReplacement): a file is written as
# a plain write would write it, but whole or not at all, and a long write can be
# interrupted by a signal (Ctrl-C) as a plain write can.
from cpython.exc cimport PyErr_CheckSignals
from libc.errno cimport errno, ENOENT
from libc.signal cimport SIGINT
from libcpp cimport bool as cpp_bool


cdef extern from "Python.h":
    int PyOS_InterruptOccurred()
    int PyErr_SetInterruptEx(int signum)


cdef class _Interruption:
    """The interruption check of a library write, asked after every interrupted or short
    write. Where runs_handlers is true it runs the signal handlers that are due, and the
    exception one raises (KeyboardInterrupt for Ctrl-C) ends the write and is kept in error.
    Otherwise no Python code runs meanwhile (a handler could change the data set the library
    is writing from): a SIGINT ends the write and is delivered again, and its handler runs
    in raise_error, once the library has returned."""
    cdef readonly object error
    cdef bint runs_handlers

    def __init__(self, bint runs_handlers):
        self.runs_handlers = runs_handlers

    cdef files.InterruptionCheck check(self):
        return files.interruption_check(_interrupted, <void*>self)

    def raise_error(self):
        """Raises the exception that ended the write, if any."""
        if not self.runs_handlers:
            PyErr_CheckSignals()
        if self.error is not None:
            raise self.error


cdef cpp_bool _interrupted(void* context) noexcept with gil:
    interruption = <_Interruption>context
    if not interruption.runs_handlers:
        if not PyOS_InterruptOccurred():
            return False
        PyErr_SetInterruptEx(SIGINT)
        return True
    try:
        PyErr_CheckSignals()
        return False
    except BaseException as error:
        interruption.error = error
        return True


class _OutputFailed(Exception):
    """The library's output stream failed; the library reports why."""


cdef class _LibraryOutput:
    """The output stream of a library write while its write function runs: a file object
    with write() alone, which writes without the GIL (a reader of a FIFO may be another
    thread of this process). fill(output) writes it; an exception that ends fill, other
    than a failed write, is kept in error."""
    cdef files.ostream* stream
    cdef bint writing
    cdef object fill
    cdef readonly object error

    def __init__(self, fill):
        self.fill = fill

    def write(self, data):
        cdef const unsigned char[::1] view = data
        cdef files.ostream* stream = self.stream
        cdef Py_ssize_t size = view.shape[0]
        cdef bint failed
        if stream == NULL or self.writing:
            raise ValueError("write to a closed or busy output")
        self.writing = True
        try:
            with nogil:
                if size:
                    stream.write(<const char*>&view[0], size)
                failed = stream.fail()
        finally:
            self.writing = False
        if failed:
            raise _OutputFailed()
        return size


cdef cpp_bool _fill_output(void* context, files.ostream& stream) noexcept with gil:
    output = <_LibraryOutput>context
    output.stream = &stream
    try:
        output.fill(output)
        return True
    except _OutputFailed:
        return False
    except BaseException as error:
        output.error = error
        return False
    finally:
        output.stream = NULL


cdef class _FileReplacement:
    """The library's replacement of the file target (orvex::FileReplacement), with the
    interruption check of its waits and of its write, which runs the signal handlers that
    are due. The name is checked on creation; `with` releases what the library holds. One
    call at a time: a call while another runs (from another thread, or from the write's
    own fill) is refused, as is any call once released, and a second write."""
    cdef unique_ptr[files.FileReplacement] replacement
    cdef str target
    cdef bint busy
    cdef bint written
    cdef readonly _Interruption interruption

    def __cinit__(self, str target):
        self.target = target
        self.interruption = _Interruption(True)
        self.replacement.reset(new files.FileReplacement(os.fsencode(target)))
        _raise_file_error(self.replacement.get().error().value(), target)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self._check_free()
        self.replacement.reset()

    cdef int _check_free(self) except -1:
        if self.busy:
            raise ValueError("the file replacement is busy")
        return 0

    cdef files.FileReplacement* _take(self) except NULL:
        """The replacement, marked busy until _give_back."""
        self._check_free()
        if self.replacement.get() == NULL:
            raise ValueError("the file replacement is released")
        self.busy = True
        return self.replacement.get()

    cdef void _give_back(self) noexcept:
        self.busy = False

    def open_target(self):
        """The regular file that the replacement replaces, opened for reading; None where it
        replaces none (a new file, a FIFO or device, which are never read). A lease holder is
        waited for, and the exception of a signal handler ends the wait."""
        cdef files.InterruptionCheck interrupted = self.interruption.check()
        cdef int descriptor, number
        cdef files.FileReplacement* replacement = self._take()
        try:
            with nogil:
                descriptor = replacement.openTargetForReading(interrupted)
                number = errno
        finally:
            self._give_back()
        if descriptor >= 0:
            return open(descriptor, "rb")
        self.interruption.raise_error()
        if number == ENOENT:
            return None
        raise _file_error(number, self.target)

    def write(self, fill):
        """Writes the target with fill(output) (see _LibraryOutput), synced before it takes
        effect; the file system's OSError names the target."""
        cdef files.InterruptionCheck interrupted = self.interruption.check()
        cdef _LibraryOutput output = _LibraryOutput(fill)
        cdef files.error_code error
        cdef files.FileReplacement* replacement = self._take()
        if self.written:
            self._give_back()
            raise ValueError("the file replacement has written its target")
        self.written = True
        try:
            with nogil:
                error = replacement.write(files.write_function(_fill_output, <void*>output),
                                          files.WriteDurability.Synced, interrupted)
        finally:
            self._give_back()
        self.interruption.raise_error()
        if output.error is not None:
            raise output.error
        _raise_file_error(error.value(), self.target)

    def writes_to_stream(self):
        """Whether the target is a FIFO or device, written as a stream, never replaced."""
        cdef cpp_bool stream = self._take().writesToStream()
        self._give_back()
        return stream
