# Reading files that another process may be writing: a read counts only where the kernel
# shows the file unchanged across it (orvex::readUnchanged), and runs again otherwise. The
# errors of loads and saves: OSErrors with the errno and the name of the file.
from libc.errno cimport EAGAIN

from zelpyx.zelpy._project_archive import check_regular_file as _check_regular_file


cdef object _file_error(int number, str name, int reads=0):
    """The OSError of errno number on the file name; EAGAIN after reads (a read of it, or
    reads in a row) says that the file changed while it was read."""
    if number == EAGAIN and reads:
        times = "" if reads == 1 else f", {reads} times in a row"
        return OSError(number, "Changed while it was read" + times, name)
    return OSError(number, os.strerror(number), name)


cdef _raise_file_error(int number, str name):
    if number:
        raise _file_error(number, name)


cdef object _failure(error, int number, str name, int reads=0):
    """error (its message naming name) with the OSError of number on name as its cause, and,
    an OSError, with errno number; error alone where number is 0."""
    if number:
        error.__cause__ = _file_error(number, name, reads)
        if isinstance(error, OSError):
            error.errno = number
    return error


cdef object _failure_with_reason(error, _LibraryLog log, int number, str name, int reads=0):
    """error caused by the OSError of number on name, or where number is 0 by the records the
    library logged in log."""
    if number:
        return _failure(error, number, name, reads)
    return log.cause_of(error)


cdef class _UnchangedReading:
    """The runs of read(raw) of the file at path in a readUnchanged: the result or Exception
    of the last (an OSError of the file named by path, or the refusal of a file that is not
    a regular file); an exception other than Exception (KeyboardInterrupt), from the read or
    from a signal handler run between the runs, ends the reading in stop."""
    cdef str path
    cdef object read
    cdef object result
    cdef object error
    cdef object stop

    def __init__(self, str path, read):
        self.path = path
        self.read = read


cdef void _run_read(void* context, int descriptor, unsigned int mode) noexcept with gil:
    reading = <_UnchangedReading>context
    reading.result = reading.error = None
    try:
        _check_regular_file(mode, reading.path)
        with open(descriptor, "rb", closefd=False) as raw:
            reading.result = reading.read(raw)
    except Exception as error:
        if isinstance(error, OSError) and not isinstance(error.filename, str):
            error.filename = reading.path
        reading.error = error
    except BaseException as error:
        reading.stop = error


cdef cpp_bool _reading_stopped(void* context) noexcept with gil:
    reading = <_UnchangedReading>context
    if reading.stop is None:
        try:
            PyErr_CheckSignals()
        except BaseException as error:
            reading.stop = error
    return reading.stop is not None


def _read_unchanged(str path, read):
    """read(raw) of the project archive at path, opened as raw for reading (through links),
    run again where the file changed meanwhile: the result or the exception of the run that
    saw the file unchanged. OSError names path where it cannot be opened, and says EAGAIN
    where it changed during every run. What is not a regular file is refused naming what it
    is (check_regular_file), before it is opened, and, where another file took its name
    meanwhile, once it is, without a read."""
    cdef _UnchangedReading reading = _UnchangedReading(path, read)
    cdef string name = os.fsencode(path)
    cdef files.error_code error
    _check_regular_file(os.stat(path).st_mode, path)
    with nogil:
        error = files.readUnchanged(name, files.read_function(_run_read, <void*>reading),
                                    files.interruption_check(_reading_stopped, <void*>reading))
    if reading.stop is not None:
        raise reading.stop
    if error.value():
        raise _file_error(error.value(), path, files.kUnchangedReadAttempts)
    if reading.error is not None:
        raise reading.error
    return reading.result


cdef class _SourceWatch:
    """Whether the content of the archive that a save copies members from changed while the
    save read it (orvex::FileChangeCheck): begin before its first byte is read, check after
    its last. A change of its mode, owner or links alone lets the save go on."""
    cdef files.FileChangeCheck watch
    cdef str name

    def __cinit__(self):
        self.watch = files.FileChangeCheck(files.ChangeScope.Content)

    def begin(self, raw, str name, _Interruption interruption):
        cdef int descriptor = raw.fileno()
        cdef files.InterruptionCheck interrupted = interruption.check()
        cdef files.error_code error
        self.name = name
        with nogil:
            error = self.watch.begin(descriptor, interrupted)
        interruption.raise_error()
        if error.value():
            raise _file_error(error.value(), name, 1)

    def check(self):
        """Raises the OSError EAGAIN naming the archive where it changed since begin (a
        watch never begun sees no change)."""
        cdef cpp_bool unchanged = True
        if self.name is None:
            return
        with nogil:
            unchanged = self.watch.unchanged()
        if not unchanged:
            raise _file_error(EAGAIN, self.name, 1)
